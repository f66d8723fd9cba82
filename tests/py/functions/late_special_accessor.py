# A property added to a class that already has subclasses (and had no properties).
class Base:
    pass


class Derived(Base):
    pass


try:
    Base.p = property(lambda self: 1)
    print("added")
except AttributeError:
    print("AttributeError")


class Fresh:
    pass


Fresh.p = property(lambda self: "works")
print(Fresh().p)
