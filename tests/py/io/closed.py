# A closed in-memory stream refuses every use with ValueError.
import io

def attempt(label, fn):
    try:
        r = fn()
        print(label, "ok", r)
    except ValueError:
        print(label, "ValueError")

for make, data in ((io.StringIO, "abc"), (io.BytesIO, b"abc")):
    f = make(data)
    print(f.read(1))
    print(f.close())
    attempt("read", lambda: f.read())
    attempt("read1", lambda: f.read(1))
    attempt("readline", lambda: f.readline())
    attempt("write", lambda: f.write(data))
    attempt("getvalue", lambda: f.getvalue())
    attempt("seek", lambda: f.seek(0))
    attempt("tell", lambda: f.tell())
    attempt("iter", lambda: list(f))
    # closing again is allowed
    attempt("close", lambda: f.close())

s = io.StringIO()
s.close()
attempt("getvalue", lambda: s.getvalue())
