# Open modes: text and binary, truncation, append, exclusive create, bad mode strings.

with open("m.txt", "w") as f:
    print(f.write("first\n"), f.write("second\n"))
with open("m.txt") as f:
    print(repr(f.read()))
with open("m.txt", "rb") as f:
    data = f.read()
    print(type(data) is bytes, data)
with open("m.txt", "rt") as f:
    print(type(f.read()) is str)

# "w" truncates what was there.
with open("m.txt", "w") as f:
    f.write("new")
with open("m.txt") as f:
    print(repr(f.read()))

# "a" adds at the end; a seek does not move where appends land.
with open("m.txt", "a") as f:
    f.write("+more")
with open("m.txt", "ab") as f:
    f.seek(0)
    print(f.write(b"\x00\xff"))
# "a+" reads where it seeks, and still writes at the end.
with open("ap.txt", "w") as f:
    f.write("abcdef")
with open("ap.txt", "a+") as f:
    f.seek(0)
    print(repr(f.read(3)))
    f.seek(1)
    f.write("!")
    f.seek(0)
    print(repr(f.read()))
with open("m.txt", "rb") as f:
    print(f.read())

# "x" creates, and refuses an existing file.
all_bytes = bytearray(256)
for i in range(256):
    all_bytes[i] = i
with open("x.bin", "xb") as f:
    f.write(all_bytes)
with open("x.bin", "rb") as f:
    d = f.read()
    print(len(d), d)
try:
    open("x.bin", "x")
    print("no error")
except OSError as e:
    print("x on existing:", e.errno)

# "+" reads and writes the same file.
with open("x.bin", "r+b") as f:
    f.write(b"AB")
    print(f.read(3))
with open("p.txt", "w+") as f:
    f.write("plus")
    f.seek(0)
    print(f.read())

# Bad mode strings are refused before anything is opened.
for mode in ["", "rw", "rbt", "r++", "z", "wa", "bt", "rx", "tb"]:
    try:
        open("m.txt", mode)
        print(repr(mode), "accepted")
    except ValueError:
        print(repr(mode), "ValueError")

# Valid unusual combinations.
for mode in ["wb+", "a", "+w", "br", "tr"]:
    with open("combo.txt", mode) as f:
        print(repr(mode), "ok")
