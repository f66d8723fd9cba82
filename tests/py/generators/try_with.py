# yield inside try/except/finally and with blocks.
log = []


class Ctx:
    def __init__(self, name):
        self.name = name

    def __enter__(self):
        log.append("enter " + self.name)
        return self.name

    def __exit__(self, t, v, tb):
        log.append("exit %s %s" % (self.name, t.__name__ if t else None))
        return self.name == "swallow"


def in_with():
    with Ctx("a") as a:
        yield a
        with Ctx("b") as b:
            yield b
    yield "out"


print(list(in_with()), log)
log.clear()

# closing inside a with runs __exit__ with GeneratorExit
g = in_with()
next(g)
next(g)
g.close()
print(log)
log.clear()

# a with that swallows the thrown exception: the generator continues
def swallowing():
    with Ctx("swallow"):
        yield 1
    yield 2


g = swallowing()
next(g)
print(g.throw(ValueError), log)
log.clear()

# yield in except and finally handlers
def handlers():
    try:
        raise KeyError("x")
    except KeyError as e:
        yield "in except " + str(e)
        yield "still in except"
    try:
        yield "in try"
    finally:
        yield "in finally"
    yield "end"


print(list(handlers()))

# the exception being handled survives a suspension
import sys


def context():
    try:
        raise ValueError("ctx")
    except ValueError:
        yield 1
        try:
            raise TypeError("inner")
        except TypeError as t:
            print("context", type(t.__context__).__name__, t.__context__.args)
        yield 2


print(list(context()))

# a bare raise after resuming re-raises the exception being handled
def reraise():
    try:
        raise IndexError("again")
    except IndexError:
        yield "suspended"
        raise


g = reraise()
next(g)
try:
    next(g)
except IndexError as e:
    print("re-raised", e)

# return inside try/finally in a generator: finally runs and the value reaches StopIteration
def ret_finally():
    try:
        yield 1
        return "ret"
    finally:
        print("finally on return")


g = ret_finally()
next(g)
try:
    next(g)
except StopIteration as e:
    print("value", e.value)

# break and continue through finally with yields
def loops():
    for i in range(4):
        try:
            if i == 1:
                continue
            if i == 3:
                break
            yield i
        finally:
            yield "f%d" % i
    yield "done"


print(list(loops()))

# a throw that the finally turns into another exception
def convert():
    try:
        yield
    finally:
        raise RuntimeError("converted")


g = convert()
next(g)
try:
    g.throw(KeyError("orig"))
except RuntimeError as e:
    print(e, type(e.__context__).__name__)

# nested try levels: the throw lands at the innermost
def nested():
    try:
        try:
            yield "inner"
        except ValueError:
            yield "inner caught"
            raise KeyError("up")
    except KeyError as e:
        yield "outer caught " + str(e)


g = nested()
print(next(g), g.throw(ValueError), next(g))

# for loop inside a generator with an iterator on the stack over a yield
def for_over_yield():
    for a in [1, 2]:
        for b in "xy":
            yield a, b


print(list(for_over_yield()))
