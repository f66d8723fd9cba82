# set and frozenset: methods, operators, errors. Sets print in table order, so results
# are shown sorted.


def s(x):
    return sorted(x, key=repr)


def err(f, *args):
    try:
        r = f(*args)
        print("no error", r)
    except Exception as e:
        print(type(e).__name__, e.args)


a = {1, 2, 3}
print(len(a), bool(a), bool(set()), s(a), s(set("hello")), s(set([1, 1, 2])), s(frozenset(range(4))))
print(set(), frozenset(), {7}, frozenset({7}), frozenset("a"))
err(set, 1)
try:
    set([1], [2])
except TypeError:
    print("TypeError for two arguments")
err(set, [[1]])  # unhashable item
err(lambda: {[]})

# add / discard / remove / pop / clear
b = set()
b.add(5)
b.add(5)
b.add("x")
b.discard(99)
b.discard(5)
print(s(b))
err(b.remove, 5)
b.remove("x")
print(b, len(b))
err(b.pop)
c = set(range(10))
popped = [c.pop() for _ in range(10)]
print(sorted(popped) == list(range(10)), len(c))
c.update([1, 2])
c.clear()
print(c, len(c))

# membership
print(1 in a, 9 in a, 9 not in a, (1, 2) in {(1, 2)}, 1.0 in a, True in a)
err(lambda: [] in a)
err(lambda: [] in set())

# the algebra, as methods (any iterable) and as operators (sets only)
x, y = {1, 2, 3, 4}, {3, 4, 5}
print(s(x.union(y)), s(x.union([9], (8,))), s(x | y))
print(s(x.intersection(y)), s(x.intersection(range(3))), s(x & y))
print(s(x.difference(y)), s(x.difference([1], [2])), s(x - y), s(y - x))
print(s(x.symmetric_difference(y)), s(x.symmetric_difference([1, 1, 9])), s(x ^ y))
print(x.isdisjoint(y), x.isdisjoint([7, 8]), x.isdisjoint(set()))
print(x.issubset(y), {3}.issubset(y), {3}.issubset([3]), set().issubset(x))
print(x.issuperset({1, 2}), x.issuperset([1, 9]), x.issuperset(x))
print(s(x), s(y))  # unchanged by the new-object forms
for op, f in (("|", lambda: x | [1]), ("&", lambda: x & [1]), ("-", lambda: x - [1]), ("^", lambda: x ^ [1])):
    try:
        f()
    except TypeError:
        print("TypeError for set", op, "list")

# comparisons
print({1, 2} < {1, 2, 3}, {1, 2} < {1, 2}, {1, 2} <= {1, 2}, {1, 2, 3} > {1}, {1} > {1}, {1} >= {1})
print({1, 2} == {2, 1}, {1} == {2}, {1} != {2}, {1, 2} == frozenset({1, 2}), frozenset({1}) == {1})
print({1} == [1], set() == frozenset(), {1, 2} <= {1, 3}, {3} < {1, 2})

# in-place forms
z = {1, 2, 3}
z.difference_update({1}, [2])
print(s(z))
z = {1, 2, 3}
z.intersection_update([2, 3, 4])
print(s(z))
z.symmetric_difference_update([3, 3, 5])
print(s(z))
z.update([7], (8,), "9")
print(s(z))
w = {1, 2, 3}
alias = w
w |= {4}
w &= {1, 2, 4, 9}
w -= {1}
w ^= {2, 5}
print(s(w), alias is w)
w -= w
print(w, alias is w)
t = {1, 2}
t ^= t
print(t)
t = {1, 2}
t &= t
print(s(t))
t.difference_update(t)
print(t)
t = {1, 2}
print(s(t - t), s(t ^ t), s(t & t), s(t | t))
print(s(t.difference(t)), s(t.symmetric_difference(t)), s(t.intersection(t)), s(t.union(t)))

# frozenset: same algebra, no changes, results keep the left type
f = frozenset({1, 2})
g = f
g |= {3}
print(type(g).__name__, s(g), s(f), g is f)
print(type(f | {5}).__name__, type({5} | f).__name__, type(f.union([1])).__name__, type(f.copy()).__name__)
for name in ("add", "remove", "discard", "pop", "clear", "update"):
    print(name, hasattr(f, name))
print(hash(frozenset()) == hash(frozenset()), hash(frozenset([1, 2])) == hash(frozenset([2, 1])))
print(hash(frozenset({"a", 1})) == hash(frozenset([1, "a", 1])))
err(hash, {1})
fk = {frozenset({1, 2}): "pair", frozenset(): "empty"}
print(fk[frozenset([2, 1])], fk[frozenset()], {frozenset({1}), frozenset([1])} == {frozenset({1})})

# copy is independent
k = {1, 2}
k2 = k.copy()
k2.add(3)
print(s(k), s(k2), type(k2).__name__)

# iteration that changes the size stops with RuntimeError
r = {1, 2, 3}
try:
    for item in r:
        r.add(item + 10)
    print("no error")
except RuntimeError:
    print("RuntimeError")

# set comprehensions and displays
print(s({i % 4 for i in range(20)}), s({0, 1, 2, 7, 2}), len({i for i in range(1000)}))
big = set(range(2000))
for i in range(0, 2000, 2):
    big.discard(i)
print(len(big), 1999 in big, 1998 in big, min(big), max(big))

# an unhashable item is a TypeError even where nothing could match it
for probe in (set(), {1}, {"a"}):
    for name, f in (("discard", lambda: probe.discard([1])), ("remove", lambda: probe.remove([1])),
                    ("contains", lambda: probe.__contains__([1])), ("in", lambda: [1] in probe), ("add", lambda: probe.add([1]))):
        try:
            f()
            print(name, "no error")
        except TypeError:
            print(name, "TypeError")
        except KeyError:
            print(name, "KeyError")
