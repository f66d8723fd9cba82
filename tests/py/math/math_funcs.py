# The math module: exact results where single precision gives them, rounded ones where
# it does not, and the domain errors.
import math
print(round(math.pi, 5), round(math.e, 5), type(math.pi).__name__)
print(math.sqrt(4), math.sqrt(2.25), math.sqrt(0), math.sqrt(16777216), math.pow(2, 10), math.pow(2.0, -2), math.pow(9, 0.5))
print(math.exp(0), round(math.exp(1), 4), math.log(1), math.log(8, 2), round(math.log(100, 10), 5), round(math.log(10), 4))
print(math.cos(0), math.sin(0), math.tan(0), round(math.sin(math.pi / 6), 5), round(math.cos(math.pi / 3), 5),
      math.acos(1), math.asin(0), math.atan(0), round(math.atan(1) * 4, 5), math.atan2(0, 1), round(math.atan2(1, 1), 5),
      math.atan2(0.0, -1.0) > 3)
for x in [2.5, -2.5, 3.0, -0.5, 0.5, 3e6, -1234.75, 7, True]:
    print(repr(x), math.ceil(x), math.floor(x), math.trunc(x), type(math.floor(x)).__name__, math.fabs(x),
          math.copysign(1.5, x), math.copysign(x, -1), math.frexp(x)[1], math.ldexp(*math.frexp(x)) == x, 0.5 <= abs(math.frexp(x)[0]) < 1, math.modf(x), math.fmod(x, 2),
          math.isfinite(x), math.isinf(x), math.isnan(x))
print(math.ldexp(0.75, 4), math.ldexp(1, -2), math.ldexp(3, 0), math.frexp(0.0), math.frexp(-1.0), math.modf(-3.25),
      math.fmod(-7.0, 2), math.fmod(7, -2.0), math.copysign(3, -0.0))
print(math.isinf(float('inf')), math.isinf(-float('inf')), math.isnan(float('nan')), math.isfinite(float('nan')),
      math.isfinite(float('inf')), math.fabs(-float('inf')), math.floor(2 ** 40 + 0.5) == 2 ** 40)
print(math.radians(180) == math.pi, math.degrees(math.pi), round(math.radians(90), 5), math.degrees(0))
for f in [lambda: math.sqrt(-1), lambda: math.log(0), lambda: math.log(-1), lambda: math.log(2, 0),
          lambda: math.log(2, -1), lambda: math.log(2, 1), lambda: math.acos(2), lambda: math.asin(-1.5),
          lambda: math.fmod(1, 0), lambda: math.floor(float('inf')), lambda: math.ceil(float('nan')),
          lambda: math.sqrt('4'), lambda: math.sin(None), lambda: math.ldexp(1, 1.5), lambda: math.frexp(1j),
          lambda: math.exp(1000), lambda: math.pow(0, -1)]:
    try:
        print(f())
    except Exception as e:
        print(type(e).__name__)
from math import sqrt, pi
print(sqrt(9), round(pi, 3))
