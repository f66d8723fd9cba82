# Scoping corner cases: names the class body binds itself, cells shared by several
# closures, comprehensions inside classes and nested functions.
class A:
    __class__ = 1
    x = __class__

    def f(self):
        return __class__


class B:
    items = [1, 2, 3]
    doubled = [i * 2 for i in items]

    def m(self):
        return super().m(), [super().m() for _ in range(1)]


def shared():
    a = b = 0

    def get():
        return a, b

    def put(x):
        nonlocal a, b
        a, b = b, x
    return get, put


def walrus(r):
    total = [y := v for v in r]
    return y, total


def deep(n):
    def l1():
        def l2():
            def l3():
                return n
            return l3
        return l2
    return l1


def defaults(a, b=[x for x in range(3)], *, c=lambda q=1: q):
    return a, b, c


def gen():
    x = yield
    while x:
        x = yield x
    return (yield from gen())
