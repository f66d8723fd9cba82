# What sys holds on the board.
import sys

print(sys.__name__, sys.platform, sys.byteorder)
print(sys.version)
print(sys.version_info, type(sys.version_info).__name__, sys.version_info[0])
impl = sys.implementation
print(impl.name, impl.version, impl._machine, impl._zvb, impl._zvb & 0xFF, (impl._zvb >> 8) & 3, impl._zvb >> 10)
print(impl)
print(sys.maxsize, sys.maxsize == 2**31 - 1, type(sys.maxsize).__name__)
print(sys.maxsize + 1, -sys.maxsize - 1, sys.maxsize // 2, sys.maxsize.bit_length())
print(sys.argv, type(sys.argv).__name__, sys.path)
print(type(sys.modules).__name__)
print(sys.stdout is sys.stdout, sys.stdin is not sys.stdout)

# sys.path is ours to change, and reading gives back what was stored.
sys.path.append("/more")
print(sys.path)
sys.path = ("/only",)
print(sys.path)
del sys.path
try:
    print(sys.path)
except AttributeError:
    print("AttributeError after del")
try:
    del sys.path
except AttributeError:
    print("deleting again: AttributeError")
sys.path = ["", "/", "/lib"]

# Everything else is read-only.
for name in ("version", "new_name", "argv", "modules"):
    try:
        setattr(sys, name, 1)
        print(name, "changed")
    except AttributeError:
        print(name, "AttributeError")

# print_exception to stdout and to any object with write().
class Sink:
    def __init__(self):
        self.parts = []

    def write(self, s):
        self.parts.append(s)


try:
    raise ValueError("shown")
except ValueError as e:
    sink = Sink()
    sys.print_exception(e, sink)
    text = "".join(sink.parts)
    # The runner names this program by a path of its own: that line is left out.
    print([line for line in text.split("\n") if "sys_module.py" not in line])
try:
    sys.print_exception(1)
except TypeError:
    print("print_exception(1): TypeError")

import usys
print(usys is sys)

# exit raises SystemExit with its argument.
for args in ((), (3,), ("bye",)):
    try:
        sys.exit(*args)
    except SystemExit as e:
        print("SystemExit", e.args)
sys.exit(7)
print("not reached")
