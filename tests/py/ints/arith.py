# Integer arithmetic across the small-int / big-int boundary and the 16-bit digit
# boundaries, every sign combination, checked against the reference interpreter.

state = [12345]


def lcg():
    state[0] = (state[0] * 6364136223846793005 + 1442695040888963407) % (1 << 64)
    return state[0]

values = [0, 1, 2, 3, 7, 255, 0xffff, 0x10000, 0x10001, 2**30 - 1, 2**30, 2**30 + 1,
          2**31 - 1, 2**31, 2**32 - 1, 2**32, 2**32 + 1, 2**47 + 5, 2**63 - 1, 2**63, 2**64,
          2**64 + 1, 10**20, 3**50, 2**100 - 1, 2**128 + 2**64 + 1]
for _ in range(6):
    values.append(lcg() * lcg() + lcg())
values += [-v for v in values if v]

for a in values:
    for b in values:
        print(a + b, a - b, a * b, a < b, a <= b, a == b, a != b, a > b, a >= b)
        if b:
            q, r = divmod(a, b)
            print(a // b, a % b, q, r, q * b + r == a)

# normalisation back to small ints: results equal to small ints are small
print(2**31 - 2**31, (2**40) // (2**20), (2**70 + 5) - 2**70, 2**64 // 2**63)
print(-7 // 2, -7 % 2, -(2**40) // 3, -(2**40) % 3, (2**40) // -3, (2**40) % -3, -(2**40) // -3, -(2**40) % -3)

# huge powers, printed in hex (no digit limit) and in decimal pieces
big = 3**10000
print(hex(big))
print(big % 10**4000)
print(big // 10**4700, len(hex(big)), len(str(big // 10**1000)))
print(2**4000 - 1 == int('1' * 4000, 2))
print((-3)**101, (-2)**64, 7**0, 0**0, 0**5, 1**(2**70), (-1)**(2**70 + 1))
print(2**-1, 2**-2, (-2)**-3)

# unary operators and abs
for v in [0, 1, -1, 2**30, -2**30, 2**30 - 1, -2**30 - 1, 2**64, -2**64, 10**30]:
    print(-v, +v, abs(v), ~v, bool(v), -(-v) == v)

# in-place forms
x = 2**60
x += 1
x *= x
x -= 2**120
x //= 7
x %= 10**15
x **= 3
print(x)

# long multiplication and division, checked by identities and against the reference
a = int('9' * 700)
b = int('7' * 333 + '1')
q, r = divmod(a, b)
print(q, r, q * b + r == a, 0 <= r < b)
print(divmod(-a, b), divmod(a, -b), divmod(-a, -b))
print(a * a // a == a, (a * b) % b, (a * b + 12345) % b)

# true division to float
print(10**30 / 10**29, (2**70) / (2**68), 7 / 2, -7 / 2)
for n, d in [(1, 0), (2**70, 0)]:
    for op in ('//', '%', '/', 'divmod'):
        try:
            if op == '//':
                n // d
            elif op == '%':
                n % d
            elif op == '/':
                n / d
            else:
                divmod(n, d)
        except ZeroDivisionError:
            print('ZeroDivisionError', op)

# operands of other types
print(True + 2**70, 2**70 * False, 2**70 - True, 3 * 'ab', 'ab' * 2, b'x' * 3, (1,) * 2)
print(2 * (1, 2), (1,) * True, 3 * [0], -1 * (1,), 0 * [2], 2 * b'ab', True * 'x')
try:
    2**70 + 'a'
except TypeError:
    print('TypeError')
try:
    'a' + 2**70
except TypeError:
    print('TypeError')
