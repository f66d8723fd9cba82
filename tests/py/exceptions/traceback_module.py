# traceback.format_exception and print_exception: limits, chaining on and off, another
# traceback, an output stream. The board keeps no source text, so the source lines CPython
# prints under each entry (indented by four spaces) are left out of the comparison.
import traceback

def keep(text):
    out = ""
    line = ""
    lead = 0  # leading spaces of the line so far
    for ch in text:
        if ch == " " and lead == len(line):
            lead += 1
        line += ch
        if ch == "\n":
            if lead < 4 or lead == len(line) - 1:
                out += line
            line = ""
            lead = 0
    return out + line

def formatted(*args, **kw):
    parts = traceback.format_exception(*args, **kw)
    text = ""
    for p in parts:
        text += p
    return keep(text)

class Sink:
    def __init__(self):
        self.text = ""
    def write(self, s):
        self.text += s

def f1():
    f2()
def f2():
    f3()
def f3():
    raise ValueError("deep", 3)

try:
    f1()
except ValueError as e:
    err = e

for lim in (None, 1, 2, 3, 4, 5, -1, -2, -4, -9, 0, 1000000, -1000000, -1073741824):
    print("limit", lim)
    print(formatted(err, limit=lim), end="")

s = Sink()
traceback.print_exception(err, file=s)
print(keep(s.text), end="")
s = Sink()
traceback.print_exception(err, limit=-1, file=s)
print(keep(s.text), end="")
s = Sink()
print(traceback.print_exception(err, limit=1, file=s))
print(keep(s.text), end="")

# printing leaves the exception as it was
print(err.__traceback__ is not None, err.args)

try:
    try:
        f1()
    except ValueError as e:
        raise KeyError("x") from e
except KeyError as e:
    caused = e

try:
    try:
        f1()
    except ValueError:
        {}["missing"]
except KeyError as e:
    during = e

for exc in (caused, during):
    print(formatted(exc), end="")
    print(formatted(exc, chain=False), end="")
    print(formatted(exc, limit=1), end="")
    print(formatted(exc, exc, None), end="")
    print(exc.__cause__ is not None, exc.__context__ is not None)

# an exception never raised has no traceback entries
print(formatted(RuntimeError("fresh")), end="")
# clearing __traceback__ removes them
during.__traceback__ = None
print(during.__traceback__, formatted(during, chain=False), end="")
try:
    during.__traceback__ = 5
except TypeError:
    print("traceback must be a traceback")

# a cycle of contexts prints each exception once
a = ValueError("a")
b = KeyError("b")
a.__context__ = b
b.__context__ = a
print(formatted(a), end="")
print(formatted(b), end="")
c = IndexError("c")
c.__context__ = c
print(formatted(c), end="")

# a traceback taken from another exception
print(formatted(caused, caused, err.__traceback__, chain=False), end="")
# ... only for that printing
print(formatted(caused, chain=False), end="")

# user exceptions and their __str__
class Loud(Exception):
    def __str__(self):
        return "LOUD"
try:
    raise Loud(1)
except Loud as e:
    print(formatted(e), end="")

# a __str__ that fails
class Broken(Exception):
    def __str__(self):
        raise RuntimeError("no text")
try:
    raise Broken()
except Broken as e:
    print(formatted(e), end="")

# errors
for bad in (5, "text", ValueError):
    try:
        traceback.format_exception(bad)
        print("accepted", bad)
    except TypeError:
        print("refused", type(bad).__name__)
try:
    traceback.format_exception(err, file=Sink())
    print("file accepted")
except TypeError:
    print("format_exception takes no file")
