# Single and multiple inheritance: lookup order, overriding, super, isinstance/issubclass.


class A:
    name = "A"

    def who(self):
        return "A.who"

    def hello(self):
        return "hello from " + self.who()


class B(A):
    def who(self):
        return "B.who"


class C:
    name = "C"

    def who(self):
        return "C.who"

    def only_c(self):
        return "only C"

    def hello(self):
        return "C.hello"


class D(B, C):
    pass


d = D()
print(d.who(), d.hello(), d.only_c())
# left to right, the first base with its own bases first: D, B, A, then C
print(D.name, B.name, C.name)
print(isinstance(d, D), isinstance(d, B), isinstance(d, C), isinstance(d, A), isinstance(d, object))
print(isinstance(B(), C), isinstance(C(), A))
print(issubclass(D, A), issubclass(D, (int, C)), issubclass(B, C), issubclass(A, object), issubclass(int, object))
print(isinstance(1, (str, int)), isinstance("s", (int,)), isinstance(True, int))

try:
    isinstance(1, 2)
except TypeError:
    print("TypeError for bad classinfo")
try:
    issubclass(1, int)
except TypeError:
    print("TypeError for non-class")


class Base:
    def __init__(self, v):
        self.v = v
        self.log = "Base"

    def describe(self):
        return "Base(" + str(self.v) + ")"


class Child(Base):
    def __init__(self, v, w):
        super().__init__(v)
        self.w = w
        self.log += "+Child"

    def describe(self):
        return "Child<" + super().describe() + "," + str(self.w) + ">"


class GrandChild(Child):
    def __init__(self):
        super(GrandChild, self).__init__(1, 2)
        self.log += "+GrandChild"

    def describe(self):
        return "GC:" + super().describe()


g = GrandChild()
print(g.log, g.describe(), g.v, g.w)


# super in multiple inheritance chains follows the bases of the class named
class Left:
    def f(self):
        return "Left"


class Right:
    def f(self):
        return "Right"

    def g(self):
        return "Right.g"


class Both(Left, Right):
    def f(self):
        return "Both>" + super().f()

    def g(self):
        return "Both>" + super().g()


print(Both().f(), Both().g())


class NoInit(Base):
    pass


n = NoInit(9)
print(n.v, n.describe())


class Override(Base):
    def __init__(self):
        pass


o = Override()
print(hasattr(o, "v"), hasattr(o, "describe"))


# object's __init__ through super
class Plain:
    def __init__(self):
        super().__init__()
        self.ok = True


print(Plain().ok)


# attributes set on a base class are seen by subclasses and instances
A.added = "added later"
print(d.added, D.added)


class Shadow(A):
    who = "not a method"


print(Shadow().who, Shadow.name)
