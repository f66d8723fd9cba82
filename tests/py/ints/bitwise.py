# Bitwise operations emulate infinite two's complement for negatives; shifts.
values = [0, 1, -1, 2, -2, 5, -5, 0xffff, -0xffff, 0x10000, -0x10000, 2**30 - 1, -2**30,
          2**31, -2**31, 2**32 - 1, -(2**32), 2**47 + 12345, -(2**47 + 12345), 2**64 - 1,
          -(2**64), 2**100 + 2**50 + 1, -(2**100 + 2**50 + 1), 0x123456789abcdef0123456789]
for a in values:
    print(~a, ~~a == a)
    for b in values:
        print(a & b, a | b, a ^ b, (a & b) + (a | b) == a + b)

for a in values:
    for n in [0, 1, 7, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 1000]:
        print(a << n, a >> n, (a << n) >> n == a)

print(-1 >> 1000, -(2**40) >> 1, 1 << 100, -5 >> 1, -(2**70 + 1) >> 70, -(2**70) >> 70)
print(5 >> 2**70, -5 >> 2**70, 0 << 2**70, 2**80 >> 2**40)

for a, n in [(1, -1), (2**70, -1), (1, -(2**70)), (-3, -5)]:
    for op in ('<<', '>>'):
        try:
            print(a << n if op == '<<' else a >> n)
        except ValueError:
            print('ValueError', op)
try:
    1 << 2**70
except (OverflowError, MemoryError):
    print('too large')
