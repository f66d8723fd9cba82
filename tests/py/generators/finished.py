# A finished generator stays finished: next, send and throw all report exhaustion.
def gen():
    yield 1
    return 2


g = gen()
print(next(g))
try:
    next(g)
except StopIteration as e:
    print("first stop", e.value)
for name, m in [("next", lambda: next(g)), ("send", lambda: g.send(5)),
                ("throw class", lambda: g.throw(KeyError)),
                ("throw instance", lambda: g.throw(ValueError("v")))]:
    try:
        m()
        print(name, "returned")
    except StopIteration as e:
        print(name, "StopIteration", e.args)
    except Exception as e:
        print(name, type(e).__name__)
print(g.close(), list(g))

# a generator that died by an exception is finished too
def dies():
    yield 1
    raise KeyError("k")


g = dies()
next(g)
try:
    next(g)
except KeyError:
    print("died")
try:
    g.throw(OSError)
except StopIteration:
    print("throw after death: StopIteration")
