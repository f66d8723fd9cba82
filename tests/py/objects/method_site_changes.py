# One call site, warmed up, then the classes and instances behind it change: every
# call still finds what the lookup order says.
class A:
    def m(self):
        return "A"


class B(A):
    def m(self):
        return "B"


class C(A):
    pass


def call(o):
    return o.m()


a, b, c = A(), B(), C()
out = []
for i in range(3):
    out.append([call(a), call(b), call(c)])
c.m = lambda: "instance"  # shadows the class's method
out.append([call(a), call(b), call(c)])
del c.m
out.append([call(c)])
A.m = lambda self: "patched A"
out.append([call(a), call(b), call(c)])
B.m = staticmethod(lambda: "static B")
out.append([call(a), call(b), call(c)])
C.m = classmethod(lambda cls: "class " + cls.__name__)
out.append([call(a), call(b), call(c)])
del C.m
del B.m
out.append([call(a), call(b), call(c)])


class D(A):
    def __getattr__(self, name):
        return lambda: "getattr " + name


d = D()
out.append([call(d)])
del A.m
try:
    call(a)
except AttributeError as e:
    out.append(["AttributeError", str(e)])
out.append([call(d)])
for row in out:
    print(row)
