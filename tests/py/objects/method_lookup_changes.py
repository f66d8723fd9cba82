# Method lookups must see every change to a class, its bases and new classes, even
# after the same lookup has run many times.
class Base:
    def who(self):
        return "base"

    def other(self):
        return "other"


class Child(Base):
    pass


c = Child()
seen = []
for i in range(3):
    seen.append(c.who())
Base.who = lambda self: "patched"
seen.append(c.who())
Child.who = lambda self: "child"
seen.append(c.who())
del Child.who
seen.append(c.who())
print(seen)

# an instance member shadows the class's method
c.other = lambda: "instance"
print(c.other())
del c.other
print(c.other())

# a class made by type() keeps its own copy of the namespace
ns = {"f": lambda self: 1}
T = type("T", (), ns)
t = T()
r = [t.f(), t.f()]
ns["f"] = lambda self: 2
r.append(t.f())
print(r, "f" in T.__dict__)


# classmethod and property found through the cache bind per call
class K:
    n = 0

    @classmethod
    def make(cls):
        return cls.__name__

    @property
    def double(self):
        return self.n * 2


class L(K):
    pass


out = []
for obj in (K(), L(), K(), L()):
    out.append(obj.make())
    obj.n = len(out)
    out.append(obj.double)
print(out)


# many classes with the same method name: each gets its own answer
def make_class(i):
    class C:
        def val(self):
            return i
    return C


objs = [make_class(i)() for i in range(300)]
total = 0
for o in objs + objs:
    total += o.val()
print(total)
