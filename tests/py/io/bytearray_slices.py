# bytearray slice assignment and deletion (growing, shrinking, extended slices, the array
# itself as the source) and what a memoryview allows of the same.
def show(f):
    try:
        print(repr(f()))
    except Exception as e:
        print(type(e).__name__, e)

CASES = [
    (slice(1, 3), b"XYZ"), (slice(1, 3), b""), (slice(0, 0), b"++"), (slice(6, None), b"!"),
    (slice(None), b"new"), (slice(4, 1), b"in"), (slice(-2, None), bytearray(b"ab")),
    (slice(1, 4), [65, 66]), (slice(1, 4), memoryview(b"mv")), (slice(None, None, 2), b"123"),
    (slice(None, None, -2), b"abc"), (slice(None, None, 2), b"12"), (slice(1, 2), "str"),
    (slice(1, 2), 5), (slice(1, 2), [300]), (slice(-2**70, 2**70), b"all"),
    (slice(5, 0, -1), b"54321"), (slice(0, 6, 4), b"xy"),
]
for sl, src in CASES:
    ba = bytearray(b"abcdef")
    def store():
        ba[sl] = src
        return ba
    show(store)
for sl in (slice(1, 3), slice(None, None, 2), slice(None, None, -3), slice(4, 1), slice(None),
           slice(-2**70, 2), slice(1, None, 4), slice(5, 0, -2)):
    ba = bytearray(b"abcdef")
    def delete():
        del ba[sl]
        return ba
    show(delete)
ba = bytearray(b"abcdef")
for i in (0, -1, 2):
    del ba[i]
    print(ba, len(ba))
show(lambda: ba.__delitem__(10))
ba[1:2] = ba
print(ba)
ba[:] = ba[::-1]
print(ba)
ba[2:2] = b"0123456789" * 3  # grows past the spare room
print(ba, len(ba))
ba.append(33)
print(ba)

mv = memoryview(bytearray(b"abcdef"))
def mv_store():
    mv[1:3] = b"XY"
    return bytes(mv)
show(mv_store)
def mv_bad_len():
    mv[1:3] = b"XYZ"
show(mv_bad_len)
def mv_del():
    del mv[0]
show(mv_del)
ro = memoryview(b"abc")
def ro_store():
    ro[0:1] = b"z"
show(ro_store)
