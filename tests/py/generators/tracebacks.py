# Tracebacks through generator frames: each frame once, innermost last, with its line.
import io
import traceback


def frames(exc):
    buf = io.StringIO()
    traceback.print_exception(exc, file=buf)
    out = []
    for line in buf.getvalue().splitlines():
        if line.startswith("  File "):
            out.append(line[line.index(", line ") + 2:])
    return out


def level2():
    yield 1
    1 / 0


def level1():
    yield from level2()


def consumer():
    return list(level1())


try:
    consumer()
except ZeroDivisionError as e:
    print(frames(e))

# an exception thrown in shows the line of the yield it arrived at
def waits():
    x = 1
    yield x
    x += 1
    yield x


g = waits()
next(g)
try:
    g.throw(KeyError("k"))
except KeyError as e:
    print(frames(e))

# thrown through a delegation: both generators appear
def outer():
    yield from waits()


g = outer()
next(g)
try:
    g.throw(ValueError)
except ValueError as e:
    print(frames(e))

# a generator resumed again after an error elsewhere: its frame appears once
def raiser(n):
    for i in range(n):
        yield i
    raise IndexError(n)


g = raiser(2)
next(g)
next(g)
try:
    next(g)
except IndexError as e:
    print(frames(e))
