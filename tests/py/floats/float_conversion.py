# float(), complex() and math functions take objects through their conversion methods;
# the arithmetic operators do not.
import math


class F:
    def __float__(self):
        return 2.5


class C:
    def __complex__(self):
        return 1 + 2j


class Bad:
    def __float__(self):
        return 'x'


class BadC:
    def __complex__(self):
        return 3


class MyFloat(float):
    pass


print(float(F()), math.sqrt(F()) == math.sqrt(2.5), math.floor(F()), complex(F()), complex(C()), complex(F(), F()),
      complex(C(), 1))
m = MyFloat(1.5)
print(m, m + 1, float(m), type(float(m)).__name__ in ('float', 'MyFloat'), math.fabs(m), m == 1.5)
for f in [lambda: float(Bad()), lambda: complex(Bad()), lambda: math.floor(Bad()), lambda: complex(BadC()),
          lambda: 1j + 'a', lambda: 'a' + 1j, lambda: 1j + F(), lambda: 1.5 + F(), lambda: F() * 2.0,
          lambda: math.sin('1'), lambda: float(C()), lambda: float(1j)]:
    try:
        print(f())
    except TypeError:
        print('TypeError')
