# yield from: delegation to generators and plain iterators, return values, forwarding.
def inner(n):
    for i in range(n):
        got = yield i
        if got is not None:
            print("inner got", got)
    return "inner%d" % n


def middle():
    a = yield from inner(2)
    b = yield from inner(1)
    return a + "+" + b


def outer():
    r = yield from middle()
    print("outer result", r)
    return r.upper()


print(list(outer()))
g = outer()
print(next(g), g.send("x"), g.send("y"))
try:
    g.send("z")
except StopIteration as e:
    print("value", e.value)

# over plain iterables: list, tuple, str, range, dict, iterator objects
def flat():
    r = yield from [1, 2]
    print("list result", r)
    yield from (3,)
    yield from "ab"
    yield from range(2)
    yield from {"k": 1}
    yield from iter([9])
    yield from map(str, [7])


print(list(flat()))

# a class iterator: its StopIteration value is the result
class Countdown:
    def __init__(self, n):
        self.n = n

    def __iter__(self):
        return self

    def __next__(self):
        if self.n == 0:
            raise StopIteration("liftoff")
        self.n -= 1
        return self.n


def use_countdown():
    r = yield from Countdown(3)
    yield r


print(list(use_countdown()))

# a delegate with send and throw methods of its own
class Echo:
    def __init__(self):
        self.log = []

    def __iter__(self):
        return self

    def __next__(self):
        return "next"

    def send(self, v):
        self.log.append(("send", v))
        if v == "stop":
            raise StopIteration("sent stop")
        return "sent " + str(v)

    def throw(self, e):
        self.log.append(("throw", type(e).__name__))
        return "threw"

    def close(self):
        self.log.append("close")


e = Echo()


def use_echo():
    r = yield from e
    print("echo result", r)
    yield "after"


g = use_echo()
print(next(g), g.send(1), g.throw(ValueError("v")), g.send("stop"))
print(e.log)
g = use_echo()
next(g)
g.close()
print(e.log[-1])

# throw and close forwarded through a chain to the innermost generator
log = []


def leaf():
    try:
        while True:
            try:
                yield "leaf"
            except KeyError as exc:
                log.append("leaf caught %s %s" % (type(exc).__name__, exc.args))
                yield "recovered"
    finally:
        log.append("leaf finally")


def branch():
    try:
        yield from leaf()
    finally:
        log.append("branch finally")


g = branch()
print(next(g), g.throw(KeyError("k")), next(g))
g.close()
print(log)

# an exception from the delegate propagates through yield from, finally blocks run
def bad():
    yield 1
    raise ValueError("from bad")


def wraps():
    try:
        yield from bad()
    except ValueError as exc:
        yield "caught " + str(exc)


print(list(wraps()))

# a delegate that swallows GeneratorExit still ends the outer generator
def swallow():
    try:
        yield 1
    except GeneratorExit:
        return "swallowed"


def outer_swallow():
    r = yield from swallow()
    print("not reached", r)
    yield 2


g = outer_swallow()
next(g)
print(g.close())

# yield from a generator that is already finished
done = inner(0)
print(list(done))


def again():
    r = yield from done
    yield r


print(list(again()))

# yield from an object that is not iterable
def bad_delegate():
    yield from 5


try:
    list(bad_delegate())
except TypeError:
    print("TypeError: not iterable")

# deep chain of delegation
def chain(n):
    if n == 0:
        yield "bottom"
        return 0
    r = yield from chain(n - 1)
    return r + 1


g = chain(50)
print(next(g))
try:
    next(g)
except StopIteration as e:
    print("depth", e.value)

# a non-None send into a plain iterator delegate has nowhere to go
def over_list():
    yield from [1, 2]


g = over_list()
next(g)
try:
    g.send(5)
except AttributeError:
    print("AttributeError: list iterator has no send")
