# complex: literals, construction, printing, attributes and arithmetic with exactly
# representable parts.
print(1j, 2 + 3j, 1j * 1j, 2 * 3j, 1 - 0.5j, 1e3j, 0j, 1J, 1_0j, 1.5e1j, .5j)
for s in ['1+2j', 'j', '-j', '1', ' 3-4j ', '1e1+2.5e-1j', '2j', '+1.5-0j', 'inf+nanj', '(1+2j)', ' ( -3j ) ', '(2)']:
    try:
        print(repr(s), complex(s))
    except ValueError:
        print(repr(s), 'ValueError')
for bad in ['1+', '1+2', 'j1', '', '1 + 2j', '1+2jj', 'abc', '()', '(1+2j', '1+2j)', '((1))', '1e+2e1j']:
    try:
        print(complex(bad))
    except ValueError:
        print(repr(bad), 'ValueError')
print(complex(), complex(2), complex(2.5), complex(1, 2), complex(1j, 1j), complex(1 + 1j, 2), complex(True, False),
      complex(3 + 4j))
for bad in [lambda: complex('1', 2), lambda: complex(1, '2'), lambda: complex([]), lambda: complex(None)]:
    try:
        print(bad())
    except TypeError:
        print('TypeError')
z = 3 - 4j
print(z.real, z.imag, type(z.real).__name__, abs(z), -z, +z, bool(z), bool(0j), bool(-0j), bool(1j))
try:
    z.real = 1
except AttributeError:
    print('AttributeError')
ops = [1 + 2j, 2 - 1j, 0.5j, 4, 2.0, 0.25 + 0j, -1 + 2j]
for a in ops:
    for b in ops:
        row = []
        for f in (lambda: a + b, lambda: a - b, lambda: a * b, lambda: a / b, lambda: a == b, lambda: a != b):
            row.append(f())
        print(a, b, row)
print((1 + 2j) / 2, 2 / (1 + 1j), (4 + 2j) / 2j, 1j / 1j, (1 + 1j) ** 2, (1 + 1j) ** 0, 0j ** 0, 0j ** 2,
      2j ** 2, (1 + 2j) ** 1, (2 + 0j) ** -1)
print(hash(2 + 0j) == hash(2), hash(5j) == hash(5j), {1 + 0j: 'one'}[1], 1 + 0j == 1, 1.0 == 1 + 0j, 2 == 2j)
for bad in [lambda: 1j // 2, lambda: 1j % 2, lambda: 1j < 2j, lambda: 1 / 0j, lambda: 0j ** -1, lambda: 0j ** 1j,
            lambda: divmod(1j, 2), lambda: (1 + 1j) / 0, lambda: 1j & 1, lambda: int(1j), lambda: float(1j)]:
    try:
        print(bad())
    except Exception as e:
        print(type(e).__name__)
x = 1 + 1j
x += 1
x *= 2j
x -= 1.5
print(x, type(x).__name__, isinstance(x, complex), type(1j) is complex)
r = (-8) ** (1 / 3)
print(type(r).__name__, round(r.real, 3), round(r.imag, 3))
r = 2 ** 1j
print(round(r.real, 4), round(r.imag, 4), round(abs((1 + 2j) ** 0.5), 4), round(((1 + 2j) ** 0.5).imag, 4))
