# The built-ins as ints need them: abs, divmod, pow with a modulus, hex/oct/bin, round.
values = [0, 1, -1, 7, -7, 2**30, -2**30 - 1, 2**31, -(2**64) - 3, 10**25 + 7, -(3**60)]
for v in values:
    print(abs(v), hex(v), oct(v), bin(v), round(v), round(v, 2), round(v, -1), round(v, -5))
    for d in [1, -1, 3, -3, 2**33 + 1, -(2**70 + 9)]:
        print(divmod(v, d))

for b, e, m in [(2, 10, 1000), (3, 10**20, 10**9 + 7), (-3, 5, 7), (3, 5, -7), (-3, 5, -7), (2**70, 2**70, 2**61 - 1),
                (12345678901234567890, 65537, 2**128 + 51), (5, 0, 1), (5, 0, 7), (0, 0, 7), (0, 5, 7), (7, 1, 7),
                (True, 3, 5), (10, 3, True + 1)]:
    print(pow(b, e, m), pow(b, e, m) == (b ** e) % m if e < 1000 else pow(b, e, m) == pow(b % m, e, m))
for b, e, m in [(2, 3, 0), (2, -1, 7), (3, -5, -7), (2**70 + 1, -3, 10**30 + 57), (2, -1, 1), (2, -1, 8), (6, -2, 9),
                (2.0, 3, 5), (2, 3, 5.0)]:
    try:
        print(pow(b, e, m))
    except ValueError:
        print('ValueError')
    except TypeError:
        print('TypeError')

# round half to even at powers of ten, big and small
for v in [12345, 12350, 12250, -12350, -12351, 15, 25, -25, 5 * 10**40, 15 * 10**40, 10**40 + 1]:
    print(round(v, -1), round(v, -2), round(v, -41), round(v, 0))
print(round(True), round(False, -1), round(2.5), round(3.5), round(-2.5), round(-0.5), round(2.0**40))
try:
    round('a')
except TypeError:
    print('TypeError')
for f in (hex, oct, bin):
    try:
        f(1.5)
    except TypeError:
        print('TypeError')
print(hex(True), bin(False), oct(2**100 - 1))
