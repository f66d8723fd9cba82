# __cause__, __context__ and __suppress_context__ as raising sets them, and as programs
# set them by hand.
def name(e):
    return None if e is None else type(e).__name__ + str(e.args)

def show(label, e):
    print(label, name(e), "cause", name(e.__cause__), "context", name(e.__context__),
          "suppress", e.__suppress_context__)

# a fresh exception has neither
show("fresh", ValueError(1))

# raised while handling another: the handled one is the context
try:
    try:
        raise KeyError("a")
    except KeyError:
        raise ValueError("b")
except ValueError as e:
    show("in except", e)

# raise ... from ...: the cause, and the context is suppressed (but still recorded)
try:
    try:
        raise KeyError("a")
    except KeyError as k:
        raise ValueError("b") from k
except ValueError as e:
    show("from", e)
    print("context kept", e.__context__ is e.__cause__)

# raise ... from None
try:
    try:
        raise KeyError("a")
    except KeyError:
        raise ValueError("b") from None
except ValueError as e:
    show("from None", e)

# from a class: it is instantiated
try:
    raise ValueError("b") from IndexError
except ValueError as e:
    show("from class", e)

# raised in a finally that runs because of an exception
try:
    try:
        raise KeyError("a")
    finally:
        raise ValueError("f")
except ValueError as e:
    show("finally", e)

# a finally that runs without an exception gives no context
try:
    try:
        pass
    finally:
        raise ValueError("f")
except ValueError as e:
    show("quiet finally", e)

# raised in a function called from a handler
def fails():
    raise RuntimeError("inner")

try:
    try:
        1 // 0
    except ZeroDivisionError:
        fails()
except RuntimeError as e:
    show("called", e)

# a try inside the handler: its exception sees the outer handled one
try:
    try:
        raise KeyError("outer")
    except KeyError:
        try:
            raise IndexError("inner")
        except IndexError as inner:
            show("nested", inner)
        raise ValueError("after")
except ValueError as e:
    show("after nested", e)

# three levels deep
try:
    try:
        try:
            raise KeyError(1)
        except KeyError:
            raise IndexError(2)
    except IndexError:
        raise ValueError(3)
except ValueError as e:
    show("level 3", e)
    show("level 2", e.__context__)

# a bare raise re-raises the handled exception itself, with no context of its own
try:
    try:
        raise KeyError("again")
    except KeyError:
        raise
except KeyError as e:
    show("reraise", e)

# the handler that finished no longer counts
try:
    raise KeyError("gone")
except KeyError:
    pass
try:
    raise ValueError("later")
except ValueError as e:
    show("after handler", e)

# re-raising an exception that is on the handled one's chain does not make a cycle
try:
    raise KeyError("first")
except KeyError as k:
    first = k
try:
    try:
        raise IndexError("second")
    except IndexError as i:
        i.__context__ = first
        raise first
except KeyError as e:
    show("first again", e)
    show("second", e.__context__)
    print("no cycle", e.__context__.__context__ is None)

# setting the attributes by hand
e = ValueError("v")
e.__cause__ = KeyError("c")
show("cause set", e)
e.__cause__ = None
show("cause cleared", e)
e.__context__ = IndexError("x")
show("context set", e)
e.__context__ = None
e.__suppress_context__ = False
show("flags", e)
e.__suppress_context__ = True
print("suppress set", e.__suppress_context__)
for attr in ("__cause__", "__context__"):
    for bad in (5, "s", ValueError):
        try:
            setattr(e, attr, bad)
            print(attr, "took", bad)
        except TypeError:
            print(attr, "refused", type(bad).__name__)
show("unchanged", e)

# cause on an exception raised from a nested function, seen by the caller
def convert():
    try:
        {}["k"]
    except KeyError as err:
        raise ValueError("converted") from err

try:
    convert()
except ValueError as e:
    show("converted", e)
