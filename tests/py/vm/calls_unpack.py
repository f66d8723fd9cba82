# Calls with star arguments, keyword arguments and unpacking assignments.
def f(*args, **kw):
    return args, sorted(kw.items()) if hasattr(kw, "items") else sorted(kw)


def g(a, b, c=3, *rest, d=4, **kw):
    return a, b, c, rest, d, sorted(kw)


print(g(1, 2))
print(g(1, 2, 5, 6, 7, d=8, e=9))
print(g(*[1, 2, 3, 4]))
print(g(*(1,), *[2], 3))
print(g(1, *range(2, 5), d=0))
print(g(**{"a": 1, "b": 2}))
print(g(1, **{"b": 2, "z": 0}))
print(g(1, 2, *[], **{}))
args = (10, 20)
print(g(*args, c=30))


class M:
    def m(self, *a, **k):
        return len(a), sorted(k)


obj = M()
print(obj.m(*[1, 2, 3], **{"x": 1}), obj.m(), obj.m(1, y=2))
try:
    g(*5)
except TypeError:
    print("star not iterable")
try:
    g(1, **{1: 2})
except TypeError:
    print("keywords must be strings")

a, b = 1, 2
a, b = b, a
print(a, b)
(x, y), z = (1, 2), 3
print(x, y, z)
first, *middle, last = range(6)
print(first, middle, last)
*head, tail = "abc"
print(head, tail)
p, *q = [1]
print(p, q)
for bad in [(1,), (1, 2, 3)]:
    try:
        u, v = bad
    except ValueError:
        print("unpack", len(bad))
try:
    m, *n, o = [1]
except ValueError:
    print("unpack ex short")
i, j = iter([5, 6])
print(i + j)
