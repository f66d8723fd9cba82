# Repetition counts and search bounds go through __index__; bounds beyond any machine
# word act like any other out-of-range bound.
def show(f):
    try:
        print(repr(f()))
    except Exception as e:
        print(type(e).__name__, e)

def kind(f):
    # only the exception's type: the wording differs here
    try:
        print(repr(f()))
    except Exception as e:
        print(type(e).__name__)

class Idx:
    def __init__(self, v): self.v = v
    def __index__(self): return self.v

for seq in ("ab", "\u00e9", b"ab", [1], (1,), bytearray(b"z")):
    show(lambda: seq * Idx(2))
    show(lambda: Idx(3) * seq)
    show(lambda: seq * True)
    show(lambda: False * seq)
    show(lambda: seq * -1)
    show(lambda: seq * Idx(0))
    kind(lambda: seq * 1.5)
    kind(lambda: 1.5 * seq)
ba = bytearray(b"ab")
alias = ba
ba *= Idx(2)
print(ba, ba is alias)

show(lambda: bytes(Idx(3)))
show(lambda: bytearray(Idx(2)))
show(lambda: bytearray(True))
kind(lambda: bytearray(Idx(-1)))
show(lambda: [1, 2, 3].pop(Idx(0)))
kind(lambda: [1, 2, 3].pop(2**70))
show(lambda: "abc".center(Idx(7)))

HUGE = [2**70, -2**70, 2**40, -2**40, 3, 4, -4, 0]
for text in ("abcabc", "a\u00e9b\u00e9", b"abcabc"):
    sub = text[1:2]
    empty = text[:0]
    for s in HUGE:
        show(lambda: text.find(sub, s))
        show(lambda: text.rfind(sub, s))
        show(lambda: text.count(sub, s))
        show(lambda: text.find(empty, s))
        show(lambda: text.startswith(sub, s))
        show(lambda: text.endswith(sub, 0, s))
        for e in HUGE:
            show(lambda: text.find(sub, s, e))
            show(lambda: text.count(empty, s, e))
    show(lambda: text.index(sub, Idx(1), Idx(-1)))
    kind(lambda: text.find(sub, 1.0))
