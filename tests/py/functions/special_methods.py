# Special methods: operators, reflected operators, comparisons, containers, iteration,
# truth, len, hash, str/repr, __getattr__.


class V:
    def __init__(self, x, y):
        self.x = x
        self.y = y

    def __add__(self, o):
        if isinstance(o, V):
            return V(self.x + o.x, self.y + o.y)
        return NotImplemented

    def __radd__(self, o):
        return V(self.x + o, self.y + o)

    def __sub__(self, o):
        return V(self.x - o.x, self.y - o.y)

    def __mul__(self, k):
        return V(self.x * k, self.y * k)

    def __rmul__(self, k):
        return V(self.x * k * 100, self.y * k * 100)

    def __neg__(self):
        return V(-self.x, -self.y)

    def __eq__(self, o):
        return isinstance(o, V) and self.x == o.x and self.y == o.y

    def __lt__(self, o):
        return (self.x, self.y) < (o.x, o.y)

    def __repr__(self):
        return "V(" + repr(self.x) + ", " + repr(self.y) + ")"


a = V(1, 2)
b = V(3, 4)
print(a + b, b - a, a * 3, 3 * a, -a, 10 + a)
print(a == V(1, 2), a != V(1, 2), a == b, a != b, a < b, b > a)
print(repr(a), str(a))
try:
    a + "x"
except TypeError:
    print("TypeError for unsupported operand")
s = a
s += b
print(s, a)

try:
    hash(a)
except TypeError:
    print("unhashable: defines __eq__ without __hash__")


class Plain:
    pass


p = Plain()
print(hash(p) == hash(p), p == p, p != Plain())


class Hashed:
    def __init__(self, v):
        self.v = v

    def __hash__(self):
        return self.v

    def __eq__(self, o):
        return self.v == o.v


d = {Hashed(1): "one", Hashed(2): "two"}
print(d[Hashed(1)], d[Hashed(2)], hash(Hashed(7)))


class Seq:
    def __init__(self, n):
        self.n = n
        self.store = {}

    def __len__(self):
        return self.n

    def __getitem__(self, i):
        if i >= self.n:
            raise IndexError
        if i in self.store:
            return self.store[i]
        return i * i

    def __setitem__(self, i, v):
        self.store[i] = v

    def __delitem__(self, i):
        del self.store[i]

    def __contains__(self, v):
        return v == "magic"


q = Seq(4)
print(len(q), q[2], bool(q), bool(Seq(0)))
q[2] = "set"
print(q[2])
del q[2]
print(q[2])
print("magic" in q, "other" in q, "other" not in q)
out = ()
for item in q:
    out += (item,)
print(out)


class Countdown:
    def __init__(self, n):
        self.n = n

    def __iter__(self):
        return self

    def __next__(self):
        if self.n == 0:
            raise StopIteration
        self.n -= 1
        return self.n


out = ()
for v in Countdown(3):
    out += (v,)
print(out)
print(tuple(Countdown(4)))


class Truth:
    def __init__(self, b):
        self.b = b

    def __bool__(self):
        return self.b


print(bool(Truth(True)), bool(Truth(False)), "yes" if Truth(False) else "no", not Truth(True))


class Dyn:
    real = "real"

    def __getattr__(self, name):
        return "dyn:" + name


dy = Dyn()
print(dy.real, dy.anything, getattr(dy, "other"), hasattr(dy, "x"))


class Str:
    def __str__(self):
        return "str form"


class Both:
    def __str__(self):
        return "str!"

    def __repr__(self):
        return "repr!"


print(Str(), str(Str()), Both(), repr(Both()), str(Both()))
print((Both(),))


class IntLike:
    def __int__(self):
        return 42

    def __abs__(self):
        return "abs"

    def __pos__(self):
        return "pos"

    def __invert__(self):
        return "inv"


il = IntLike()
print(int(il), abs(il), +il, ~il)


class Cmp:
    def __init__(self, v):
        self.v = v

    def __le__(self, o):
        return self.v <= o.v

    def __ge__(self, o):
        return self.v >= o.v


print(Cmp(1) <= Cmp(2), Cmp(1) >= Cmp(2), Cmp(2) >= Cmp(2))
