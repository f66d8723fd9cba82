# Indexing with ints beyond any machine word is out of range, never an overflow; slices
# with such bounds clamp.
def show(f):
    try:
        print(repr(f()))
    except Exception as e:
        print(type(e).__name__, e)

BIG = [2**70, -2**70, 2**64, -2**64 - 1, 2**100 + 1]
class Idx:
    def __init__(self, v): self.v = v
    def __index__(self): return self.v
class MyInt(int): pass

for seq in ([1, 2, 3], (1, 2, 3), "abc", "a\u00e9\u4e2d", b"abc", bytearray(b"abc"), range(3), range(0, 30, 10)):
    for i in BIG:
        show(lambda: seq[i])
        show(lambda: seq[Idx(i)])
        show(lambda: seq[i:])
        show(lambda: seq[:i])
        show(lambda: seq[-i:i])
        if not isinstance(seq, range):  # a range's step is a 64-bit value here
            show(lambda: seq[::i])
        show(lambda: seq[i::-1])
        show(lambda: seq[Idx(i):Idx(-i):-1])
    show(lambda: seq[MyInt(1)])
    show(lambda: seq[Idx(-1)])
    show(lambda: seq[Idx(5)])

for i in BIG:
    l = [1, 2, 3]
    def setit(): l[i] = 0
    def delit(): del l[i]
    show(setit)
    show(delit)
    ba = bytearray(b"xyz")
    def setba(): ba[i] = 1
    show(setba)
    l[i:] = [9]
    l[:-i] = [8]
    print(l)
    del l[i:]
    print(l)
    print(slice(-i, i, i).indices(7))
    print(slice(None, None, -i).indices(7))
