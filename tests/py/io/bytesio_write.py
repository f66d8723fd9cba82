# Writing and seeking: overwrite in the middle, write past the end, tell, getvalue.
import io

b = io.BytesIO()
print(b.write(b"hello world"))
print(b.tell())
print(b.seek(6), b.write(b"WORLD"), b.getvalue())
print(b.seek(0), b.write(b"J"), b.getvalue(), b.tell())
print(b.seek(2, 1), b.tell(), b.read(3))
print(b.seek(-3, 2), b.read())
print(b.seek(0, 2), b.tell())

# a seek past the end leaves a gap that a write fills with zeros
g = io.BytesIO(b"abc")
print(g.seek(5), g.getvalue(), g.read())
print(g.write(b"x"), g.getvalue(), len(g.getvalue()))

# a seek far back from the end or the current position stops at 0
g2 = io.BytesIO(b"abc")
print(g2.seek(-10, 2), g2.tell())
g2.seek(1)
print(g2.seek(-5, 1), g2.read())

# the initial value is not changed by writes to the stream
src = b"immutable"
m = io.BytesIO(src)
m.seek(2)
m.write(b"MM")
print(src, m.getvalue())
print(io.BytesIO(bytearray(b"from ba")).getvalue())

# StringIO likewise
s = io.StringIO("abcdef")
print(s.read(2), s.write("XY"), s.getvalue(), s.read())
s.seek(0)
print(s.read())
s2 = io.StringIO()
for word in ["one", "two", "three"]:
    print(s2.write(word + " "), end=" ")
print()
print(repr(s2.getvalue()), s2.tell())
print(s2.seek(0), repr(s2.read(3)))

# getvalue does not depend on the position
s3 = io.StringIO("keep")
s3.read(2)
print(s3.getvalue(), s3.read())

# flush answers None and changes nothing
print(s3.flush(), s3.getvalue())

# writing an empty string changes nothing
e = io.BytesIO(b"q")
print(e.write(b""), e.getvalue(), e.tell())
