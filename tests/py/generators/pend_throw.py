# pend_throw: an exception stored now and thrown in at the next resumption.
def gen():
    n = 0
    while True:
        try:
            yield n
        except Exception as e:
            print("caught", type(e).__name__, e.args)
            n += 100
        n += 1


g = gen()
print(next(g))
k = KeyError("first")
print(g.pend_throw(k))
# a second pend_throw before resuming gives back the first
print(g.pend_throw(ValueError("second")) is k)
print(next(g))
print(next(g))

# storing None cancels what was pending
g.pend_throw(OSError("cancelled"))
print(g.pend_throw(None).args)
print(next(g))

# the pended exception wins over a send value and over throw()
g.pend_throw(IndexError("over send"))
print(g.send(7))
g.pend_throw(IndexError("over throw"))
print(g.throw(KeyError("ignored")))

# close() throws the pended exception instead of GeneratorExit
g.pend_throw(ZeroDivisionError("at close"))
try:
    g.close()
except RuntimeError as e:
    print("close: generator yielded again")

# pended into a fresh generator: raised at its first instruction
def fresh():
    print("body ran")
    yield 1


f = fresh()
f.pend_throw(KeyError("fresh"))
try:
    next(f)
except KeyError as e:
    print("fresh raised", e.args)
print(list(f))

# a class is instantiated when thrown
g = gen()
next(g)
g.pend_throw(ValueError)
print(next(g))

# pend_throw on a running generator
def running():
    yield me.pend_throw(KeyError())


me = running()
try:
    next(me)
except ValueError:
    print("ValueError: running")

# on a finished generator: stored, but nothing resumes it
done = fresh()
done.close()
print(done.pend_throw(KeyError()), list(done))
