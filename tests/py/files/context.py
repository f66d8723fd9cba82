# Files as context managers, closing, flushing and errors from missing paths.

with open("c.txt", "w") as f:
    print(f.write("abc"))
    f.flush()
    print(f.write("def"))
with open("c.txt") as f:
    print(f.read())

# The with block closes the file even when its body raises.
try:
    with open("c.txt", "a") as f:
        f.write("ghi")
        raise ValueError("inside")
except ValueError as e:
    print("caught", e)
with open("c.txt") as f:
    print(f.read())

# __enter__ gives the file itself.
f = open("c.txt")
with f as g:
    print(f is g)

# Closing twice is harmless.
f = open("c.txt", "rb")
print(f.read(2))
f.close()
f.close()
print("closed twice")

# Missing files and directories.
for path, mode in [("missing.txt", "r"), ("missing.txt", "rb"), ("nodir/x.txt", "w"), ("nodir/x.txt", "r")]:
    try:
        open(path, mode)
        print("opened", path)
    except OSError as e:
        print(path, mode, "errno", e.errno)

# A failed open leaves nothing behind.
try:
    open("never.txt")
except OSError:
    pass
try:
    open("never.txt")
except OSError as e:
    print("still missing", e.errno)

# Data written and closed survives a reopen in every mode.
for mode in ["w", "wb"]:
    with open("d.dat", mode) as f:
        f.write("text" if mode == "w" else b"bin")
    with open("d.dat", "rb") as f:
        print(mode, f.read())

# A bytes path names the same file.
with open(b"bytes_path.txt", "w") as f:
    f.write("via bytes")
with open("bytes_path.txt") as f:
    print(f.read())
