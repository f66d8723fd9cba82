# readline, readlines and iteration over text and binary files.

with open("l.txt", "w") as f:
    f.write("one\ntwo\n\nfour")

with open("l.txt") as f:
    print(repr(f.readline()))
    print(repr(f.readline()))
    print(repr(f.readline()))
    print(repr(f.readline()))
    print(repr(f.readline()), repr(f.readline()))

with open("l.txt") as f:
    print(f.readlines())

with open("l.txt", "rb") as f:
    print(f.readlines())

with open("l.txt") as f:
    print([line for line in f])

with open("l.txt", "rb") as f:
    n = 0
    for line in f:
        n += len(line)
    print(n)

# Reading after partial reads continues where the last one stopped.
with open("l.txt") as f:
    print(repr(f.read(2)), repr(f.readline()), repr(f.read()))

# An empty file.
open("e.txt", "w").close()
with open("e.txt") as f:
    print(repr(f.read()), repr(f.readline()), f.readlines(), list(f))

# A long line crossing the engine's sector size.
with open("big.txt", "w") as f:
    for i in range(300):
        f.write("line " + str(i) + " " + "x" * (i % 7) + "\n")
with open("big.txt") as f:
    lines = f.readlines()
print(len(lines), lines[0], lines[299])
with open("big.txt", "w") as f:
    f.write("y" * 1500 + "\n" + "z" * 3)
with open("big.txt") as f:
    a = f.readline()
    b = f.readline()
    print(len(a), a == "y" * 1500 + "\n", b)
