# Hashes agree wherever values are equal (int, float, bool), and comparisons between
# ints of any size and floats are exact.
pairs = [(0, 0.0), (1, 1.0), (-1, -1.0), (True, 1), (False, 0), (True, 1.0), (2**30, 2.0**30),
         (-2**30, -2.0**30), (2**31, 2.0**31), (2**40, 2.0**40), (-2**52, -2.0**52), (2**70, 2.0**70),
         (-2**100, -2.0**100), (3 * 2**90, 3.0 * 2.0**90), (2**127, 2.0**127)]
for i, f in pairs:
    print(i == f, f == i, hash(i) == hash(f), {i: 'x'}[f], {f: 'y'}[i], f in {i: 1}, i in {f: 1})
d = {}
for k in [1, 1.0, True, 2**70, 2.0**70, 2**40, 2.0**40]:
    d[k] = (d[k] if k in d else 0) + 1
print(len(d), d[1], d[2**70], d[2**40])
print(len({2**64: 1, 2**64 + 1: 2, 2**64 - 1: 3, 2.0**64: 4}), len({10**30: 1, 10**30 + 0: 2}))

big = 2**100
inf = 1e308 * 1e308
for f in [2.0**100, 2.0**101, 2.0**99, -2.0**100, 0.5, -0.5, 1e30, 1e38, inf, -inf,
          inf - inf, 1.5, -1.5]:
    for i in [big, big + 1, big - 1, -big, 0, 1, -1, 2**30]:
        print(i < f, i <= f, i == f, i != f, i > f, i >= f, f < i, f == i, f > i)
print(2**100 + 1 == 2.0**100, 2**100 + 1 > 2.0**100, 2**100 - 1 < 2.0**100)
print(max(2**70, 1.5), min(-2**70, -1.5), sorted([2**65, 1.5, -2**65, 0, 2.0**4]))
print(float(2**100) == 2**100, float(-2**64) == -2**64, 2**64 + 0.0 == 2**64)
try:
    float(10**400)
except OverflowError:
    print('OverflowError')
try:
    10**400 + 1.0
except OverflowError:
    print('OverflowError')
