# Exceptions and jumps unwinding through try/finally, try/except and with, in
# combination with return, break and continue.
log = ""


def note(s):
    global log
    log += s + " "


def flush(label):
    global log
    print(label + ":", log)
    log = ""


class Ctx:
    def __init__(self, name, swallow=False):
        self.name = name
        self.swallow = swallow

    def __enter__(self):
        note("enter-" + self.name)
        return self

    def __exit__(self, t, v, tb):
        note("exit-" + self.name + ("-exc" if t is not None else ""))
        return self.swallow


def ret_in_finally_body():
    try:
        note("body")
        return "from body"
    finally:
        note("finally")


print(ret_in_finally_body())
flush("return through finally")


def ret_overridden():
    try:
        return "body"
    finally:
        return "finally"


print(ret_overridden())


def exc_swallowed_by_finally_return():
    try:
        raise ValueError
    finally:
        return "swallowed"


print(exc_swallowed_by_finally_return())


def break_in_try():
    for i in range(5):
        try:
            if i == 2:
                break
            note("i" + str(i))
        finally:
            note("f" + str(i))
    return i


print(break_in_try())
flush("break through finally")


def continue_in_try():
    for i in range(3):
        try:
            if i == 1:
                continue
            note("i" + str(i))
        finally:
            note("f" + str(i))


continue_in_try()
flush("continue through finally")


def break_in_finally():
    for i in range(3):
        try:
            raise KeyError(i)
        finally:
            break
    return "broke out, exception dropped"


print(break_in_finally())


def continue_in_finally():
    n = 0
    for i in range(3):
        try:
            raise KeyError(i)
        finally:
            n += 1
            continue
    return n


print(continue_in_finally())


def nested_finally():
    try:
        try:
            note("inner")
            return "value"
        finally:
            note("inner-finally")
    finally:
        note("outer-finally")


print(nested_finally())
flush("nested")


def while_break_continue():
    i = 0
    while True:
        i += 1
        try:
            if i < 3:
                continue
            if i == 4:
                break
            note("w" + str(i))
        finally:
            note("f" + str(i))
    return i


print(while_break_continue())
flush("while")


def except_then_finally():
    try:
        try:
            1 / 0
        except ZeroDivisionError:
            note("caught")
            raise KeyError("again")
        finally:
            note("finally")
    except KeyError:
        note("outer caught")
    return "done"


print(except_then_finally())
flush("except+finally")


def with_return():
    with Ctx("a"):
        note("body")
        return "with-return"


print(with_return())
flush("with return")


def with_exception():
    try:
        with Ctx("b"):
            raise ValueError("x")
    except ValueError:
        note("propagated")


with_exception()
flush("with exception")


def with_swallow():
    with Ctx("c", swallow=True):
        raise ValueError("x")
    return "after swallow"


print(with_swallow())
flush("with swallow")


def with_loop():
    for i in range(4):
        with Ctx(str(i)):
            if i == 1:
                continue
            if i == 2:
                break
            note("body" + str(i))
    return i


print(with_loop())
flush("with loop")


def nested_with():
    with Ctx("outer"):
        with Ctx("inner") as c:
            note(c.name)
            return "nested"


print(nested_with())
flush("nested with")


def with_in_finally():
    try:
        return "r"
    finally:
        with Ctx("f"):
            note("in finally")


print(with_in_finally())
flush("with in finally")


def loop_else():
    for i in range(3):
        try:
            pass
        finally:
            note(str(i))
    else:
        note("else")


loop_else()
flush("for else")


def exception_in_loop_handler():
    total = 0
    for i in range(6):
        try:
            if i % 2:
                raise ValueError(i)
            total += i
        except ValueError:
            if i == 5:
                break
            continue
        finally:
            total += 100
    return total


print(exception_in_loop_handler())


def reraise():
    try:
        try:
            raise TypeError("t")
        except TypeError:
            note("handler")
            raise
    except TypeError as e:
        note("reraised " + str(e))


reraise()
flush("re-raise")


def raise_from_method():
    class Boom:
        def go(self):
            raise RuntimeError("deep")

    def level(n):
        if n == 0:
            Boom().go()
        try:
            level(n - 1)
        finally:
            note("unwind" + str(n))

    try:
        level(3)
    except RuntimeError as e:
        note(str(e))


raise_from_method()
flush("deep unwind")


def generator_free_return_in_except():
    try:
        raise ValueError
    except ValueError:
        return "returned from except"
    finally:
        note("finally after except-return")


print(generator_free_return_in_except())
flush("except return")
