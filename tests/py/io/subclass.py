# Subclasses of StringIO/BytesIO keep the stream methods, iteration and the context manager;
# construction checks the initial value's type.
import io
class S(io.StringIO):
    def extra(self):
        return "extra"
s = S()
s.write("ab\ncd")
print(s.getvalue(), s.extra())
s.seek(0)
print(s.readline(), s.read())
class B(io.BytesIO):
    pass
b = B(b"xyz")
print(b.read(2), b.tell())
for line in S("p\nq"):
    print(line)
with B(b"w") as f:
    print(f.read())
print(io.BytesIO(memoryview(b"mm")).getvalue(), io.StringIO(None).getvalue())
try:
    io.BytesIO("str")
except TypeError:
    print("TypeError")
try:
    io.StringIO(b"b")
except TypeError:
    print("TypeError")
x = io.BytesIO(b"abc")
x.seek(1)
print(x.read(-5))
