# A relative import in the main program has no package to be relative to.
try:
    from . import anything
except ImportError:
    print("from . in __main__: ImportError")
try:
    from .sibling import x
except ImportError:
    print("from .sibling in __main__: ImportError")
try:
    import no_such_module_anywhere
except ImportError as e:
    print("missing:", e)
try:
    import sys.nothing
except ImportError:
    print("sys.nothing: ImportError")
import sys
print(sys.__name__, __name__)
