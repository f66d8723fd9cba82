# range: length, items, indexing, containment, slicing, equality and repr, including
# bounds near 2**31 and 2**62 where word-sized arithmetic would wrap.
def attempt(fn):
    try:
        return fn()
    except Exception as e:
        return type(e).__name__


cases = [(10,), (0,), (-3,), (1, 5), (5, 1), (0, 10, 3), (10, 0, -3), (10, 0, 3), (0, 10, -3),
         (-5, 5, 2), (5, -5, -2), (3, 4, 100), (3, 2, -100), (-10, -1), (-1, -10, -1), (7, 7), (7, 7, -1)]
for c in cases:
    r = range(*c)
    items = list(r)
    print(c, r, len(r), bool(r), items, list(reversed(r)))
    assert items == [r[i] for i in range(len(r))] == [r[i] for i in range(-len(r), 0)]
    print(' ', [x in r for x in range(-12, 13)], r.count(items[0]) if items else r.count(0))
    print(' ', attempt(lambda: r[len(r)]), attempt(lambda: r[-len(r) - 1]))
    print(' ', [r.index(x) for x in items], attempt(lambda: r.index(1000)))
    for s in [slice(None), slice(1, 3), slice(None, None, -1), slice(1, None, 2), slice(-2, None),
              slice(None, None, -2), slice(5, 1, -1), slice(-100, 100), slice(100, -100, -3)]:
        rs = r[s]
        print('  ', s, rs, list(rs) == items[s])

print(range(0, 10, 2)[1:3], len(range(10, 0, -3)), list(range(10, 0, -3)))
print(attempt(lambda: range(1, 5, 0)), attempt(lambda: range(1.5)), attempt(lambda: range('a')),
      attempt(lambda: range()), attempt(lambda: range(1, 2, 3, 4)))
print(range(3) == range(3), range(3) == range(0, 3, 1), range(0) == range(5, 1), range(1, 2, 5) == range(1, 3, 7),
      range(3) == [0, 1, 2], range(0, 4, 2) == range(0, 3, 2), range(3) != range(4))
print(hash(range(0)) == hash(range(4, 2)), hash(range(1, 2, 5)) == hash(range(1, 3, 7)))
r = range(1, 10, 2)
print(r.start, r.stop, r.step, range(4).start, range(4).step)
print(1.0 in range(3), 2.5 in range(3), 'a' in range(3), True in range(3), None in range(3))
print(range(5).count(2.0), range(5).index(3.0))

# bounds near 2**31 (the board's word size) and beyond
w = 2 ** 31
for c in [(w - 2, w - 1, 5), (w - 5, w + 5, 3), (-w - 3, -w + 3, 2), (w + 3, w - 3, -2), (w - 3, w),
          (-w, w, w), (w - 10, w - 1, 4), (w - 1, -w, -w + 1)]:
    r = range(*c)
    print(c, r, len(r), list(r), r[-1] if r else None, (w - 1) in r, w in r, list(reversed(r)))
    print(' ', r[::-1], r[1:], list(r[::2]))

# around 2**62: lengths stay below 2**31 so len() works everywhere
b = 2 ** 62
for c in [(b, b + 10, 3), (-b, -b + 7), (b + 5, b - 5, -3), (0, b, b // 4), (-b, b, b), (b, -b, -b // 2)]:
    r = range(*c)
    print(c, r, len(r), list(r), r[0], r[-1], b in r, (b + 3) in r, -b in r, r[::-1], list(reversed(r)))
print(range(2 ** 62)[2 ** 61], range(2 ** 62)[-1], (2 ** 62 - 1) in range(2 ** 62), range(2 ** 62)[2 ** 61:][:3])
print(range(-2 ** 62, 2 ** 62, 2 ** 60)[1:4], 2 ** 61 in range(-2 ** 62, 2 ** 62, 2 ** 60))
print(list(range(2 ** 62, 2 ** 62 + 3)), list(range(-2 ** 62 - 1, -2 ** 62 + 2)))
for n, x in enumerate(range(w - 3, w + 3)):
    print(n, x)
