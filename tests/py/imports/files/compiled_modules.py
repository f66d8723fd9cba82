# Compiled modules written onto the drive by hand from the file format: one that
# loads (text qstrs only, so no built-in numbering is assumed), then damaged ones.
import sys


def uint(v):
    out = [v & 0x7F]
    v >>= 7
    while v:
        out.insert(0, 0x80 | (v & 0x7F))
        v >>= 7
    return bytes(out)


def qstr_text(s):
    b = s.encode()
    return uint(len(b) << 1) + b + b"\0"


def module_file(header=b"E\x06\x00\x1f", const=b"\x0a\x02\x07\x02" + b"42\0" + b"\x06\x00\0"):
    # Module body: VALUE = <constant 0>; return None.
    fun = bytes([0x00, 0x02, 0x00, 0x23, 0x00, 0x16, 0x01, 0x51, 0x63])
    return (header + uint(2) + uint(1) + qstr_text("cm.py") + qstr_text("VALUE") + const
            + uint(len(fun) << 3) + fun)


def try_import(name, data):
    with open("/" + name + ".zvb", "wb") as f:
        f.write(data)
    try:
        m = __import__(name)
        print(name, "VALUE =", m.VALUE, m.VALUE[1] is b"")
    except (ImportError, ValueError) as e:
        print(name, type(e).__name__, e)
    print(name in sys.modules)


good = module_file()
try_import("good", good)
try_import("foreign", b"Z" + good[1:])
try_import("old", good[:1] + b"\x05" + good[2:])
try_import("native", good[:2] + b"\x07" + good[3:])
try_import("cut", good[:-1])
try_import("badconst", module_file(const=b"\x0b"))
# A failed import leaves nothing behind: the next one tries again.
try_import("old", good)
