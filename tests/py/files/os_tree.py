# os file and directory calls on a scratch directory; the results (names, sizes, kinds,
# error numbers) are the same on the board's FAT drive and on a host file system.
import os

S_IFDIR = 0x4000


def err(label, fn, *args):
    try:
        fn(*args)
        print(label, "no error")
    except OSError as e:
        print(label, "errno", e.errno)


def write(path, data):
    with open(path, "w") as f:
        f.write(data)


def kind(path):
    return "dir" if os.stat(path)[0] & S_IFDIR else "file"


print(os.sep)

os.mkdir("w")
print(os.listdir("w"))
write("w/a.txt", "hello")
write("w/b.txt", "")
os.mkdir("w/sub")
write("w/sub/deep.txt", "0123456789" * 30)
print(sorted(os.listdir("w")))
print(sorted(os.listdir("w/")), sorted(os.listdir("./w")), sorted(os.listdir("w/sub/..")))
print(os.listdir("w/sub"))

# Sizes and kinds.
for p in ("w", "w/a.txt", "w/b.txt", "w/sub", "w/sub/deep.txt"):
    st = os.stat(p)
    print(p, kind(p), st[6] if kind(p) == "file" else "-", len(st))
with open("w/a.txt", "a") as f:
    f.write(" world")
print(os.stat("w/a.txt")[6])

# Renames: a file, a directory with its contents, onto an existing file.
os.rename("w/a.txt", "w/c.txt")
print(sorted(os.listdir("w")))
os.rename("w/sub", "w/moved")
print(sorted(os.listdir("w")), os.listdir("w/moved"))
os.rename("w/b.txt", "w/c.txt")
print(sorted(os.listdir("w")), os.stat("w/c.txt")[6])

# Removal.
os.remove("w/c.txt")
os.unlink("w/moved/deep.txt")
print(sorted(os.listdir("w")), os.listdir("w/moved"))
os.rmdir("w/moved")
print(os.listdir("w"))

# Errors with the numbers both systems give.
write("w/f", "x")
err("stat missing", os.stat, "w/nope")
err("remove missing", os.remove, "w/nope")
err("rmdir missing", os.rmdir, "w/nope")
err("listdir missing", os.listdir, "w/nope")
err("rename missing", os.rename, "w/nope", "w/other")
err("mkdir existing dir", os.mkdir, "w")
err("mkdir existing file", os.mkdir, "w/f")
err("mkdir under missing", os.mkdir, "w/nope/x")
err("remove dir", os.remove, "w")
err("rmdir file", os.rmdir, "w/f")
err("chdir missing", os.chdir, "w/nope")
err("open missing", open, "w/nope")
print(sorted(os.listdir("w")))

# The current directory: relative calls and listdir() without an argument.
here = os.getcwd()
os.chdir("w")
print(os.getcwd().endswith("/w"), os.listdir())
os.mkdir("inner")
write("inner/x", "12")
print(sorted(os.listdir()), os.listdir("inner"), os.stat("inner/x")[6])
os.chdir("inner")
print(os.getcwd().endswith("/w/inner"), os.listdir())
os.chdir("..")
print(os.getcwd().endswith("/w"))
os.remove("inner/x")
os.rmdir("inner")
os.chdir(here)
print(os.getcwd() == here, sorted(os.listdir("w")))

# Random bytes and a missing setting.
r = os.urandom(16)
print(type(r).__name__, len(r), os.urandom(0) == b"")
print(os.getenv("EMBERLYN_NO_SUCH_SETTING"), os.getenv("EMBERLYN_NO_SUCH_SETTING", 5))

# Paths as bytes give names as bytes.
os.mkdir("bw")
write("bw/a", "abc")
print(os.listdir(b"bw"), os.stat(b"bw/a")[6])
os.rename(b"bw/a", b"bw/b")
print(os.listdir("bw"))
os.remove(b"bw/b")
os.rmdir(b"bw")
print("bw" in os.listdir())
