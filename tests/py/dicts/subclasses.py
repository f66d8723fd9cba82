# User subclasses of dict, set and frozenset reach the native part for every method
# and operator.


class Counter(dict):
    def add(self, key):
        self[key] = self.get(key, 0) + 1
        return self


c = Counter()
for ch in "abracadabra":
    c.add(ch)
print(sorted(c.items()), len(c), "a" in c, "z" in c, c["a"], isinstance(c, dict), type(c).__name__)
c.update(z=26)
print(c.pop("z"), c.setdefault("q", 0), sorted(c.keys()), sorted(c.values()))
del c["q"]
print(sorted(c), c == {"a": 5, "b": 2, "r": 2, "c": 1, "d": 1}, {"a": 5, "b": 2, "r": 2, "c": 1, "d": 1} == c)
print(type(c.copy()).__name__, sorted(c.copy().items()) == sorted(c.items()))
try:
    c["missing"]
except KeyError as e:
    print("KeyError", e.args)


class Init(dict):
    def __init__(self, pairs):
        super().__init__()
        for k, v in pairs:
            self[k] = v * 10


i = Init([(1, 1), (2, 2)])
print(sorted(i.items()), len(i))


class Tagged(set):
    def tag(self):
        return "tagged-%d" % len(self)


t = Tagged([3, 1, 2])
t.add(4)
t.discard(1)
print(sorted(t), t.tag(), 3 in t, 1 in t, isinstance(t, set), t == {2, 3, 4}, {2, 3, 4} == t)
print(sorted(t | {9}), sorted(t & {2, 9}), sorted(t - {2}), t <= {2, 3, 4, 5}, t.issubset([2, 3, 4]))


class Frozen(frozenset):
    pass


f = Frozen([1, 2])
print(sorted(f), len(f), hash(f) == hash(frozenset([1, 2])), f == frozenset({1, 2}), isinstance(f, frozenset))
print({f: 1}[frozenset([2, 1])])

# without a __repr__ of their own, subclass instances print as their dict part
print(repr(Counter(a=1)), [Init([(1, 1)])], str(Counter(b=2)), "%r" % (Counter(),))


class Shown(dict):
    def __repr__(self):
        return "Shown!"


print(repr(Shown(a=1)), [Shown()])

# in-place operators keep the instance
t2 = Tagged([1])
before = t2
t2 |= {5}
t2 -= {1}
print(type(t2).__name__, t2 is before, sorted(t2), t2.tag())
c2 = Counter(a=1)
c_before = c2
c2 |= {"b": 2}
print(type(c2).__name__, c2 is c_before, sorted(c2.items()))
