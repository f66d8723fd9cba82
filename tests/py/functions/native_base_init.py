# Subclasses of built-in types with an __init__ of their own: a mutable container whose
# __init__ is not chained starts empty (the arguments were the class's), an immutable
# value is still made from the arguments, and a chained __init__ fills the container.
class D(dict):
    def __init__(self, n):
        self.n = n


class L(list):
    def __init__(self, items, tag):
        self.tag = tag


class Chained(list):
    def __init__(self, items):
        super().__init__(items)
        self.extra = 1


class S(set):
    def __init__(self, *a, **k):
        pass


class B(bytearray):
    def __init__(self, n, fill):
        self.fill = fill


class Plain(list):
    pass


class I(int):
    def __init__(self, v):
        self.v = v


class T(str):
    def __init__(self, v):
        pass


class Tu(tuple):
    def __init__(self, items):
        self.n = len(items)


d = D(5)
d["a"] = 1
print(d.n, len(d), d["a"], sorted(d))
l = L([1, 2], "x")
l.append(3)
print(l.tag, l, len(l))
c = Chained([4, 5])
print(c, c.extra, len(S(1, 2, x=3)), B(3, 0xFF).fill, len(B(3, 0)), Plain([7, 8]))
print(I(6) + 1, I(6).v, T("ab") + "c", Tu((1, 2)), Tu((1, 2)).n)
for bad in (lambda: I(1, 2), lambda: Plain(1, 2)):
    try:
        bad()
    except TypeError:
        print("TypeError")
