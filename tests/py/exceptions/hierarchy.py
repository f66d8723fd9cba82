# Every built-in exception class the board shares with CPython: which of the others
# each one derives from, and that except clauses catch by base class.
classes = [
    BaseException, Exception, GeneratorExit, KeyboardInterrupt, SystemExit,
    ArithmeticError, AssertionError, AttributeError, EOFError, ImportError, LookupError,
    MemoryError, NameError, UnboundLocalError, OSError, RuntimeError, StopAsyncIteration,
    StopIteration, SyntaxError, TypeError, ValueError, Warning, OverflowError,
    ZeroDivisionError, IndexError, KeyError, ConnectionError, TimeoutError, BrokenPipeError,
    NotImplementedError, IndentationError, UnicodeError, FutureWarning,
]
for a in classes:
    print(a.__name__, [b.__name__ for b in classes if issubclass(a, b)])

for a in classes:
    caught = []
    for b in classes:
        try:
            raise a
        except b:
            caught.append(b.__name__)
        except BaseException:
            pass
    print(a.__name__, len(caught), caught == [b.__name__ for b in classes if issubclass(a, b)])

# a tuple of classes in an except clause
for exc in (KeyError("k"), IndexError(1), ZeroDivisionError()):
    try:
        raise exc
    except (ArithmeticError, LookupError) as e:
        print("tuple caught", type(e).__name__, e is exc)

print(issubclass(ValueError, (KeyError, ValueError)), issubclass(ValueError, (KeyError, OSError)))
print(isinstance(TimeoutError(), OSError), isinstance(OSError(), TimeoutError))
