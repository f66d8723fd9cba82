# Argument binding: defaults, keyword-only, *args, **kwargs and the errors of each.


def show_kw(d):
    # dict order is not comparable; print the keys in a fixed order
    keys = ("a", "b", "c", "d", "e", "x", "y", "z")
    out = ""
    for k in keys:
        if k in d:
            out += k + "=" + repr(d[k]) + " "
    print("kw:", out, len(d))


def f(a, b=2, *c, d, e=5, **g):
    print(a, b, c, d, e)
    show_kw(g)


f(1, d=4)
f(1, 2, 3, 4, d=6)
f(1, d=4, e=7, x=8)
f(a=1, b=3, d=4, z=0)
f(*(1, 2, 3), **{"d": 9, "y": 10})


def g(a, b):
    return a * 10 + b


print(g(1, 2), g(b=1, a=2), g(1, b=3), g(*(4, 5)), g(**{"a": 6, "b": 7}))


def defaults(a, b=[], c=None):
    return (a, b, c)


print(defaults(1))
print(defaults(1, 2))
print(defaults(1, c=3))


def kwonly(*, k, m=4):
    return (k, m)


print(kwonly(k=1), kwonly(m=2, k=3))


def varargs(*args):
    return args


print(varargs(), varargs(1), varargs(1, 2, 3), varargs(*(), *(5, 6)))


def varkw(**kw):
    return len(kw)


print(varkw(), varkw(a=1, b=2))


def errors(fn, *args, **kwargs):
    try:
        fn(*args, **kwargs)
        print("no error")
    except TypeError as e:
        print("TypeError")


errors(g, 1, 2, 3)          # too many positionals
errors(g, 1, a=1)           # multiple values
errors(g, 1)                # missing positional
errors(g)                   # missing both
errors(g, 1, 2, c=3)        # unexpected keyword
errors(kwonly)              # missing keyword-only
errors(kwonly, 1, k=2)      # positional for keyword-only function
errors(kwonly, k=1, n=2)    # unexpected keyword
errors(f, 1)                # missing keyword-only d
errors(f, d=1)              # missing a
errors(varargs, a=1)        # no **kwargs
errors(varkw, 1)            # no *args
errors(defaults, 1, 2, 3, 4)


# Defaults are evaluated once, at definition.
def acc(x, into={}):
    into[x] = True
    return len(into)


print(acc(1), acc(2), acc(2), acc(3, {}))

# Keyword-only defaults read at definition time too.
base = 10


def kd(*, v=base):
    return v


base = 20
print(kd(), kd(v=1))

# Lambdas bind like defs.
lam = lambda a, b=3, *r, k=1, **kw: (a, b, r, k, len(kw))
print(lam(1), lam(1, 2, 3, k=4, q=5))

# Many arguments (past any small fixed buffer).
def many(a, b, c, d, e, f, g, h, i, j, k=11, l=12):
    return a + b + c + d + e + f + g + h + i + j + k + l


print(many(1, 2, 3, 4, 5, 6, 7, 8, 9, 10), many(*range(10), l=0))
