# The item and membership dunders of built-in containers, and bare objects.
d = {1: 2, "a": "b"}
print(d.__getitem__(1), d.__getitem__("a"), d.__contains__(1), d.__contains__(9))
d.__setitem__(3, 4)
d.__delitem__(1)
print(d.__len__(), 3 in d, 1 in d)
try:
    d.__getitem__(99)
except KeyError as e:
    print("KeyError", e)
l = [5, 6, 7]
print(l.__getitem__(0), l.__getitem__(-1), l.__contains__(6), l.__len__())
l.__setitem__(1, 60)
l.__delitem__(0)
print(l)
try:
    l.__getitem__(10)
except IndexError:
    print("IndexError")
print((1, 2).__getitem__(1), (1, 2).__contains__(3))

o = object()
print(type(o).__name__, object.__init__(o), o == o, o != object())


class A:
    def __init__(self):
        self.made = True


a = object.__new__(A)
print(type(a).__name__, hasattr(a, "made"))
try:
    object.__new__(int)
except TypeError:
    print("TypeError")
print(bool(object()), None == None, id(None) == id(None))
