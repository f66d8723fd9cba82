# slice, range and memoryview cannot be derived from; slices are unhashable but
# compare by value.
def show(f):
    try:
        print(repr(f()))
    except Exception as e:
        print(type(e).__name__, e)

for base in (slice, range, memoryview, type(None)):
    def make():
        class X(base):
            pass
        return "made"
    show(make)
# acceptable bases still are
for base in (int, str, bytes, list, tuple, bytearray, Exception, object):
    class Y(base):
        pass
    print(base.__name__, issubclass(Y, base))

s = slice(1, 2)
show(lambda: hash(s))
show(lambda: {s: 1})
show(lambda: s in {1: 2})
show(lambda: s == slice(1, 2))
show(lambda: s == slice(1, 3))
show(lambda: s != slice(1, 2, None))
show(lambda: bool(slice(None)))
show(lambda: (s.start, s.stop, s.step))
show(lambda: [0, 1, 2, 3][s])
