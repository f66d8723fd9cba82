# args, str() and print() of exceptions with zero, one and more arguments, and the
# repr forms that agree with CPython (no arguments, several).
cases = [
    ValueError(), ValueError("x"), ValueError(1, 2), ValueError("a", "b", "c"),
    ValueError(None), ValueError(()), ValueError(("t",)), ValueError([1, 2]),
    TypeError(""), Exception(3), BaseException("top"), RuntimeError(1.5),
]
for e in cases:
    print(type(e).__name__, e.args, "[" + str(e) + "]", len(e.args))
    print(e)

for e in (ValueError(), ValueError(1, 2), KeyError(), KeyError("a", "b"), OSError()):
    print(repr(e))

# KeyError shows a single key as written in code; other lookups do not
for e in (KeyError("a"), KeyError(""), KeyError(1), KeyError(None), KeyError(("t", 1)),
          KeyError("a", "b"), KeyError(), IndexError("a"), LookupError("a")):
    print(type(e).__name__, "[" + str(e) + "]")

try:
    {}["missing"]
except KeyError as e:
    print("lookup", e.args, "[" + str(e) + "]")

# keywords are refused
try:
    ValueError(x=1)
except TypeError:
    print("keywords refused")

# StopIteration carries its value, SystemExit its code
print(StopIteration().value, StopIteration(5).value, StopIteration(5, 6).value)
print(SystemExit().code, SystemExit(3).code, SystemExit("bye").code)

# args is a tuple and the exception keeps the objects themselves
items = [1]
e = ValueError(items)
print(e.args[0] is items, type(e.args).__name__)
