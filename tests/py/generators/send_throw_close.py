# send, throw, close and their ordering with try/finally inside the generator.
log = []


def worker():
    log.append("start")
    try:
        total = 0
        while True:
            try:
                v = yield total
            except ValueError as e:
                log.append("caught %s" % e)
                v = 100
            total += v
    finally:
        log.append("finally")


g = worker()
print(g.send(None), g.send(1), g.send(2))
print(g.throw(ValueError("boom")))
print(g.close(), log)
print(g.close(), g.close())
for m in (lambda: next(g), lambda: g.send(1)):
    try:
        m()
    except StopIteration as e:
        print("finished:", type(e).__name__, e.args)

# sending a non-None value to a fresh generator
g = worker()
try:
    g.send(1)
except TypeError as e:
    print("TypeError", e)
print(g.send(None), log[-1])
g.close()

# throw forms: class, instance, (class, instance), (class, non-exception)
def catcher():
    while True:
        try:
            yield "ready"
        except Exception as e:
            yield (type(e).__name__, e.args)


g = catcher()
next(g)
print(g.throw(ValueError))
next(g)
print(g.throw(ValueError("x")))
next(g)
print(g.throw(ValueError, ValueError(3)))
# a non-exception object thrown: the caller's TypeError, the generator is untouched
g = catcher()
next(g)
print(g.throw(TypeError("t")))
next(g)
for bad in (42, "text", int):
    try:
        g.throw(bad)
    except TypeError:
        print("TypeError for", type(bad).__name__)
print(next(g), next(g))

# throw into a fresh generator: raised before the body runs
ran = []


def fresh():
    ran.append(1)
    yield 1


g = fresh()
try:
    g.throw(KeyError("k"))
except KeyError as e:
    print("KeyError", e, ran)
print(list(g))

# throw that is not caught finishes the generator, and finally runs first
def guarded():
    try:
        yield 1
        yield 2
    finally:
        print("guarded finally")


g = guarded()
next(g)
try:
    g.throw(IndexError("i"))
except IndexError as e:
    print("escaped", e)
print(list(g))

# close on a fresh generator: body never runs
g = fresh()
ran.clear()
print(g.close(), ran, list(g))

# close when the generator catches GeneratorExit and returns
def returns_on_close():
    try:
        yield 1
    except GeneratorExit:
        print("got GeneratorExit")
        return "ignored"


g = returns_on_close()
next(g)
print(g.close())

# close when the generator yields again: RuntimeError
def stubborn():
    try:
        yield 1
    except GeneratorExit:
        yield 2


g = stubborn()
next(g)
try:
    g.close()
except RuntimeError as e:
    print("RuntimeError", e)

# yield inside finally while closing: RuntimeError
def yield_in_finally():
    try:
        yield 1
    finally:
        yield "from finally"


g = yield_in_finally()
next(g)
try:
    g.close()
except RuntimeError:
    print("RuntimeError from finally yield")

# another exception during close propagates
def raises_on_close():
    try:
        yield 1
    finally:
        raise OSError("in finally")


g = raises_on_close()
next(g)
try:
    g.close()
except OSError as e:
    print("OSError", e, type(e.__context__).__name__)

# a GeneratorExit subclass raised during close counts as closed
class MyExit(GeneratorExit):
    pass


def raises_subclass():
    try:
        yield
    except GeneratorExit:
        raise MyExit


g = raises_subclass()
next(g)
print(g.close())

# each close gives the generator its own GeneratorExit
kept = []


def keeper():
    try:
        yield
    except GeneratorExit as e:
        kept.append(e)


for _ in range(2):
    g = keeper()
    next(g)
    g.close()
print(len(kept), kept[0] is kept[1], [type(e).__name__ for e in kept])

# GeneratorExit is not an Exception: "except Exception" does not catch it
def broad():
    try:
        yield 1
    except Exception:
        print("wrongly caught")
        yield 2
    finally:
        print("broad finally")


g = broad()
next(g)
print(g.close())

# send results and the order of evaluation around yield
def order():
    x = yield "a"
    print("got", x)
    y = (yield "b") + (yield "c")
    print("sum", y)
    return x, y


g = order()
print(next(g), g.send(1), g.send(2))
try:
    g.send(3)
except StopIteration as e:
    print("return", e.value)

# the traceback argument of throw is accepted and the value is what is thrown
g = catcher()
next(g)
print(g.throw(ValueError, ValueError(5), None))
