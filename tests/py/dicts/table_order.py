# Plain dicts and sets iterate and print in hash-table order, OrderedDict in insertion
# order; printed forms of the views, wrappers and self-containing dicts.
from collections import OrderedDict

# {5: .., 1: ..} in a 2-slot table: 5 takes slot 1, 1 collides and wraps to slot 0
d = {5: "a", 1: "b"}
print(d, list(d), d.keys(), d.values(), d.items())
# 3 slots: every key in its own slot; popitem takes the first slot
p = {0: "x", 2: "y", 1: "z"}
print(p)
print(p.popitem(), p)
# growth from 2 to 4 slots re-inserts in old-table order
g = {}
g[1] = 1
g[2] = 2
print(g)
g[3] = 3
print(g)
print({2, 1}, {1: 2} == {1: 2}, set(), frozenset(), frozenset({3}), frozenset([4, 8]))
o = OrderedDict()
o[5] = "a"
o[1] = "b"
print(o, OrderedDict(), list(o.items()))
r = {}
r[1] = r
print(r)
s = {0, 3}
s.add(6)
print(s)
print(s.pop(), s)
print(hash(frozenset()), hash(frozenset([1])))
