# Collections during key comparisons: the tables set algebra builds aside, and the
# iterators, stay reachable while an item's __eq__ runs the collector.
import gc
class K:
    def __init__(self, v):
        self.v = v
    def __hash__(self):
        return self.v % 7
    def __eq__(self, other):
        gc.collect()
        junk = [str(i) * 3 for i in range(20)]
        return isinstance(other, K) and self.v == other.v
a = {K(i) for i in range(40)}
b = {K(i) for i in range(20, 60)}
i = a & b
a &= b
print(len(i), len(a), sorted([k.v for k in a])[:3])
d = {K(i): [i] for i in range(40)}
e = {K(i): [i] for i in range(40)}
print(d == e, len(d.keys() & e.keys()))
c = a.symmetric_difference(b)
print(len(c), len(a | b), len(b - a))
