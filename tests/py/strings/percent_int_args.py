# %d/%i/%u take any real number (floats truncate, at any size) and objects with __int__ or
# __index__; %o/%x/%X take integers and __index__ objects only.
def show(f):
    try:
        print(repr(f()))
    except Exception as e:
        print(type(e).__name__, e)

class OnlyInt:
    def __int__(self): return 3
class Idx:
    def __index__(self): return 254
INF = 1e300 * 1e300
class MyInt(int):
    pass

for conv in "diuoxX":
    fmt = "%" + conv
    for v in (7, -7, True, 2**70, -2**70, MyInt(9), 2.5, -2.5, 2.0**100, -2.0**70, 0.0,
              OnlyInt(), Idx(), "7", None, [1], INF, INF - INF):
        show(lambda: fmt % v)
    show(lambda: ("%#" + conv) % Idx())
    show(lambda: ("%08" + conv) % 12345)
show(lambda: "%5d|%-6x|%+o" % (Idx(), Idx(), Idx()))
