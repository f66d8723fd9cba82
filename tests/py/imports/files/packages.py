# Packages, submodules and relative imports, from files the program writes first.
import sys

try:
    from os import mkdir
except ImportError:
    # The board has no os module yet: the drive's volume makes directories.
    import storage

    def mkdir(d):
        storage.getmount("/").mkdir("/" + d)


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


for d in ("pkg", "pkg/inner", "nsp", "a", "a/b", "both", "alone", "plain_dir"):
    mkdir(d)
write("pkg/__init__.py", "from . import sub\nNAME = 'pkg'\nprint('init', __name__)\n")
write("pkg/sub.py", "VAL = 10\nprint('sub', __name__)\n")
write("pkg/sibling.py", "S = 'sibling'\n")
write("pkg/inner/__init__.py", "")
write("pkg/inner/deep.py", "from ..sub import VAL\nfrom . import helper\nfrom .. import sibling\nTOTAL = VAL + helper.H\n")
write("pkg/inner/helper.py", "H = 5\n")
write("pkg/escape.py", "from ... import nothing\n")
write("nsp/m.py", "X = 'in a directory without __init__'\n")
write("a/__init__.py", "")
write("a/b/__init__.py", "")
write("a/b/c.py", "LEAF = True\n")
# A package directory beats the module file beside it...
write("both/__init__.py", "WHO = 'package'\n")
write("both.py", "WHO = 'module'\n")
# ...but a module file beats a directory without __init__.py.
write("plain_dir.py", "WHO = 'module file'\n")
write("alone.py", "WHO = 'alone'\n")

import pkg
print(pkg.NAME, pkg.sub.VAL, pkg.__name__, pkg.sub.__name__)
print(pkg.__file__.endswith("pkg/__init__.py"), pkg.sub.__file__.endswith("pkg/sub.py"))
print(hasattr(pkg, "__path__"), hasattr(pkg.sub, "__path__"))

from pkg.inner import deep
print(deep.TOTAL, deep.__name__, deep.sibling.S, deep.helper.H)
print(pkg.inner.deep is deep, sys.modules["pkg.inner.deep"] is deep)

try:
    import pkg.escape
except ImportError as e:
    print("relative import beyond the top:", e)
print("pkg.escape" in sys.modules, hasattr(pkg, "escape"))

import nsp.m
print(nsp.m.X)

# import a.b.c binds a; the parts become attributes of their parents.
import a.b.c
print(a.b.c.LEAF, "b" in dir(a), "c" in dir(a.b))
import a.b.c as leaf
print(leaf is a.b.c)

import both, plain_dir
print(both.WHO, plain_dir.WHO)

# A plain module is no package.
try:
    import alone.inner
except ImportError as e:
    print("module is no package:", str(e).startswith("No module named 'alone.inner'"))

try:
    from pkg import missing_name
except ImportError as e:
    print("missing name:", str(e).startswith("cannot import name 'missing_name' from 'pkg'"))

try:
    import pkg.missing_module
except ImportError as e:
    print("missing submodule:", e)

# A relative import in a package's __init__ is relative to the package itself.
mkdir("rel")
write("rel/__init__.py", "from . import part\nfrom .part import P\nfrom .part import *\n")
write("rel/part.py", "P = 'part'\nQ = 'star'\n_hidden = 1\n")
import rel
print(rel.P, rel.part.P, rel.Q, hasattr(rel, "_hidden"))

# __import__ with a fromlist gives the leaf, and level counts the dots.
print(__import__("pkg.inner.helper").__name__, __import__("pkg.inner.helper", None, None, ["H"]).__name__)
print(__import__("helper", deep.__dict__, None, ["H"], 1).H)
print(__import__("", deep.__dict__, None, ["sub"], 2).__name__)
