# The built-in functions the interpreter provides.
print(len([1, 2]), len("hello"), len(()), len({1: 2, 3: 4}), len(range(3, 10, 2)))
print(abs(-3), abs(2.5), min(4, 2, 8), max("b", "a"), min([3, 1], key=lambda x: -x), max([], default=7))
print(sum([1, 2, 3]), sum(range(101)), sum([], 10), sorted([3, 1, 2]), sorted("cab"), sorted([1, 3, 2], reverse=True))
print(sorted([(2, "b"), (1, "z"), (2, "a")]), sorted(["bb", "a", "ccc"], key=len))
print(repr("a'b"), repr(3), str(3), str("x"), repr(None), str([1, "a"]))
print(chr(65), chr(233), ord("A"), ord("é"), chr(8364))
it = iter([1, 2])
print(next(it), next(it), next(it, "end"))
try:
    next(it)
except StopIteration:
    print("StopIteration")
print(callable(print), callable(3), callable(lambda: 0))
print(hash(5) == hash(5), hash("a") == hash("a"), id(it) == id(it))
print(list(range(3)), tuple([1, 2]), list("ab"), tuple(), list(), dict(a=1), dict([(1, 2)]))
print(all([1, 2]), all([1, 0]), any([0, 0]), any([0, 3]), all([]), any([]))
print(divmod(7, 2), pow(2, 5), pow(2, 5, 3))
print(isinstance(3, int), isinstance("a", (int, str)), type(3).__name__, type("a") is str)


class O:
    pass


o = O()
setattr(o, "v", 5)
print(getattr(o, "v"), hasattr(o, "v"), hasattr(o, "w"), getattr(o, "w", "dflt"))
delattr(o, "v")
print(hasattr(o, "v"))
try:
    getattr(o, "w")
except AttributeError:
    print("AttributeError")
print("a", "b", sep="-", end="!\n")
print("x", 1, None, sep="")
print()
print(end="")
print("multi", "args", 3.5, True)
try:
    len(5)
except TypeError:
    print("no len")
try:
    print(foo)
except NameError:
    print("NameError")
try:
    chr(-1)
except ValueError:
    print("chr range")
try:
    min([])
except ValueError:
    print("min empty")
