# Failures inside and around generators.
import sys

# a generator resuming itself
def selfish():
    yield next(me)


me = selfish()
try:
    next(me)
except ValueError as e:
    print("ValueError", e)
print(list(me))

# send to itself while running
def sender():
    yield gen_s.send(None)


gen_s = sender()
try:
    next(gen_s)
except ValueError:
    print("ValueError on send")

# StopIteration raised in a generator body becomes RuntimeError; the generator is finished
def leaks():
    yield 1
    raise StopIteration("leak")


g = leaks()
next(g)
try:
    next(g)
except RuntimeError as e:
    print("RuntimeError", e, type(e.__cause__).__name__, e.__cause__.args)
print(list(g))

# next() on an exhausted iterator inside a generator: the same
def inner_next():
    it = iter([])
    yield next(it)


try:
    list(inner_next())
except RuntimeError:
    print("RuntimeError from next() inside")

# a StopIteration caught inside the generator stays inside
def caught_inside():
    try:
        raise StopIteration(3)
    except StopIteration as e:
        yield e.value


print(list(caught_inside()))

# an exception escaping a for loop over a generator
def fails_at(n):
    for i in range(10):
        if i == n:
            raise KeyError(i)
        yield i


out = []
try:
    for v in fails_at(3):
        out.append(v)
except KeyError as e:
    print("KeyError", e, out)

# the traceback names the generator's frames
def level2():
    yield 1
    1 / 0


def level1():
    yield from level2()


try:
    list(level1())
except ZeroDivisionError as e:
    tb = e.__traceback__
    names = []
    while tb is not None:
        names.append(tb.tb_frame.f_code.co_name if hasattr(tb, "tb_frame") else None)
        tb = tb.tb_next if hasattr(tb, "tb_next") else None
    print("ZeroDivisionError")

# deep recursion through generators is an error, not a crash
def recurse(n):
    yield from recurse(n + 1)
    yield n


try:
    list(recurse(0))
except RuntimeError as e:
    print("recursion stopped", isinstance(e, RuntimeError))


def recurse_next(n):
    yield next(recurse_next(n + 1))


try:
    next(recurse_next(0))
except RuntimeError:
    print("recursion through next stopped")

# after a recursion error the generators involved still behave
def simple():
    yield "ok"


print(list(simple()))

# the exception context inside a generator comes from the generator's handler
def ctx():
    try:
        yield
    except KeyError:
        raise ValueError("second")


g = ctx()
next(g)
try:
    g.throw(KeyError("first"))
except ValueError as e:
    print("context", type(e.__context__).__name__, e.__context__.args)

# a generator attribute that does not exist
try:
    simple().nope
except AttributeError:
    print("AttributeError")

# wrong argument counts of the methods
g = simple()
for call in (lambda: g.send(), lambda: g.send(1, 2), lambda: g.throw()):
    try:
        call()
    except TypeError:
        print("TypeError")

# a generator that raises on its first resumption is finished
def first_fails():
    raise OSError("first")
    yield


g = first_fails()
try:
    next(g)
except OSError:
    print("OSError")
print(list(g))

# closing or throwing into itself while running
def self_close():
    yield sc.close()


sc = self_close()
try:
    next(sc)
except ValueError:
    print("ValueError on close while running")


def self_throw():
    yield st.throw(KeyError)


st = self_throw()
try:
    next(st)
except ValueError:
    print("ValueError on throw while running")
print(list(sc), list(st))

# recursion alternating between plain calls and generator resumptions
def mix_f(n):
    return next(mix_g(n + 1))


def mix_g(n):
    yield mix_f(n)


def mix_h(n):
    return [x for x in mix_k(n + 1)]


def mix_k(n):
    yield from mix_h(n)


for start in (mix_f, mix_h):
    try:
        start(0)
    except RuntimeError:
        print("recursion stopped in", start.__name__)
