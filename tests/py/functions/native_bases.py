# Classes with a native base: the native part, operators reaching it, and bases whose
# layouts conflict.


class I(int):
    def double(self):
        return self + self


i = I(21)
print(i + 1, i * 2, i.double(), isinstance(i, int), isinstance(i, I), i == 21, -i)


class Labelled(int):
    def __init__(self, v):
        self.label = "n" + str(v)


lab = Labelled(7)
print(lab + 0, lab.label)

for bases in ((int, str), (str, int)):
    try:
        type("P", bases, {})
        print("created")
    except TypeError:
        print("TypeError: layout conflict")


class MyError(Exception):
    pass


class Combined(KeyError, MyError):
    pass


try:
    raise Combined("x")
except MyError as e:
    print("caught", isinstance(e, KeyError), isinstance(e, LookupError), type(e).__name__)
