# Reading from StringIO/BytesIO: whole, by count, by line, by iteration.
import io

s = io.StringIO("first\nsecond\n\nfourth")
print(repr(s.readline()))
print(repr(s.readline(3)))
print(repr(s.readline()))
print(repr(s.readline()))
print(repr(s.readline()))
print(repr(s.readline()))  # at the end: empty
print(repr(s.read()))

# a line without its newline, then the end
print(io.StringIO("a\nb").readlines())
print(io.BytesIO(b"a\nb").readlines())
print(io.StringIO("").readlines())

# iteration yields the same lines, then stops
for line in io.BytesIO(b"x\ny\n\nz"):
    print(line)
print(list(io.StringIO("p\nq\n")))

# multibyte characters are counted as characters
t = io.StringIO("h\u00e9llo w\u00f6rld \u20ac\U0001f600!")
print(t.read(2))
print(t.read(0) == "")
print(t.read(5))
print(t.read(3))
print(t.read(100))
print(repr(t.read()))

# reading everything crosses several internal chunks
big = ""
for i in range(1000):
    if i == 999:
        prefix = big
    big += chr(65 + i % 26)
for i in range(300):
    big += "\u00e9"
r = io.StringIO(big).read()
print(r == big, r == prefix)
raw = bytearray([i % 251 for i in range(1300)])
rb = io.BytesIO(raw).read()
print(len(rb), bytearray(rb) == raw)
print(io.BytesIO(b"abcdef").read(4), io.BytesIO(b"ab").read(10))
n = io.StringIO(big)
head = n.read(999)
print(head == prefix, n.read(3), n.read(5), n.read(1), n.read(300) == big)

# read(-1) and read(None) read all
print(io.BytesIO(b"qrs").read(-1), io.BytesIO(b"qrs").read(None))

# readinto fills a bytearray, up to its length
b = io.BytesIO(b"0123456789")
buf = bytearray(4)
print(b.readinto(buf), buf)
print(b.readinto(buf), buf)
print(b.readinto(buf), buf)
print(b.readinto(buf), buf)

# a large count on a short stream reads what there is
print(io.BytesIO(b"ab").read(1 << 28), io.StringIO("\u00e9b").read(1 << 28))
print(io.StringIO("line\nnext").readline(1 << 28), io.BytesIO(b"x").readline(1 << 28))
long_bytes = bytearray()
for i in range(10000):
    long_bytes.append(i % 256)
got = io.BytesIO(long_bytes).read(9000)
first = bytearray()
for i in range(9000):
    first.append(i % 256)
print(len(got), bytearray(got) == first, len(io.BytesIO(long_bytes).read(20000)))
long_text = ""
for i in range(3000):
    long_text += "\u00e9"
print(io.StringIO(long_text + "tail").read(3000) == long_text)
