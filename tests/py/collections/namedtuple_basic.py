# Named tuples: fields by name and position, tuple behaviour, construction errors.
from collections import namedtuple

P = namedtuple('P', 'x y')
p = P(1, y=2)
print(p.x, p.y, p[0], p[1], p[-1], len(p))
print(repr(p), str(p), p)
print(p == (1, 2), (1, 2) == p, p != (1, 3), p < (1, 3), (0, 9) < p)
print(hash(p) == hash((1, 2)), {p: 'v'}[(1, 2)])
print(p.count(1), p.index(2), list(p), tuple(p), p[::-1], p[:1], 2 in p)
print(p + (3,), (0,) + p, p * 2)
a, b = p
print(a, b)
print(type(p).__name__, type(p) is P, isinstance(p, tuple), isinstance(p, P))

# the same type from a list or a str of fields; keywords in any order
Q = namedtuple('Q', ['a', 'b', 'c'])
R = namedtuple('R', 'a b c')
print(Q(1, 2, 3) == R(1, 2, 3), Q(c=3, a=1, b=2), R(1, c=3, b=2))
print(namedtuple('S', '  a\tb\n c ')(4, 5, 6))
print(namedtuple('T', ('u', 'v'))(u=[1], v={'k': 'w'}))

# nested and with repr-escaped contents
N = namedtuple('N', 'p q')
print(N(P(1, 2), 'it\'s'), N(None, (1,)))

# one field and no fields
One = namedtuple('One', 'only')
print(One(5), One(5)[0], One(only=6).only)
Empty = namedtuple('Empty', [])
print(Empty(), len(Empty()), Empty() == ())

# construction errors
for f in (lambda: P(1), lambda: P(1, 2, 3), lambda: P(1, x=2), lambda: P(1, z=2), lambda: P(),
          lambda: P(x=1), lambda: P(y=1, x=2, z=3)):
    try:
        f()
        print('no error')
    except TypeError:
        print('TypeError')

# read-only fields
for stmt in ('p.x = 5', 'p.z = 5', 'del p.x'):
    try:
        exec(stmt)
        print('no error')
    except AttributeError:
        print('AttributeError', stmt)
print(p)
try:
    p[0] = 7
except TypeError:
    print('TypeError item')
try:
    p.nosuch
except AttributeError:
    print('AttributeError load')

# bad arguments to namedtuple itself
for args in ((1, 'a'), ('P', 5), ('P', ['a', 1])):
    try:
        namedtuple(*args)
        print('no error')
    except (TypeError, ValueError):
        print('rejected', args)

# many instances survive collection (the type is a heap object too)
import gc
W = namedtuple('W', 'i sq')
ws = [W(i, i * i) for i in range(200)]
del W
gc.collect()
junk = [[k] * 10 for k in range(200)]
print(sum(w.sq for w in ws), ws[-1], type(ws[0]).__name__)

# a class deriving from a named tuple keeps the fields and the tuple behaviour
class Point(namedtuple('Point', 'x y')):
    def norm2(self):
        return self.x * self.x + self.y * self.y


pt = Point(3, y=4)
print(pt.norm2(), pt.x, pt[1], len(pt), pt == (3, 4), (3, 4) == pt, tuple(pt), isinstance(pt, tuple))
try:
    Point(1)
except TypeError:
    print('TypeError subclass')
