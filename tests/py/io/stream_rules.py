# Rules of this system's streams where CPython's io differs: sizes and positions in
# bytes, the three-argument write, seek errors as OSError, the standard streams.
import io
import sys

s = io.StringIO("h\u00e9llo")
print(s.read(2), s.tell())
print(s.read(), s.tell())
print(io.StringIO().write("\u00e9\u20ac"))

b = io.BytesIO()
print(b.write(b"abcdef", 2, 3), b.getvalue())
print(b.write(b"ab", 5, 3), b.getvalue())
print(b.write(b"abcdef", 4), b.getvalue())
print(b.write(b"abcdef", 9), b.write(b"abc", 0), b.write(b"abc", 1, 0), b.getvalue())

for whence_args in ((-1,), (-1, 0), (-5,)):
    try:
        b.seek(*whence_args)
        print("no error")
    except OSError as e:
        print("OSError", e.args[0])
print(b.tell())

print(sys.stdin, sys.stdout, sys.stderr)
print(sys.stdout.close() is sys.stdout, sys.stderr.close() is sys.stderr)
try:
    sys.stdout.read(1)
except OSError as e:
    print("OSError", e.args[0])
try:
    sys.stdin.write("x")
except OSError as e:
    print("OSError", e.args[0])
with sys.stdout as out:
    print(out is sys.stdout)
# the console sends a line end as CR LF
print(sys.stdout.write("x\n"))
print(sys.stderr.write("e\r\nf\n"))
print("via print", file=sys.stdout)
# a position inside a character gives no malformed text
m = io.StringIO("\u00e9a")
m.seek(1)
try:
    print(m.read())
except UnicodeError:
    print("UnicodeError")
m.seek(2)
print(m.read())
