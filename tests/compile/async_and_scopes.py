# Async constructs, closures through several levels, class cells and comprehension scopes.
async def fetch(session, urls):
    async with session as s, lock:
        async for u in s.stream(urls):
            if u is None:
                break
            await s.get(u)
        else:
            pass
    async with other:
        return 1


def counter():
    n = 0

    def inc(step=1, *, by=None):
        nonlocal n
        n += step if by is None else by
        return n

    def reset():
        nonlocal n
        n = 0
    return inc, reset


def levels(a):
    def b():
        def c():
            def d():
                return a
            return d
        return c
    return b


class Base:
    count = 0

    def __init__(self, *args, **kwargs):
        super().__init__()
        self.args = args
        Base.count += 1

    @property
    def value(self):
        return [x for x in self.args if x] + [y for y in range(3)]

    def gen(self):
        yield from (a * b for a in self.args for b in self.args if a != b)


def loops(xs):
    total = 0
    for i, x in enumerate(xs):
        try:
            for j in range(i):
                if j == x:
                    continue
                if j > x:
                    break
                try:
                    total += j
                finally:
                    total -= 1
        except ZeroDivisionError as e:
            raise RuntimeError("bad") from e
        except (KeyError, IndexError):
            continue
        else:
            total *= 2
        finally:
            total += 1
    while total > 100:
        total //= 2
        with ctx() as (a, b):
            del a
    else:
        total = -total
    return total


def conditions(a, b, c):
    if a and b or not c:
        return 1
    elif a < b <= c != a:
        return 2
    x = a if b else c
    assert x, "x"
    y = [i for i in range(10) if i % 2 if i % 3]
    z = {k: v for k, v in zip(a, b)}
    return x, y, z, set() if False else {1}


lam = lambda *a, **k: (a, k)
table = {i: lambda i=i: i for i in range(4)}
