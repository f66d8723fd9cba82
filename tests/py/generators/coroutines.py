# async def and await, driven by hand as an event loop would.
class Sleep:
    # an awaitable: its __await__ is a generator that suspends the whole chain
    def __init__(self, ticks):
        self.ticks = ticks

    def __await__(self):
        for t in range(self.ticks):
            got = yield ("sleep", t)
            if got is not None:
                print("woken with", got)
        return self.ticks * 10


async def child(name, n):
    r = await Sleep(n)
    return name + str(r)


async def parent():
    a = await child("a", 2)
    b = await child("b", 1)
    return [a, b]


def run(coro):
    steps = []
    try:
        while True:
            steps.append(coro.send(None))
    except StopIteration as e:
        return steps, e.value


print(run(parent()))

c = parent()
print(type(c).__name__, repr(c).startswith("<coroutine object"))
print(c.send(None), c.send("hello"))
c.close()

# round-robin of several coroutines
async def worker(name, n, out):
    for i in range(n):
        await Sleep(1)
        out.append((name, i))
    return name


out = []
tasks = [worker("x", 2, out), worker("y", 3, out), worker("z", 1, out)]
results = []
while tasks:
    for t in list(tasks):
        try:
            t.send(None)
        except StopIteration as e:
            results.append(e.value)
            tasks.remove(t)
print(out, results)

# a coroutine that returns at once
async def immediate():
    return 42


print(run(immediate()))

# exceptions: raised inside, thrown in, caught by an outer coroutine
async def fails():
    await Sleep(1)
    raise KeyError("inside")


async def catches():
    try:
        await fails()
    except KeyError as e:
        return "caught " + str(e)


print(run(catches()))

c = catches()
c.send(None)
try:
    c.throw(ValueError("thrown"))
except ValueError as e:
    print("ValueError escapes", e)

# await on a coroutine object directly
async def awaits_coro():
    inner = immediate()
    return await inner


print(run(awaits_coro()))

# await on something that is not awaitable
async def bad_await():
    await 5


try:
    run(bad_await())
except (TypeError, AttributeError):
    print("not awaitable")

# async with and async for
class AsyncCtx:
    async def __aenter__(self):
        print("aenter")
        await Sleep(1)
        return "ctx"

    async def __aexit__(self, t, v, tb):
        print("aexit", t.__name__ if t else None)
        return False


class Ticker:
    def __init__(self, n):
        self.n = n

    def __aiter__(self):
        return self

    async def __anext__(self):
        if self.n == 0:
            raise StopAsyncIteration
        self.n -= 1
        await Sleep(1)
        return self.n


async def uses_async():
    got = []
    async with AsyncCtx() as c:
        got.append(c)
        async for v in Ticker(3):
            got.append(v)
    return got


print(run(uses_async()))

# closing a suspended coroutine runs its finally
async def with_finally():
    try:
        await Sleep(5)
    finally:
        print("coroutine finally")


c = with_finally()
c.send(None)
print(c.close())
