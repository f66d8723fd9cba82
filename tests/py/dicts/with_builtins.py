# Dicts, OrderedDicts and sets where the rest of the runtime takes iterables and mappings:
# ** and * arguments, unpacking, min/max/sum, enumerate, zip.
from collections import OrderedDict
def f(**kw):
    return sorted(kw.items())
def g(*a):
    return sorted(a)
print(f(**OrderedDict(a=1, b=2)), g(*{3, 1, 2}), g(*frozenset([5])))
class D(dict):
    pass
print(f(**D(x=1)))
a, b = OrderedDict(p=1, q=2)
print(a, b, sorted(list({1: 2, 3: 4})), max({5, 2, 9}), sum({1: 0, 2: 0}), list(enumerate(OrderedDict(z=1))))
print(tuple(OrderedDict(m=1)), sorted(zip({1}, {2})))
