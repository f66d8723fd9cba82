# Annotated assignments store into single targets only; the annotation is not a target.
class Box:
    pass


b = Box()
d = {}
a: int = 1
(p): int = 2
((q)): str = "three"
b.attr: int = 4
d["k"]: list = [5, 6]
print(a, p, q, b.attr, d)

# Without a value an attribute or item target is declared, not stored.
b.later: int
d["later"]: int
print(hasattr(b, "later"), "later" in d)


def f(v):
    x: int = v
    (y): int = v * 2
    z: int
    z = x + y
    return x, y, z


print(f(7))

# The value is still a whole object, never unpacked into the annotated name.
pair: tuple = 8, 9
print(pair)
