# OrderedDict keeps insertion order: listings are compared directly.
from collections import OrderedDict
import collections

print(collections.OrderedDict is OrderedDict, issubclass(OrderedDict, dict), isinstance(OrderedDict(), dict))

o = OrderedDict()
for ch in "zebra":
    o[ch] = ord(ch)
print(list(o), list(o.values()), list(o.items()))
o["z"] = 0  # replacing keeps the place
print(list(o.items()))
del o["e"]
print(list(o))
print(o.popitem(), o.popitem(), list(o))
o.update([("q", 1), ("b", 2)], w=3)
print(list(o.items()))

# move_to_end both ways, and its errors
m = OrderedDict.fromkeys("abcde")
m.move_to_end("b")
print("".join(m))
m.move_to_end("d", last=False)
print("".join(m))
m.move_to_end("d", False)
m.move_to_end("b", True)
print("".join(m))
m.move_to_end("c")
print("".join(m))
try:
    m.move_to_end("nope")
except KeyError as e:
    print("KeyError", e.args)
try:
    OrderedDict.move_to_end({"a": 1}, "a")
except TypeError:
    print("TypeError for a plain dict")
print(hasattr({}, "move_to_end"))

# popitem from the end until empty
p = OrderedDict(zip("abc", range(3)))
print([p.popitem() for _ in range(3)])
try:
    p.popitem()
except KeyError:
    print("KeyError empty")

# equality: ordered against ordered looks at order; against a plain dict it does not
a = OrderedDict([(1, 1), (2, 2)])
b = OrderedDict([(2, 2), (1, 1)])
print(a == b, a == OrderedDict(a), a != b, a == {2: 2, 1: 1}, {2: 2, 1: 1} == a, a == {1: 1})
print(a == dict(a), dict(a) == a)

# copy keeps the type and the order
c = b.copy()
print(type(c).__name__, list(c), c == b, c is b)
c["x"] = 9
print(list(c), list(b))

# | keeps the left type
u = a | {3: 3}
print(type(u).__name__, list(u.items()))
a |= {0: 0}
print(list(a))

# growth far past the first table
g = OrderedDict()
for i in range(300):
    g[str(i)] = i
for i in range(0, 300, 3):
    del g[str(i)]
ks = list(g)
print(len(g), ks[:5], ks[-3:], g["299"])

# a subclass of OrderedDict
class Last(OrderedDict):
    def last(self):
        return list(self)[-1]

s = Last()
s["a"] = 1
s["b"] = 2
s.move_to_end("a")
print(s.last(), list(s), isinstance(s, OrderedDict))

# membership asks for the key's hash even where the scan would not need it
for probe in (OrderedDict(), OrderedDict(a=1)):
    try:
        [] in probe
        print("no error")
    except TypeError:
        print("TypeError")
print("a" in OrderedDict(a=1), "b" in OrderedDict(a=1), 1 in OrderedDict.fromkeys([1]))

# popitem(last=False) takes from the front
f = OrderedDict.fromkeys("wxyz", 0)
print(f.popitem(last=False), f.popitem(False), f.popitem(), list(f))
f["n"] = 1
print(list(f.items()), f.popitem(last=True), f.popitem(last=False), len(f))
try:
    {}.popitem(last=False)
except TypeError:
    print("TypeError: plain dict popitem takes no arguments")

# reversed() walks the keys from the newest; an int-keyed OrderedDict is not a sequence
r = OrderedDict([(0, "a"), (1, "b"), (2, "c")])
print(list(reversed(r)), list(reversed(OrderedDict())), list(reversed(Last(x=1, y=2))))
r.move_to_end(0)
print(list(reversed(r)))
try:
    for key in reversed(r):
        del r[key]
    print("no error")
except RuntimeError:
    print("RuntimeError")
