# Containers that hold themselves print "..." for the inner occurrence, as CPython does.
a = [1]
a.append(a)
print(a, repr(a), str(a))
d = {"k": 1}
d["self"] = d
print(d)
x = [1]
t = (x, 2)
x.append(t)
print(t, x)
# both lists and dicts in one cycle, and a shared (not cyclic) part printed twice
l = [0]
m = {"l": l}
l.append(m)
shared = [7]
print([l, m, shared, shared])
# nested deeper than one level, then a second print of the same object works again
deep = []
cur = deep
for i in range(5):
    nxt = [i]
    cur.append(nxt)
    cur = nxt
cur.append(deep)
print(deep)
print(deep)
# after an exception while printing, the cycle marker is not left behind
class Bad:
    def __repr__(self):
        raise RuntimeError("no repr")
b = [Bad()]
b.append(b)
try:
    print(b)
except RuntimeError as e:
    print("raised", e)
b.pop(0)
print(b)
print(f"{a!r:>20}")
print("%s" % (a,))
print(repr(d) == str(d))
