# Instances of one class given their members in different orders, with deletions in
# between, then read back: every store lands where a later lookup finds it.
class R:
    def __init__(self, order, drop):
        for name in order:
            setattr(self, name, name.upper())
        for name in drop:
            delattr(self, name)

    def fill(self):
        self.a = 1
        self.b = 2
        self.c = 3
        self.d = 4
        self.e = 5


orders = ["abcde", "edcba", "cab", "e", "", "badce"]
drops = ["", "b", "a", "e", "", "cd"]
rs = []
for k in range(24):
    r = R(orders[k % 6], drops[k % 6] if k % 12 < 6 else "")
    r.fill()
    r.fill()  # second time: all existing
    rs.append(r)
    del r.c
    r.fill()
    if k % 5 == 0:
        del r.a
        del r.e
        r.fill()
for r in rs:
    print(r.a, r.b, r.c, r.d, r.e, sorted(r.__dict__))


class Many:
    def __init__(self, n):
        for i in range(n):
            setattr(self, "m%d" % i, i)
        self.last = n


for n in (0, 1, 3, 12, 13, 30, 3):
    m = Many(n)
    m.extra = -1
    print(n, m.last, m.extra, len(m.__dict__), [getattr(m, "m%d" % i) for i in range(n)] == list(range(n)))


# Members that some instances lack: the slots a key took in one instance's table may
# be empty in the next one's, where the key must go to an earlier slot. Small tables
# and larger (hashed) ones; deleting each member finds it where it was put.
class Sparse:
    def __init__(self, mask):
        if mask & 1:
            self.a = 1
        if mask & 2:
            self.b = 2
        if mask & 4:
            self.c = 3
        if mask & 8:
            self.d = 4
        if mask & 16:
            self.e = 5
        if mask & 32:
            self.f = 6
        if mask & 64:
            self.g = 7
        if mask & 128:
            self.h = 8
        if mask & 256:
            self.i = 9
        if mask & 512:
            self.j = 10
        if mask & 1024:
            self.k = 11
        if mask & 2048:
            self.l = 12
        if mask & 4096:
            self.m = 13
        if mask & 8192:
            self.n = 14
        if mask & 16384:
            self.o = 15
        if mask & 32768:
            self.p = 16
        self.z = mask


def check(names, masks):
    bad = 0
    for mask in masks:
        s = Sparse(mask)
        got = [getattr(s, n, 0) for n in names]
        want = [i + 1 if mask & (1 << i) else 0 for i in range(len(names))]
        if got != want or s.z != mask:
            bad += 1
        for n in names:
            if hasattr(s, n):
                delattr(s, n)
        if len(s.__dict__) != 1:
            bad += 1
    return bad


seed = 7
masks = []
for i in range(600):
    seed = (seed * 1103515245 + 12345) % 2147483648
    masks.append((seed >> 8) & 0xffff if i % 3 else (seed >> 8) & 0x7f)
print("sparse mismatches", check("abcdefghijklmnop", masks))
