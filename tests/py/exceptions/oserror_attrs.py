# OSError's attributes from its arguments, where the board and CPython agree.
# (With one argument errno is that argument here, and with three or more, args keeps all
# of them: oserror_text.py shows those.)
def attrs(e):
    print(e.errno, e.strerror, e.filename, e.filename2)

attrs(OSError())
attrs(OSError(2, "No entry"))
attrs(OSError(13, "Denied", "a.txt"))
attrs(OSError(17, "Exists", "a.txt", 0))
attrs(OSError(18, "Cross", "a.txt", 0, "b.txt"))
print(OSError(2, "No entry").args)

# the subclasses have them too
attrs(TimeoutError(116, "timed out"))
attrs(ConnectionError(104, "reset"))
attrs(BrokenPipeError(32, "pipe"))

# other exceptions do not
for name in ("errno", "strerror", "filename", "filename2"):
    print(name, hasattr(ValueError(2, "x"), name), hasattr(OSError(), name))

# an errno with no description prints as plain arguments
print(OSError(99999))
print(OSError())
print(OSError("just text"))

# raising and catching through the hierarchy keeps them
try:
    raise TimeoutError(116, "late")
except OSError as e:
    print(type(e).__name__, e.errno, e.strerror)
