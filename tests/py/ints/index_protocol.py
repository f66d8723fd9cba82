# __index__ makes an object an integer wherever one is needed as an index or a count;
# __int__ alone serves int() only.
def show(f):
    try:
        print(repr(f()))
    except Exception as e:
        print(type(e).__name__, e)

def kind(f):
    # only the exception's type: the wording of some TypeErrors differs here
    try:
        print(repr(f()))
    except Exception as e:
        print(type(e).__name__)

class Idx:
    def __init__(self, v): self.v = v
    def __index__(self): return self.v
class OnlyInt:
    def __int__(self): return 2
class BadIdx:
    def __index__(self): return 1.5
class MyInt(int): pass
class Both:
    def __int__(self): return 7
    def __index__(self): return 3

for v in (0, 1, 255, -255, 2**70, -2**70, True):
    for f in (hex, oct, bin):
        show(lambda: f(Idx(v)))
        show(lambda: f(MyInt(v)))
for f in (hex, oct, bin):
    for bad in (1.5, "1", None, OnlyInt(), b"1", BadIdx()):
        show(lambda: f(bad))

show(lambda: int(Idx(12)))
show(lambda: int(Idx(2**80)))
show(lambda: int(OnlyInt()))
show(lambda: int(Both()))
show(lambda: hex(Both()))
show(lambda: [10, 20, 30][Both()])
show(lambda: [10, 20, 30][Idx(-1)])
show(lambda: [10, 20, 30][MyInt(1)])
kind(lambda: [10, 20, 30][OnlyInt()])
kind(lambda: (10, 20, 30)[OnlyInt()])
kind(lambda: [10, 20, 30][BadIdx()])
kind(lambda: [10, 20, 30][1.0])
show(lambda: [10, 20, 30, 40][Idx(1):Idx(3)])
show(lambda: "abcdef"[Idx(1):Idx(-1):Idx(2)])
show(lambda: b"abcdef"[Idx(-2)])
show(lambda: list(range(Idx(2), Idx(9), Idx(3))))
show(lambda: range(10)[Idx(4)])
show(lambda: range(10)[Idx(2):Idx(8)])
show(lambda: slice(Idx(1), Idx(5), Idx(2)).indices(4))
show(lambda: slice(None, None, 2**80).indices(4))
show(lambda: slice(None, None, Idx(-2**80)).indices(4))
show(lambda: slice(1.5, None).indices(4))
l = [0, 1, 2, 3]
l[Idx(0)] = 9
del l[Idx(-1)]
print(l)
