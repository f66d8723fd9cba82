# Exception context across generator boundaries, GeneratorExit through a delegation, with
# blocks and for loops around a suspension.
def g():
    raise ValueError("in gen")
    yield
try:
    raise KeyError("outer")
except KeyError:
    try:
        next(g())
    except ValueError as e:
        print("ctx", type(e.__context__).__name__)
def h():
    try:
        raise IndexError("held")
    except IndexError:
        yield 1
x = h()
next(x)
try:
    raise TypeError("caller")
except TypeError as e:
    print("caller ctx", e.__context__)
def me():
    yield from it
it = me()
try:
    next(it)
except ValueError as e:
    print("VE")
# throw GeneratorExit class explicitly through yield from
def inner():
    try:
        yield 1
    finally:
        print("inner finally")
def outer():
    try:
        yield from inner()
    except GeneratorExit:
        print("outer got GE")
        raise
o = outer(); next(o)
try:
    o.throw(GeneratorExit)
except GeneratorExit:
    print("GE out")
# exception in __exit__ of with while closing
class C:
    def __enter__(self): return self
    def __exit__(self, *a):
        print("exit", a[0].__name__)
def w():
    with C():
        yield 1
z = w(); next(z); print(z.close())
# send into generator suspended in a for loop over another generator
def src():
    yield 1; yield 2
def fl():
    for v in src():
        r = yield v
        print("r", r)
f = fl(); print(next(f)); print(f.send("a")); 
try: f.send("b")
except StopIteration: print("done")
