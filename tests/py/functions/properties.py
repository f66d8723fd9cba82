# Properties, staticmethod, classmethod, descriptors, __new__, native bases.


class Temp:
    def __init__(self):
        self._c = 0

    @property
    def celsius(self):
        return self._c

    @celsius.setter
    def celsius(self, v):
        if v < -273:
            raise ValueError("too cold")
        self._c = v

    @celsius.deleter
    def celsius(self):
        self._c = None

    @property
    def read_only(self):
        return "ro"


t = Temp()
t.celsius = 25
print(t.celsius)
try:
    t.celsius = -300
except ValueError as e:
    print("ValueError", e)
print(t.celsius)
del t.celsius
print(t.celsius)
try:
    t.read_only = 1
except AttributeError:
    print("AttributeError for read-only property")


class Sub(Temp):
    pass


s = Sub()
s.celsius = 5
print(s.celsius, s._c)


def get_x(self):
    return self._x * 2


def set_x(self, v):
    self._x = v


class Old:
    x = property(get_x, set_x)


o = Old()
o.x = 4
print(o.x, o._x)


class Tools:
    factor = 3

    @staticmethod
    def add(a, b):
        return a + b

    @classmethod
    def make(cls, v):
        r = cls()
        r.v = v * cls.factor
        return r

    @classmethod
    def name(cls):
        return cls.__name__


class MoreTools(Tools):
    factor = 10


print(Tools.add(1, 2), Tools().add(3, 4))
print(Tools.make(2).v, MoreTools.make(2).v, type(MoreTools.make(1)) is MoreTools)
print(Tools.name(), MoreTools.name(), MoreTools().name())


class Descriptor:
    def __get__(self, obj, objtype):
        return "got from " + type(obj).__name__

    def __set__(self, obj, value):
        obj.stored = value * 2


class UsesDescriptor:
    d = Descriptor()


u = UsesDescriptor()
print(u.d)
u.d = 21
print(u.stored)


class Singleton:
    instance = None

    def __new__(cls):
        if cls.instance is None:
            cls.instance = super().__new__(cls)
            cls.instance.count = 0
        return cls.instance

    def __init__(self):
        self.count += 1


s1 = Singleton()
s2 = Singleton()
print(s1 is s2, s1.count)


class NotMine:
    def __new__(cls, v):
        return v * 2

    def __init__(self, v):
        print("never called")


print(NotMine(21))


class MyError(Exception):
    pass


class ErrorWithInit(ValueError):
    def __init__(self, code):
        super().__init__("code", code)
        self.code = code


try:
    raise MyError("boom")
except Exception as e:
    print(type(e).__name__, str(e), isinstance(e, MyError), isinstance(e, Exception))

try:
    raise ErrorWithInit(7)
except ValueError as e:
    print(type(e).__name__, str(e), e.code)

try:
    raise MyError
except MyError as e:
    print("caught class", str(e) == "")
