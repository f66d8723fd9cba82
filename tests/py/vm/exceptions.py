# Raising, catching and unwinding within and across frames.
def trace(msg):
    print(msg)


def thrower(kind):
    if kind == 0:
        raise ValueError("v")
    if kind == 1:
        raise KeyError("k")
    if kind == 2:
        return [][1]
    if kind == 3:
        return undefined_name
    if kind == 4:
        return 1 / 0
    return "fine"


for kind in range(6):
    try:
        r = thrower(kind)
    except (ValueError, KeyError) as e:
        print("tuple caught", type(e).__name__, e.args)
    except LookupError as e:
        print("lookup", type(e).__name__)
    except NameError as e:
        print("name", type(e).__name__)
    except Exception as e:
        print("other", type(e).__name__)
    else:
        print("else", r)
    finally:
        print("finally", kind)

# the name bound by `except ... as` is gone after the handler
try:
    raise RuntimeError("gone")
except RuntimeError as err:
    pass
try:
    err
except NameError:
    print("err unbound")

# bare raise re-raises the one being handled, also from a nested frame
def reraiser():
    try:
        raise IndexError("inner")
    except IndexError:
        trace("handling")
        raise


try:
    reraiser()
except IndexError as e:
    print("reraised", e)

# raise a class: it is instantiated
try:
    raise TypeError
except TypeError as e:
    print("class raised", type(e).__name__, e.args)

# an exception in a handler replaces the one being handled
try:
    try:
        raise ValueError("first")
    except ValueError:
        raise KeyError("second")
except KeyError as e:
    print("second wins", e.args)
except ValueError:
    print("wrong")

# raise from
try:
    try:
        1 / 0
    except ZeroDivisionError as z:
        raise ValueError("wrapped") from z
except ValueError as e:
    print("from", type(e.__cause__).__name__)

# exceptions unwind through several frames and their finally blocks
def level(n):
    try:
        if n == 0:
            raise OSError("deep")
        level(n - 1)
    finally:
        print("unwind", n)


try:
    level(3)
except OSError as e:
    print("caught deep", e)

# finally overriding a return and swallowing an exception
def override():
    try:
        return "try"
    finally:
        return "finally"


def swallow():
    for i in range(3):
        try:
            raise ValueError(i)
        finally:
            continue
    return "swallowed all"


print(override(), swallow())

# break out of a loop through try/except inside the loop
out = []
for i in range(6):
    try:
        if i == 4:
            break
        if i % 2:
            raise ValueError(i)
        out.append(i)
    except ValueError as e:
        out.append(-e.args[0])
print(out)

# non-exception raised
try:
    raise 5
except TypeError:
    print("must derive")
try:
    try:
        pass
    except 5:
        pass
    print("no exception, no check")
    try:
        raise ValueError
    except 5:
        pass
except TypeError:
    print("catching non-class")

# no active exception
try:
    raise
except RuntimeError:
    print("no active")

# nested finally runs in order even when the inner one raises
def nested():
    try:
        try:
            raise KeyError("a")
        finally:
            print("inner finally")
            raise ValueError("b")
    finally:
        print("outer finally")


try:
    nested()
except ValueError as e:
    print("nested result", e)
except KeyError:
    print("wrong")

# deep recursion ends in RecursionError-like RuntimeError, not a crash
def rec(n):
    return rec(n + 1)


try:
    rec(0)
except RuntimeError:
    print("recursion stopped")
