# keys(), values() and items() views: live, sized, iterable, with membership.
d = {"x": 1, "y": 2}
k, v, i = d.keys(), d.values(), d.items()
print(len(k), len(v), len(i), sorted(k), sorted(v), sorted(i))
d["z"] = 3
print(len(k), sorted(k), sorted(v), sorted(i))  # views follow the dict
print("x" in k, "q" in k, 3 in v, 9 in v, ("z", 3) in i, ("z", 4) in i, "z" in i, ("z",) in i)
print(bool({}.keys()), bool(k))
print(sorted(list(d.items())), sorted(tuple(d.values())))
for key, value in sorted(d.items()):
    print(key, value)
# one item: the printed forms do not depend on order
one = {"only": [1]}
print(one.keys(), one.values(), one.items())
print({}.keys(), {}.values(), {}.items())
# a view over a dict that changes size while it is walked
try:
    for x in d.values():
        d["w" + str(x)] = 0
    print("no error")
except RuntimeError:
    print("RuntimeError")

# keys and items views act as sets in algebra and comparisons
a = {1: "a", 2: "b", 3: "c"}
b = {2: "B", 3: "c", 4: "d"}
print(sorted(a.keys() & b.keys()), sorted(a.keys() | b.keys()), sorted(a.keys() - b.keys()), sorted(a.keys() ^ b.keys()))
print(sorted(a.keys() & [1, 9]), sorted(a.keys() - {1}), sorted({9} | a.keys()), sorted([3, 4] & b.keys()))
print(sorted(a.items() & b.items()), sorted(a.items() - b.items()))
print(a.keys() == {1, 2, 3}, {1, 2, 3} == a.keys(), a.keys() == {1}, a.keys() == [1, 2, 3], a.keys() == b.keys())
print(a.keys() < {1, 2, 3, 4}, a.keys() <= {1, 2, 3}, a.keys() > {1}, {1} < a.keys(), a.items() == {(1, "a"), (2, "b"), (3, "c")})
print(a.keys() == dict.fromkeys([3, 2, 1]).keys(), a.values() == a.values())
try:
    a.values() | {1}
except TypeError:
    print("TypeError values view |")
try:
    a.keys() < [1]
except TypeError:
    print("TypeError keys view < list")

# reversed() of a plain dict lists the keys backwards from iteration order
rd = {i: str(i) for i in range(30)}
print(list(reversed(rd)) == list(rd)[::-1], list(reversed({})))
for bad in (set(), frozenset()):
    try:
        reversed(bad)
        print("reversible")
    except TypeError:
        print("TypeError")
