# Where single precision in the object word shows: repr digits of inexact values,
# rounding of large integers, lost tiny values, the fixed-width buffer of formatting.
import math
for v in [1 / 3, 0.1 + 0.2, 2.0 ** 60, math.pi, math.e, 16777217.0, 1e-45, 3.4e38, 1.1754944e-38, 2 / 3 * 100, 1e10 / 7]:
    print(repr(v), str(-v))
print(0.1 + 0.2 == 0.3, 16777217.0 == 16777216, 1e39, -1e39)
print('%.2f' % 1e30, '%.12f' % 1e20, '%.2f' % 1e20, '%.20f' % 0.5, '%.15e' % 1.5, '%.25g' % 0.1)
print(hash(1.9) == hash(1), hash(-1.9) == hash(-1), hash(2.5) == hash(2))
print(repr(float('1.0000001')), repr(float('0.30000001')), float(2 ** 70))
# wider than the formatting buffer: 9 significant digits at most, then zeros
for v in [1e30, -3.4e38, 1e-30, 6e-31, 1e-44, 123456789.0, 1e20]:
    print('%.2f' % v, '%.0f' % v, '%.30f' % v, '%.25e' % v, '%-45.22E|' % v)
