# Class creation details: __set_name__, the __class__ cell, type() with bases, class
# attributes of classes, decorators, __getattr__ limits, reflected operators.


class Named:
    def __set_name__(self, owner, name):
        self.owner = owner.__name__
        self.name = name


class Owner:
    first = Named()
    second = Named()


print(Owner.first.name, Owner.first.owner, Owner.second.name)


class UsesClassCell:
    def which(self):
        return __class__.__name__

    def same(self):
        return __class__ is UsesClassCell


class SubOfCell(UsesClassCell):
    pass


print(SubOfCell().which(), SubOfCell().same())


class Base:
    def hi(self):
        return "hi from Base"


Dyn = type("Dyn", (Base,), {"x": 1})
print(Dyn.__name__, Dyn().hi(), Dyn.x, issubclass(Dyn, Base), Dyn.__bases__ == (Base,))
print(Base.__bases__ == (object,), object.__bases__, len(Owner.__dict__) > 0, "first" in Owner.__dict__)

for bad in ((1,), "notatuple"):
    try:
        type("Bad", bad, {})
    except TypeError:
        print("TypeError for bases", type(bad).__name__)
try:
    type("Bad", (), 5)
except TypeError:
    print("TypeError for dict")
print(type(5) is int, type("s") is str, type(None).__name__)


def decorate(cls):
    cls.decorated = True
    return cls


@decorate
class Decorated:
    pass


print(Decorated.decorated)


class GetattrLimits:
    def __getattr__(self, name):
        return "fallback-" + name


g = GetattrLimits()
print(g.anything, g.x)


class Money:
    def __init__(self, c):
        self.c = c

    def __add__(self, o):
        if isinstance(o, int):
            return Money(self.c + o)
        return NotImplemented

    def __radd__(self, o):
        return Money(self.c + o * 1000)


class Other:
    def __add__(self, o):
        return NotImplemented


print((Money(1) + 2).c, (3 + Money(1)).c)
try:
    Money(1) + Other()
except TypeError:
    print("TypeError when both sides decline")


class Instances:
    shared = ()

    def __init__(self, v):
        self.own = v


a = Instances(1)
b = Instances(2)
a.extra = "a only"
print(a.own, b.own, hasattr(b, "extra"), len(a.__dict__), len(b.__dict__))


class StaticViaInstance:
    @staticmethod
    def s(x):
        return x * 2

    @classmethod
    def c(cls):
        return cls.__name__


svi = StaticViaInstance()
print(svi.s(4), StaticViaInstance.s(5), StaticViaInstance.c())


class EqSub(Base):
    def __eq__(self, other):
        return True

    __hash__ = None if False else (lambda self: 5)


print(hash(EqSub()), EqSub() == 1)


class CallableClassAttr:
    def __call__(self):
        return "called"


holder = CallableClassAttr()
print(holder(), callable(holder), callable(CallableClassAttr), callable(1))


class WithNewArgs:
    def __new__(cls, *args, **kw):
        inst = super().__new__(cls)
        inst.seen = len(args) + len(kw)
        return inst

    def __init__(self, *args, **kw):
        self.init_seen = len(args)


w = WithNewArgs(1, 2, k=3)
print(w.seen, w.init_seen)


class Repr:
    def __repr__(self):
        return "<Repr>"


print(Repr(), (Repr(), Repr()), str(Repr()))
