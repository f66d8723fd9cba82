# Closures: cells shared between functions, nonlocal, late binding, deep nesting.


def counter():
    n = 0

    def inc():
        nonlocal n
        n += 1
        return n

    def get():
        return n

    return inc, get


inc, get = counter()
inc()
inc()
print(get(), inc(), get())
inc2, get2 = counter()
print(inc2(), get())


def late():
    fs = ()
    for i in range(3):
        fs += (lambda: i,)
    return fs


r = ()
for f in late():
    r += (f(),)
print(r)


def early():
    fs = ()
    for i in range(3):
        fs += ((lambda j=i: j),)
    return fs


r = ()
for f in early():
    r += (f(),)
print(r)


def outer(a):
    def middle(b):
        def inner(c):
            return a + b + c
        return inner
    return middle


print(outer(1)(10)(100))


def param_cell(x, y=5, *rest):
    def show():
        return (x, y, rest)
    x += 1
    return show


print(param_cell(1)(), param_cell(1, 2, 3, 4)())


def rebinding():
    v = "first"

    def read():
        return v

    v = "second"
    return read()


print(rebinding())


def unbound():
    def read():
        return w
    try:
        read()
    except NameError:
        print("NameError before assignment")
    w = 1
    return read()


print(unbound())


def many_cells(a, b, c, d):
    def f(e, f_):
        return a + b + c + d + e + f_
    return f


# closure with more captured cells and arguments than a small buffer
print(many_cells(1, 2, 3, 4)(5, 6))


def closure_kwargs(a):
    def f(x, *, y=2, **kw):
        return a + x + y + len(kw)
    return f


print(closure_kwargs(1)(2), closure_kwargs(1)(2, y=10, z=0, w=0))


def make_adders():
    def adder(n):
        return lambda x: x + n
    return adder(1), adder(10)


a1, a10 = make_adders()
print(a1(5), a10(5))


def gen_like_state():
    total = 0

    def add(v):
        nonlocal total
        total += v
        return add

    add(1)(2)(3)
    return total


print(gen_like_state())
print(counter.__name__, inc.__name__)


def three_cells(a, b, c):
    def f(*args, **kw):
        return (a, b, c, args, len(kw))
    return f


# captured cells plus arguments below, at and above five words
tc = three_cells(1, 2, 3)
print(tc(), tc(4, 5), tc(4, 5, 6), tc(4, k=1), tc(4, 5, 6, 7, k=1, m=2))
