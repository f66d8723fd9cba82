# An instance's __dict__ read before and after its members outgrow their first table,
# and instances whose member table sits inside the instance.
class A:
    pass


a = A()
a.x = 1
d = a.__dict__
for i in range(100):
    setattr(a, "k%d" % i, i)
junk = [[i] * 3 for i in range(2000)]  # reuse whatever the growth let go
print(d["x"], len(a.__dict__), a.__dict__["k99"], sorted(a.__dict__)[:3])


class P:
    def __init__(self, x, y):
        self.x = x
        self.y = y


ps = [P(i, -i) for i in range(50)]
ps[3].z = 9  # a third member: the table inside the instance is full and moves out
ps[3].w = 10
del ps[4].x
print(ps[3].x, ps[3].y, ps[3].z, ps[3].w, [(k, ps[3].__dict__[k]) for k in sorted(ps[3].__dict__)])
print(hasattr(ps[4], "x"), ps[4].y, ps[4].__dict__)
q = P(1, 2)  # learned: four members now
print(sorted(q.__dict__), sum([p.x + p.y for p in ps if hasattr(p, "x")]))
