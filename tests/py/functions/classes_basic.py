# Classes: attributes, methods, class and instance state, __init__, type(), callables.


class Point:
    dims = 2

    def __init__(self, x, y=0):
        self.x = x
        self.y = y

    def norm1(self):
        return abs(self.x) + abs(self.y)

    def moved(self, dx, dy=0):
        return Point(self.x + dx, self.y + dy)


p = Point(3, -4)
print(p.x, p.y, p.norm1(), p.dims, Point.dims)
q = p.moved(1, dy=1)
print(q.x, q.y, type(q) is Point, type(p).__name__)
m = p.norm1
print(m(), Point.norm1(p))

p.dims = 3
print(p.dims, Point.dims)
del p.dims
print(p.dims)
Point.dims = 5
print(p.dims, q.dims)

try:
    p.missing
except AttributeError:
    print("AttributeError")
try:
    del p.missing
except AttributeError:
    print("AttributeError on delete")

try:
    Point()
except TypeError:
    print("TypeError for missing argument")


class Empty:
    pass


e = Empty()
e.a = 1
e.b = "two"
print(e.a, e.b, isinstance(e, Empty), isinstance(e, object), isinstance(3, Empty))
print(len(e.__dict__), e.__dict__["a"], e.__dict__["b"])


class InitReturns:
    def __init__(self):
        return 5


try:
    InitReturns()
except TypeError:
    print("__init__ returning a value is a TypeError")


class Callable:
    def __init__(self, k):
        self.k = k

    def __call__(self, v, w=1):
        return self.k * v + w


c = Callable(3)
print(c(2), c(2, w=0), callable(c), callable(e), callable(Point))


class Counter:
    count = 0

    def __init__(self):
        Counter.count += 1
        self.id = Counter.count


Counter()
Counter()
print(Counter().id, Counter.count)

# type() with three arguments
T = type("T", (), {"v": 7, "get": lambda self: self.v * 2})
t = T()
print(T.__name__, t.v, t.get())
print(type(t) is T, type(T) is type, type(type) is type)


class WithClassAttrFunc:
    def helper(x):
        return x + 1
    value = helper(1)


print(WithClassAttrFunc.value)


def method_outside(self):
    return "outside " + self.name


class Late:
    name = "late"


Late.method = method_outside
print(Late().method())

# bound methods compare equal and hash alike for the same object and function
b1 = p.norm1
b2 = p.norm1
print(b1 == b2, hash(b1) == hash(b2), b1 == q.norm1)

bm = p.moved
print(bm.__self__ is p, bm.__func__ is Point.moved, bm(1).x, bm.__name__)
