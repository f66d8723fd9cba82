# dict methods and their error paths; plain dicts iterate in table order, so every
# listing is sorted.


def show(d):
    return sorted(d.items(), key=repr)


def err(f, *args):
    try:
        r = f(*args)
        print("no error", r)
    except Exception as e:
        print(type(e).__name__, e.args)


def err_type(f, *args):
    try:
        r = f(*args)
        print("no error", r)
    except Exception as e:
        print(type(e).__name__)


d = {"a": 1, 2: "two", (3, 4): None}
print(len(d), bool(d), bool({}), show(d))
print(d.get("a"), d.get("zz"), d.get("zz", 0), d["a"], d[2], d[(3, 4)])
err(lambda: d["missing"])
err(lambda: d[[1]])  # unhashable

# get / pop / setdefault
e = {}
err(e.popitem)
print(e.pop("x", 5))
err(e.pop, "x")
print(e.setdefault("k"), e.setdefault("k", 9), e.setdefault("j", 7), show(e))
print(e.pop("j"), show(e))

# popitem empties a dict one pair at a time, each pair exactly once
p = {i: i * i for i in range(20)}
seen = []
while p:
    k, v = p.popitem()
    assert v == k * k
    seen.append(k)
print(sorted(seen) == list(range(20)), len(p))
p[1] = 1
print(show(p))

# update: a dict, pairs, keywords, and mixtures
u = {1: 1}
u.update({2: 2, 1: "one"})
u.update([(3, 3), [4, 4]], five=5)
u.update(six=6)
u.update(u)
print(show(u))
err(u.update, [(1, 2, 3)])
err(u.update, [(1,)])
err_type(u.update, [1])
err_type(u.update, {}, {})
print(show(u))

# constructor forms
print(show(dict()), show(dict({1: 2})), show(dict([(1, 2)], b=3)), show(dict(zip("ab", range(2)))))
err(dict, [(1, 2), (3, 4, 5)])
err_type(dict, 1, 2)

# fromkeys
print(show(dict.fromkeys("abc")), show(dict.fromkeys(range(3), [])))
print(show({}.fromkeys((1, 2), "v")))

# copy is independent of the original
c = u.copy()
c["new"] = 1
del c[1]
print(1 in u, "new" in u, 1 in c, "new" in c, len(u), len(c))

# clear, del, in
c.clear()
print(len(c), c, show(c))
c["x"] = 1
del c["x"]
err(lambda: c.__delitem__("x"))
print("x" in c, "x" not in c)
err(lambda: [] in c)

# 1, 1.0 and True are one key
k = {1: "int"}
k[1.0] = "float"
k[True] = "bool"
print(len(k), k[1])

# equality
print({1: 2, 3: 4} == {3: 4, 1: 2}, {1: 2} == {1: 3}, {1: 2} == {1: 2, 3: 4}, {} == {}, {1: 2} != {1: 2})
print({1: 2} == [(1, 2)], {1: [1, 2]} == {1: [1, 2]})

# | and |=
a = {1: "a", 2: "b"}
b = a | {2: "B", 3: "C"}
print(show(a), show(b))
a |= [(9, 9)]
print(show(a))
try:
    a | [(1, 2)]
except TypeError:
    print("TypeError for dict | list")

# dunder methods
g = {}
g.__setitem__("q", 1)
print(g.__getitem__("q"), show(g))

# many keys: growth keeps every entry
big = {}
for i in range(1000):
    big[i] = str(i)
for i in range(0, 1000, 2):
    del big[i]
print(len(big), all([big[i] == str(i) for i in range(1, 1000, 2)]), 500 in big, 501 in big)
for i in range(1000, 1500):
    big["s%d" % i] = i
print(len(big), big["s1499"], len([1 for _ in big]))

# iteration that changes the size stops with RuntimeError
r = {1: 1, 2: 2}
try:
    for key in r:
        r[key + 10] = 0
    print("no error")
except RuntimeError:
    print("RuntimeError")

# a string built at run time finds the entry of the equal literal key, and back
built = "".join(["na", "me"])
q = {"name": 1}
print(q[built], built in q, q.get(built), {built: 2}["name"], "name" in {built}, built in {"name"})
q[built] = 3
print(len(q), q["name"], q.pop(built), len(q))

# an unhashable key is a TypeError even where nothing could match it
for probe in ({}, {"a": 1}, {1: 1}):
    for name, f in (("load", lambda: probe[[1]]), ("get", lambda: probe.get([1])), ("pop", lambda: probe.pop([1], 0)),
                    ("del", lambda: probe.__delitem__([1])), ("in", lambda: [1] in probe), ("store", lambda: probe.__setitem__([1], 2))):
        try:
            f()
            print(name, "no error")
        except TypeError:
            print(name, "TypeError")
        except KeyError:
            print(name, "KeyError")
