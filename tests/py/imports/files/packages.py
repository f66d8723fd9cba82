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
except ImportError:
    print("relative import beyond the top: ImportError")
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
except ImportError:
    print("module is no package: ImportError")

try:
    from pkg import missing_name
except ImportError:
    print("missing name: ImportError")

try:
    import pkg.missing_module
except ImportError:
    print("missing submodule: ImportError")
