# The text of OSError with a known errno, and strerror from a single errno argument.
for n in (1, 2, 5, 9, 11, 12, 13, 17, 19, 21, 22, 28, 30, 95, 104, 105, 111, 112, 113, 116,
          118, 119, 120, 128):
    e = OSError(n)
    print(e, "|", e.strerror)
print(OSError(2, "x.txt"))
print(OSError(9, 5))
print(OSError(99999, "y"))
print(OSError(2, "a", "b"))
print(OSError(3))
print(OSError(3).strerror)
# subclasses print their plain arguments
print(TimeoutError(116))
print(TimeoutError(116, "t"))
# the message form comes before the type name when uncaught
try:
    raise OSError(2)
except OSError as e:
    print(type(e).__name__ + ":", e)
# errno is the first argument even alone; args keeps every argument
for e in (OSError("text"), OSError(99999), OSError(13, "Denied", "a.txt"), OSError(18, "C", "a", 0, "b")):
    print(e.args, e.errno, e.strerror, e.filename, e.filename2)
