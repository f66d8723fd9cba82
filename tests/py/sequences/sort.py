# list.sort and sorted: order, stability under key and reverse, keyword-only arguments,
# comparison errors, and a key that changes the list being sorted.
def attempt(fn):
    try:
        return fn()
    except Exception as e:
        return type(e).__name__


# a deterministic pseudo-random sequence with many ties
seed = 12345
data = []
for i in range(300):
    seed = (seed * 1103515245 + 12345) % 2147483648
    data.append((seed >> 16) % 23)
recs = [(v, i) for i, v in enumerate(data)]

for n in [0, 1, 2, 3, 7, 8, 9, 16, 17, 100, 300]:
    part = data[:n]
    print(n, sorted(part) == sorted(part, reverse=True)[::-1], sorted(part)[:12], sorted(part, reverse=True)[:12])

# stability: equal keys keep their input order, for reverse too
by_key = sorted(recs, key=lambda r: r[0])
print([i for v, i in by_key][:40])
print([i for v, i in sorted(recs, key=lambda r: r[0], reverse=True)][:40])
print([i for v, i in sorted(recs, key=lambda r: r[0] % 3)][:40])
print([i for v, i in sorted(recs, key=lambda r: -(r[0] % 4), reverse=True)][:40])
words = 'the quick brown fox jumps over the lazy dog and then some more words to sort'.split()
print(sorted(words, key=len), sorted(words, key=len, reverse=True))
print(sorted(words), sorted(words, reverse=True), sorted(words, key=lambda w: w[-1]))

# in place, returns None; sorted accepts any iterable
l = [5, 2, 8, 1]
print(l.sort(), l, l.sort(reverse=True), l, sorted('hello'), sorted((3, 1, 2)), sorted(range(5, 0, -1)))
print(sorted({'b': 1, 'a': 2}), sorted([2.5, 1, -3.0, 2]), sorted([[2, 1], [1, 2], [1]]), sorted([(1, 'b'), (1, 'a')]))
print(sorted([3, 1, 2], reverse=True), sorted([3, 1, 2], key=None), sorted([3, 1, 2], reverse=0))
print(attempt(lambda: [3, 1].sort(None)), attempt(lambda: sorted([1], None)), attempt(lambda: sorted()))
print(attempt(lambda: [3, 1].sort(foo=1)), attempt(lambda: sorted([1, 'a'])), attempt(lambda: sorted([1, 2], key=5)))

# a key raising part-way leaves every item in the list
calls = []


def bad_key(x):
    calls.append(x)
    if x == 4:
        raise KeyError(x)
    return x


l = [9, 4, 7, 1]
print(attempt(lambda: l.sort(key=bad_key)), sorted(l))
l = [3, 'x', 1, 2]
print(attempt(lambda: l.sort()), sorted(l, key=str))

# key called once per item
calls = []
print(sorted([3, 1, 2, 5, 6], key=bad_key), calls)

# a key or comparison that changes the list: ValueError, and the list holds the sorted items
victim = [5, 3, 9, 1, 7]


def grow(x):
    victim.append(x)
    return x


print(attempt(lambda: victim.sort(key=grow)), victim)
victim = [5, 3, 9, 1, 7]


def shrink(x):
    if victim:
        victim.pop()
    return x


print(attempt(lambda: victim.sort(key=shrink)), victim)


class Nosy:
    def __init__(self, v):
        self.v = v

    def __lt__(self, other):
        target.append(0)
        return self.v < other.v

    def __repr__(self):
        return 'N%d' % self.v


target = [Nosy(v) for v in [4, 2, 6, 1, 3]]
print(attempt(lambda: target.sort()), target[:5])


class Rev:
    def __init__(self, v):
        self.v = v

    def __lt__(self, other):
        return self.v > other.v

    def __repr__(self):
        return 'R%d' % self.v


print(sorted([Rev(1), Rev(3), Rev(2)]), sorted([Rev(1), Rev(3), Rev(2)], reverse=True))
print(min([4, 2, 8]), max([4, 2, 8]), min(4, 2, 8), max('abc'), min([], default=7), max([], default=None))
print(min(words, key=len), max(words, key=len), min([(1, 'b'), (1, 'a')]), max([1, 3, 3.0], key=lambda x: x))
print(attempt(lambda: min([])), attempt(lambda: max()), attempt(lambda: min(1)), attempt(lambda: max([1, "a"])),
      attempt(lambda: max(1, 2, default=0)), min(1, 2, key=None), max([(1, 2), (1, 3)], key=lambda p: p[0]))
print(sum([1, 2, 3]), sum([1, 2], 10), sum([[1], [2]], []), sum([], 5), sum(range(101)), sum([1, 2], start=3))
print(attempt(lambda: sum(['a'], '')), attempt(lambda: sum(1)), all([]), any([]), all([1, 0]), any([0, 2]), all('ab'))
