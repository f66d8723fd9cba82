# sys.modules is the cache, module attributes, __import__ and the builtins override.
import sys
import builtins


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


write("lazy.py", "def __getattr__(name):\n    if name == 'magic':\n        return 42\n    raise AttributeError(name)\nREAL = 1\n")
write("counted.py", "print('running counted')\nN = 1\n")
write("failing.py", "print('running failing')\nPART = 1\nraise RuntimeError('half way')\n")
write("selfref.py", "import sys\nprint('selfref in sys.modules while running:', 'selfref' in sys.modules)\n")
write("dotted_pkg_marker.py", "")

import lazy
print(lazy.REAL, lazy.magic)
try:
    lazy.other
except AttributeError:
    print("AttributeError from __getattr__")
from lazy import magic
print(magic)
try:
    from lazy import not_there
except ImportError:
    print("from-import through a refusing __getattr__: ImportError")

# Loaded once; a second import takes the cached module.
import counted
import counted as again
print(again is counted, sys.modules["counted"] is counted)

# Whatever sys.modules holds under a name is what import gives.
sentinel = object()
sys.modules["made_up"] = sentinel
import made_up
print(made_up is sentinel)

# None there hides the name.
sys.modules["blocked"] = None
write("blocked.py", "print('never runs')\n")
try:
    import blocked
except ImportError as e:
    print(e)

# Removing the entry makes the next import run the file again.
del sys.modules["counted"]
import counted
print(counted is not again)

# A module that raises is not left half-loaded; importing it again retries.
for attempt in range(2):
    try:
        import failing
    except RuntimeError as e:
        print("attempt", attempt, e, "failing" in sys.modules)

import selfref

# Module globals: set, read through __dict__, delete.
counted.extra = 5
print(counted.__dict__["extra"], counted.extra)
del counted.extra
print("extra" in counted.__dict__)
try:
    del counted.never_there
except AttributeError:
    print("delete missing: AttributeError")
except KeyError:
    print("delete missing: AttributeError")

# __import__ returns the top package without a fromlist, the leaf with one.
top = __import__("sys")
print(top is sys)
for bad in (-1,):
    try:
        __import__("sys", None, None, None, bad)
    except ValueError:
        print("negative level: ValueError")
try:
    __import__("")
except ValueError:
    print("empty name: ValueError")

# Rebinding a built-in name reaches every later lookup, here and in other modules.
write("uses_len.py", "def size(x):\n    return len(x)\n")
import uses_len
real_len = builtins.len
builtins.len = lambda x: 99
print(len([1]), uses_len.size("abc"))
builtins.len = real_len
print(len([1]), uses_len.size("abc"), builtins.len is real_len)

real_print = builtins.print
def shout(*args, **kw):
    real_print(*[str(a).upper() for a in args], **kw)
builtins.print = shout
print("quiet", "words")
builtins.print = real_print
print("back to normal")

# An __import__ placed in builtins sees every import statement.
real_import = builtins.__import__
seen = []
def spy(name, globals=None, locals=None, fromlist=None, level=0):
    seen.append((name, level))
    return real_import(name, globals, locals, fromlist, level)
builtins.__import__ = spy
import lazy
from counted import N
builtins.__import__ = real_import
print(seen)

# Two modules that import each other: the second sees the first part-way loaded.
write("cyc_a.py", "import cyc_b\nA = 1\n")
write("cyc_b.py", "import cyc_a\nB = 2\nEARLY = hasattr(cyc_a, 'A')\ndef get():\n    return cyc_a.A\n")
import cyc_a
print(cyc_a.cyc_b.B, cyc_a.cyc_b.EARLY, cyc_a.cyc_b.get())

# A module name is never a path.
write("hidden_dir_mod.py", "X = 1\n")
for name in ("./hidden_dir_mod", "a/b", "hidden_dir_mod\0junk"):
    try:
        __import__(name)
        print(repr(name), "imported")
    except (ImportError, ValueError):
        print(repr(name), "refused")
