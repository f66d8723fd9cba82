# Every statement form the compiler handles, for the bytecode checker.
import os
import os.path
import a.b.c as d
from . import x
from .. import y as z
from ...m import (p, q,)
from mod import *

x = 1
x = y = z = 2
x += 1
x.a += 2
x[1] -= 3
x.a.b[0] *= 4
a, b = b, a
a, *b = s
[a, (b, c)] = t
[] = ()
x: int = 5
del x, y.a, z[0]
del (a, b)
assert x, "message"
assert y

if a:
    pass
elif b:
    pass
else:
    pass
if 0:
    x = 1
while 1:
    break
while x < 10:
    x += 1
    if x == 5:
        continue
else:
    x = 0
for i in range(10, 0, -2):
    print(i)
for i in range(n):
    pass
else:
    pass
for i in range(0, 10, s):
    pass
for k, v in d.items():
    if k:
        break
else:
    pass

try:
    f()
except ValueError as e:
    print(e)
except (TypeError, KeyError):
    pass
except:
    raise
else:
    g()
finally:
    h()

try:
    pass
finally:
    pass

with open("f") as fh, lock:
    fh.read()

def f(a, b=1, *args, c, d=2, **kw):
    global gg
    gg = a
    return a + b

def gen(n):
    for i in range(n):
        yield i
    yield from range(3)
    x = yield

def outer():
    v = 1
    def middle():
        def inner():
            nonlocal v
            v += 1
            return v
        return inner
    return middle

class A(B, metaclass=M):
    attr = 1
    def method(self, x):
        return super().method(x) + self.attr
    @staticmethod
    def s():
        return __class__

@dec
@mod.dec(1, 2)
def decorated():
    pass

lam = lambda x, y=2, *a, **k: x + y
squares = [i * i for i in range(10) if i % 2]
pairs = {k: v for k, v in items}
uniq = {x for x in xs for y in x}
g = (x for x in xs)
total = sum(x for x in xs)
print(*a, *b, **k)
f(a, b, c=1, **kw)
f(x := 5)
w = [y := i for i in r]
v = a if b else c
v = a < b < c
v = a not in b
v = a is not b
v = not a or b and c
v = -a + ~b * c ** d // e % f @ g / h << 1 >> 2 | 3 ^ 4 & 5
v = x[1:2], x[::2], x[1:], x[:2:3], x[a, b]
v = {1: 2, 3: 4}
v = {1, 2, 3}
v = ()
v = (1,)
v = [1, 2, (3, y)]
v = b"bytes" + "a long string that is not interned"
v = 1.5 + 2.25
v = ...
v = OrderedDict({'b': 1, 'a': 2})
v = OrderedDict()
raise ValueError("x") from None
