# Subclasses of native sequences: in-place operators keep the instance, and a native
# base's __new__ reached through super() builds the value.
class L(list):
    tag = "L"
class T(tuple):
    def __new__(cls, a, b):
        return super().__new__(cls, (a, b))
    def total(self):
        return sum(self)
class S(str):
    def __new__(cls, v):
        return super().__new__(cls, v * 2)
class I(int):
    def __new__(cls, v):
        return super().__new__(cls, v + 1)
class B(bytes):
    def __new__(cls, n):
        return super().__new__(cls, n)
class BA(bytearray):
    pass

l = L([1])
alias = l
l += [2, 3]
print(type(l).__name__, l, l is alias, l.tag)
l *= 2
print(type(l).__name__, l, l is alias)
l = l + [9]  # a plain + gives a plain list
print(type(l).__name__, l)

t = T(1, 2)
print(type(t).__name__, t, len(t), t[1], t.total(), t == (1, 2), isinstance(t, tuple))
t2 = t
t += (3,)  # tuples are immutable: a new plain tuple
print(type(t).__name__, t, t2)
s = S("ab")
print(type(s).__name__, s, len(s), s.upper())
i = I(41)
print(type(i).__name__, i, i + 1, i * 2)
b = B(3)
print(type(b).__name__, b, len(b))
ba = BA(b"xy")
keep = ba
ba += b"z"
print(type(ba).__name__, bytes(ba), ba is keep)
