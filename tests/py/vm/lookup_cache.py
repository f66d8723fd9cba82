# Repeated lookups at one instruction must follow changes: other objects, deleted and
# added members, globals that shadow builtins and go away again, properties.
class A:
    def __init__(self, **kw):
        for k in kw:
            setattr(self, k, kw[k])


objs = [A(x=1), A(y=2, x=3), A(z=0), A(x=4, w=5, v=6)]
for rep in range(3):
    out = []
    for o in objs:
        out.append(getattr(o, "x", None))
        try:
            out.append(o.x)
        except AttributeError:
            out.append("none")
    print(out)
    del objs[1].x
    objs[2].x = rep


def use_len(s):
    return len(s)


print(use_len("abc"))
len = lambda s: 99
print(use_len("abc"))
del len
print(use_len("abc"))


class P:
    def __init__(self):
        self._v = 1

    @property
    def v(self):
        return self._v * 10

    @v.setter
    def v(self, value):
        self._v = value


p = P()
for i in range(3):
    p.v = i + 1
    print(p.v, p._v)

counter = 0
for i in range(5):
    counter = counter + i
    if i == 2:
        globals()["counter"] = 100
print(counter)


class Q:
    pass


qs = [Q() for i in range(4)]
for i in range(4):
    for q in qs:
        q.n = i
        q.n = q.n + 1
print([q.n for q in qs])
