# enumerate, zip, map, filter, reversed and __getitem__ iteration: results, exhaustion,
# mixed lengths, and errors propagating from the iterated code.
def attempt(fn):
    try:
        return fn()
    except Exception as e:
        return type(e).__name__


print(list(enumerate('ab', start=5)), list(enumerate('abc')), list(enumerate([], 3)), list(enumerate('x', -2)))
print(list(enumerate(iterable='pq', start=10)), list(enumerate(range(3), 2 ** 30 - 1)))
print(attempt(lambda: enumerate()), attempt(lambda: enumerate(5)), attempt(lambda: enumerate('a', 'b')))
print(list(zip([1, 2, 3], 'ab')), list(zip()), list(zip('abc')), list(zip([1], [], [2])))
print(list(zip(range(3), range(10, 20), 'wxyz')), dict(zip('ab', [1, 2])), attempt(lambda: zip(1)))
print(list(map(abs, [-1, 2, -3])), list(map(lambda a, b: a * b, [1, 2, 3], (4, 5))), list(map(str, [])))
print(list(map(lambda a, b, c: a + b + c, 'ab', 'cd', 'efg')), attempt(lambda: map(abs)), attempt(lambda: list(map(5, [1]))))
print(list(filter(None, [0, 1, '', 'a', [], [0], None, 2])), list(filter(lambda x: x % 3, range(10))))
print(attempt(lambda: filter(None)), attempt(lambda: list(filter(None, 3))))
print(list(reversed([1, 2, 3])), list(reversed((1, 2))), list(reversed('abc')), list(reversed(range(5))), list(reversed([])))
print(list(reversed(range(10, 0, -3))), list(reversed(range(0))), attempt(lambda: reversed(5)), attempt(lambda: reversed(object())))

# exhaustion: an iterator runs once; next() after the end keeps raising StopIteration
for make in [lambda: enumerate('ab'), lambda: zip('ab', 'xyz'), lambda: map(abs, [-1, -2]),
             lambda: filter(None, [0, 1, 2]), lambda: reversed([1, 2]), lambda: iter(range(2)),
             lambda: iter([1, 2]), lambda: iter((1, 2))]:
    it = make()
    print(list(it), list(it), attempt(lambda: next(it)), attempt(lambda: next(it)), iter(it) is it)

# zip stops at the first exhausted iterator without pulling from later ones
a = iter([1, 2, 3])
b = iter('x')
print(list(zip(a, b)), list(a))
a = iter([1, 2, 3])
print(list(zip('x', a)), list(a))

# errors raised inside the helpers' functions propagate
print(attempt(lambda: list(map(lambda x: 1 // x, [1, 0]))), attempt(lambda: list(filter(lambda x: x.y, [1]))))


class Seq:
    def __init__(self, n):
        self.n = n

    def __getitem__(self, i):
        if i >= self.n:
            raise IndexError(i)
        return i * i

    def __len__(self):
        return self.n


class Stopper:
    def __getitem__(self, i):
        if i == 3:
            raise StopIteration
        return 'abc'[i]


class Broken:
    def __getitem__(self, i):
        if i == 2:
            raise KeyError('broken')
        return i


print(list(Seq(5)), list(Stopper()), attempt(lambda: list(Broken())), tuple(Seq(3)), sorted(Seq(4), reverse=True))
print(list(enumerate(Seq(3))), list(zip(Seq(3), Stopper())), list(reversed(Seq(4))), 4 in Seq(3), 9 in Seq(3))
total = 0
for x in Seq(4):
    total += x
print(total, sum(Seq(4)), max(Seq(4)), list(map(lambda x: -x, Seq(3))), [x for x in Stopper()])
it = iter(Seq(2))
print(next(it), next(it), attempt(lambda: next(it)), attempt(lambda: next(it)))


class Backwards:
    def __reversed__(self):
        return iter('zyx')

    def __iter__(self):
        return iter('xyz')


class RevList(list):
    def __reversed__(self):
        return iter(['custom'])


print(list(reversed(Backwards())), list(Backwards()), list(reversed(RevList([1, 2]))), list(RevList([1, 2])))


class NoLen:
    def __getitem__(self, i):
        return i


print(attempt(lambda: reversed(NoLen())), attempt(lambda: list(reversed(object()))))

# a list changed while being iterated: the iterator sees the current length
l = [1, 2, 3]
out = []
for x in l:
    out.append(x)
    if x == 1:
        l.append(4)
    if x == 2:
        del l[0]
print(out, l)
# nested loops over one list use separate stack iterators
l = [1, 2, 3]
print([(a, b) for a in l for b in l if a < b])
for a in l:
    for b in l:
        if b > a:
            break
    else:
        print('no bigger than', a)

# reversed over a list that shrinks or grows while iterated
l = [1, 2, 3, 4, 5]
out = []
for x in reversed(l):
    out.append(x)
    if x == 4:
        del l[1:]
print(out, l)
l = [1, 2, 3]
out = []
for x in reversed(l):
    out.append(x)
    l.append(0)
print(out, l)


class Shrinking:
    def __init__(self):
        self.n = 4

    def __len__(self):
        return self.n

    def __getitem__(self, i):
        if i >= self.n:
            raise IndexError(i)
        self.n -= 2
        return i


print(list(reversed(Shrinking())))
