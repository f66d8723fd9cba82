# The board's own import rules: its search path, the cache bypass of an empty sys.path,
# replaceable built-in modules and the builtins override's deletion.
import storage
import sys
import builtins

vol = storage.getmount("/")


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


print(sys.path)
try:
    vol.mkdir("/lib")
except OSError:
    pass  # a new drive has it already
vol.mkdir("/foo")
write("/lib/foo.py", "WHERE = 'lib'\n")
write("/foo/__init__.py", "WHERE = 'root package'\n")
write("/lib/libonly.py", "WHERE = 'lib only'\n")
# "/" comes before "/lib": the package in the root wins.
import foo
import libonly
print(foo.WHERE, libonly.WHERE)
print(foo)
print(libonly)
print(foo.__path__, foo.__file__, libonly.__file__)

# A file replaces a replaceable built-in module, never a normal one.
write("/io.py", "REPLACED = True\n")
write("/sys.py", "REPLACED = True\n")
import io
print(getattr(io, "REPLACED", False), io)
import sys as again
print(again is sys, hasattr(again, "REPLACED"))

# An empty sys.path bypasses the cache: only built-in modules are found.
saved = sys.path
sys.path = []
try:
    import foo
    print("found foo")
except ImportError as e:
    print("empty path:", e)
import gc
print(gc.__name__)
sys.path = saved
import foo as foo_again
print(foo_again is foo)

# A sys.path that is no list is an orderly error for file imports.
sys.path = 5
try:
    import not_loaded_yet
except ImportError as e:
    print("bad path:", e)
del sys.path
try:
    sys.path
except AttributeError:
    print("deleted path: AttributeError")
try:
    import also_not_loaded
except ImportError as e:
    print("deleted path:", e)
import storage as st
print(st is storage)
sys.path = saved

# Deleting an overridden built-in name brings the built-in back.
builtins.len = lambda x: -1
print(len("abc"))
del builtins.len
print(len("abc"))
try:
    del builtins.len
except AttributeError:
    print("nothing to delete: AttributeError")

# Other built-in modules cannot be changed.
try:
    gc.collect = None
except AttributeError:
    print("gc.collect: AttributeError")

# Source first: a compiled file beside it is not looked at; a compiled file alone is
# found, and one that is not a valid compiled module is refused by its loader.
write("/both_kinds.py", "KIND = 'source'\n")
write("/both_kinds.zvb", "not really compiled")
write("/only_compiled.zvb", "not really compiled")
import both_kinds
print(both_kinds.KIND)
try:
    import only_compiled
except ValueError as e:
    print("compiled:", e)
print("only_compiled" in sys.modules)
for name in ("/foo", "lib/libonly", "foo\0bar"):
    try:
        __import__(name)
        print(repr(name), "imported")
    except ImportError:
        print(repr(name), "refused")
