# Generator creation, iteration, exhaustion and return values.


def count(n):
    i = 0
    while i < n:
        yield i
        i += 1
    return n * 10


# the body runs only when resumed; argument errors come at the call
trace = []


def noisy(a, b=2):
    trace.append("start")
    yield a + b


g = noisy(1)
print(trace)
print(next(g), trace)
for args in [(), (1, 2, 3)]:
    try:
        noisy(*args)
        print("no error")
    except TypeError:
        print("TypeError at call", len(args), trace)


def kw_only(*, k):
    yield k


print(list(kw_only(k=4)))
try:
    kw_only()
except TypeError:
    print("missing keyword at call")

# exhaustion: first StopIteration carries the return value, later ones none
g = count(2)
print(next(g), next(g))
for _ in range(3):
    try:
        next(g)
    except StopIteration as e:
        print("stop", e.value, e.args)
print(next(g, "dflt"))

# for, list, sum, tuple, unpacking, in, enumerate, zip, sorted, dict
print(list(count(4)), tuple(count(3)), sum(count(5)))
a, b, c = count(3)
print(a, b, c)
print(2 in count(5), 7 in count(5))
print(list(enumerate(count(3))), list(zip(count(3), count(10))))
print(sorted(count(4), reverse=True), max(count(6)), min(count(6)))
print(dict((k, k * k) for k in count(4)))
print(" ".join(str(x) for x in count(4)))
print(list(map(lambda x: x + 1, count(3))), list(filter(lambda x: x % 2, count(7))))

# a generator is its own iterator
g = count(3)
print(iter(g) is g, list(g), list(g))

# return without value, bare return in the middle
def early(flag):
    yield 1
    if flag:
        return
    yield 2


print(list(early(True)), list(early(False)))
g = early(True)
next(g)
try:
    next(g)
except StopIteration as e:
    print("bare return value", e.value)

# empty generator: yield never reached
def never():
    if False:
        yield
    return "r"


try:
    next(never())
except StopIteration as e:
    print("never", e.value)

# generator methods, closures, default and star arguments
class Tree:
    def __init__(self, v, kids=()):
        self.v = v
        self.kids = kids

    def walk(self):
        yield self.v
        for k in self.kids:
            yield from k.walk()


t = Tree(1, [Tree(2, [Tree(3)]), Tree(4)])
print(list(t.walk()))


def make_counter(step):
    def gen(n, *extra, **kw):
        for i in range(n):
            yield i * step, extra, sorted(kw)
    return gen


print(list(make_counter(3)(2, "x", z=1, a=2)))


def cell_gen():
    x = 0

    def bump():
        nonlocal x
        x += 1

    while x < 3:
        bump()
        yield x


print(list(cell_gen()))

# independent instances keep their own state
g1, g2 = count(3), count(3)
print(next(g1), next(g1), next(g2), next(g1), next(g2))

# locals survive suspension, including big values
def keeps():
    big = list(range(1000))
    s = "abc" * 3
    yield len(big)
    big.append(5)
    yield big[-1], s


print(list(keeps()))

# lambda generator, generator in a class body, generator as a method on a class
lg = (lambda: (yield 5))()
print(next(lg))


class C:
    def items(self, n):
        for i in range(n):
            yield self, i


c = C()
print([i for s, i in c.items(3) if s is c])
print(type(count(1)).__name__)
print(repr(count(1)).startswith("<generator object"))

# the function side: callable, named, bound like any function
def named():
    yield


print(callable(named), named.__name__)


class Holder:
    base = 10

    @staticmethod
    def st(n):
        for i in range(n):
            yield i

    @classmethod
    def cm(cls, n):
        for i in range(n):
            yield cls.base + i


print(list(Holder.st(2)), list(Holder().st(2)), list(Holder.cm(2)), list(Holder().cm(1)))
m = Holder().cm
print(list(m(3)))

# next() keeps the value of a StopIteration an iterator class raises
class Stops:
    def __iter__(self):
        return self

    def __next__(self):
        raise StopIteration("why")


try:
    next(Stops())
except StopIteration as e:
    print("class stop value", e.value)
# and a plain exhausted iterator after a generator's return value does not inherit it
g = count(1)
list(g)
try:
    next(iter([]))
except StopIteration as e:
    print("empty iterator value", e.value)
g = count(0)
try:
    next(g)
except StopIteration as e:
    print("returned", e.value)
try:
    next(iter(()))
except StopIteration as e:
    print("fresh stop", e.value)

# zip stops at the shortest, leaving the other generator where it was
a, b = count(10), count(2)
print(list(zip(a, b)), next(a))

# __next__ called as a method
g = count(2)
print(g.__next__(), g.__next__())
try:
    g.__next__()
except StopIteration as e:
    print("__next__ stop", e.value)

# a yield the compiler drops as dead code still makes a generator
def dead_while():
    while False:
        yield


def dead_else():
    if True:
        return 1
    else:
        yield


def dead_elif():
    if 1:
        pass
    elif 0:
        yield
    elif 1:
        (yield)


def dead_inner_def():
    if False:
        def inner():
            yield
    return 2


for f in (dead_while, dead_else, dead_elif):
    print(f.__name__, type(f()).__name__, list(f()))
print(dead_inner_def())
