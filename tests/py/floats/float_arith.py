# Float arithmetic rules with exactly representable operands: divmod, %, //, **,
# comparisons with ints, conversions, and the errors.
vals = [7.5, -7.5, 2.0, -2.0, 0.5, -0.0, 0.0, 5.0, -3.0, 1024.0, 3, -4, True]
for a in vals:
    for b in vals:
        row = []
        for name, f in (('/', lambda: round(a / b, 3)), ('//', lambda: a // b), ('%', lambda: a % b),
                        ('divmod', lambda: divmod(a, b)), ('<', lambda: a < b), ('==', lambda: a == b),
                        ('>=', lambda: a >= b), ('+', lambda: a + b), ('*', lambda: a * b), ('-', lambda: a - b)):
            try:
                row.append(f())
            except ZeroDivisionError:
                row.append('ZeroDivisionError')
        print(repr(a), repr(b), row)
print(-0.0 % 5.0, 5.0 % -3.0, divmod(-7.5, 2), divmod(7.0, -2.0), -7.0 // 2.0, 0.0 // -1.0, -0.0 // 1.0)
print(2.0 ** 10, 2 ** -1, 2.0 ** -2, (-2.0) ** 3, (-2.0) ** 2.0, 0.0 ** 0, 0.0 ** 2.5, 4 ** 0.5, (-8.0) ** 1.0)
for f in (lambda: 0.0 ** -1, lambda: 0.0 ** -2.5, lambda: 1 / 0.0, lambda: 1.0 // 0, lambda: 1.0 % 0.0,
          lambda: divmod(1.0, 0), lambda: 1.5 & 1, lambda: 1.5 << 1, lambda: ~1.5, lambda: [1][int('1') * 1.0],
          lambda: float('1e'), lambda: float('1.5j'), lambda: float('abc'), lambda: float(''), lambda: float([])):
    try:
        print(f())
    except Exception as e:
        print(type(e).__name__)
r = (-8) ** (1 / 3)
print(type(r).__name__, round(r.real, 3), round(r.imag, 3), type((-8.0) ** 0.5).__name__, type((-8) ** 2.0).__name__)
print(float('inf') > 1e30, float('nan') == float('nan'), float('nan') < 1, float('nan') != float('nan'),
      -float('inf') < -1e30, 1 < 1.5 < 2, 2 ** 70 > 1e20, 2 ** 70 == float(2 ** 70))
print(bool(0.0), bool(-0.0), bool(0.5), abs(-2.5), -(-2.5), +1.5, hash(2.0) == hash(2), hash(-3.0) == hash(-3),
      {1.0: 'a'}[1], {2: 'b'}[2.0], hash(0.0) == hash(-0.0))
print(round(2.5), round(3.5), round(-2.5), round(2.675, 1) in (2.7, 2.6), round(1234.5, -2), type(round(2.5)).__name__)
print(int(2.9), int(-2.9), int(2.0 ** 40), int(-12345.0), float(10 ** 20) == 1e20, float(-5), float(False))
x = 1.5
x += 1
x *= 2
x **= 2
x //= 3
x %= 4
print(x)
