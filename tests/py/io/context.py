# Streams as context managers: __enter__ gives the stream, leaving closes it.
import io

with io.StringIO("ctx") as f:
    print(f.read())
try:
    f.read()
except ValueError:
    print("closed after with")

b = io.BytesIO()
with b as same:
    print(same is b)
    same.write(b"data")
    print(b.getvalue())
try:
    b.getvalue()
except ValueError:
    print("closed after with")

# an exception inside the block still closes the stream and is not swallowed
g = io.StringIO("x")
try:
    with g:
        raise KeyError("inside")
except KeyError as e:
    print("KeyError", e.args[0])
try:
    g.read()
except ValueError:
    print("closed after error")

# __exit__ called directly closes and does not suppress
h = io.BytesIO(b"1")
print(h.__enter__() is h, h.__exit__(None, None, None))
try:
    h.read()
except ValueError:
    print("closed by __exit__")
