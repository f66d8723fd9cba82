# help() and dir() as the board gives them.
# help("modules")'s layout is checked where the module list can be chosen (unit tests).
help()
print("---")


class Point:
    kind = "point"
    dims = 2


help(Point)
print("---")

# dir() with no argument: the main program's names in table order.
first = 1
names = dir()
print("first" in names, "names" not in names, "Point" in names)

# dir(o): every interned name o answers to; unsorted, so compare as sets.
class Point2(Point):
    def norm(self):
        return 0


p = Point2()
p.x = 1
print(sorted([n for n in dir(p) if not n.startswith("__")]))
print("norm" in dir(Point2), "x" in dir(Point2), "kind" in dir(Point2))


class Custom:
    def __dir__(self):
        return ["only", "these"]


print(dir(Custom()))


class Failing:
    @property
    def broken(self):
        raise RuntimeError("not shown")

    ok = 1


print("broken" in dir(Failing()), "ok" in dir(Failing()))
