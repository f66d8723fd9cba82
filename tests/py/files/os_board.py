# The board's own answers: the root of the tree, mount points, calls across volumes,
# the storage write-policy calls, uname, statvfs and settings values.
import os
import storage


class RAMDev:
    def __init__(self, blocks):
        self.blocks = blocks
        self.data = bytearray(blocks * 512)
        self.syncs = 0

    def readblocks(self, n, buf):
        off = n * 512
        buf[:] = self.data[off:off + len(buf)]

    def writeblocks(self, n, buf):
        off = n * 512
        self.data[off:off + len(buf)] = buf

    def ioctl(self, op, arg):
        if op == 4:
            return self.blocks
        if op == 5:
            return 512
        if op == 3:
            self.syncs += 1
        return 0


def err(label, fn, *args, **kw):
    try:
        fn(*args, **kw)
        print(label, "no error")
    except Exception as e:
        print(label, type(e).__name__, e.errno if isinstance(e, OSError) else e)


print(os.__name__, os.sep, os.unlink is os.remove)
u = os.uname()
print(u)
print(u.sysname, u.nodename, u.release, u.version, u.machine, sep="|")
print(u[4] == u.machine, len(u), os.uname() is u)

# The root of the tree.
print(os.stat("/"))
print(sorted(os.listdir("/")) == sorted(os.listdir("/lib/../")), "lib" in os.listdir("/"))
print(os.stat("/code.py")[0] & 0x8000 != 0, os.stat("/code.py")[6])
os.chdir("/lib")
with open("x.py", "w") as f:
    f.write("pass\n")
print(os.getcwd(), os.listdir(), os.listdir("/lib/"), os.listdir("."))
os.chdir("/")
err("mkdir /", os.mkdir, "/")
err("mkdir //", os.mkdir, "//")
err("open /", open, "/")
err("remove /", os.remove, "/")
err("rmdir /", os.rmdir, "/")
err("listdir file", os.listdir, "/code.py")

# FAT answers that differ from a host file system.
os.mkdir("/full")
with open("/full/f", "w") as f:
    f.write("x")
err("rmdir non-empty", os.rmdir, "/full")
err("utime bad times", os.utime, "/full/f", 5)
os.utime("/full/f", (1600000000, 0))
print(os.stat("/full/f")[8] > 0)

# A second volume at /sd: mount point answers and calls across volumes.
dev = RAMDev(96)
storage.VfsFat.mkfs(dev)
vol = storage.VfsFat(dev)
storage.mount(vol, "/sd")
err("mkdir /sd", os.mkdir, "/sd")
err("mkdir /sd/", os.mkdir, "/sd/")
os.mkdir("/sd/new")
print(os.listdir("/sd"), [e[0] for e in vol.ilistdir("/")])
print(os.stat("/sd")[0] & 0x4000 != 0, os.stat("/sd/new")[0] & 0x4000 != 0)
with open("/a.txt", "w") as f:
    f.write("root")
err("rename across", os.rename, "/a.txt", "/sd/a.txt")
err("rename across back", os.rename, "/sd/new", "/new")
os.rename("/sd/new", "/sd/renamed")
# Relative paths go to the current volume, so the check applies to them as well.
os.chdir("/sd")
with open("rel.txt", "w") as f:
    f.write("on sd")
err("rename relative across", os.rename, "rel.txt", "/rel.txt")
os.rename("rel.txt", "/sd/rel2.txt")
print(sorted(os.listdir()), os.getcwd())
os.remove("rel2.txt")
os.chdir("/")
print(os.listdir("/sd"), "a.txt" in os.listdir("/"))
print(os.statvfs("/sd")[0], os.statvfs("/sd")[9])
print(storage.getmount("/sd") is vol, storage.getmount("/") is not vol)
err("getmount inside", storage.getmount, "/sd/renamed")
err("getmount /lib", storage.getmount, "/lib")
err("remount /lib", storage.remount, "/lib", readonly=False)
err("remount inside /sd", storage.remount, "/sd/renamed")
err("remount /sd", storage.remount, "/sd", False)
# sync reaches every mounted volume's device.
before = dev.syncs
print(os.sync(), dev.syncs - before)
storage.umount("/sd")
err("umount again", storage.umount, "/sd")
print("placeholder.txt" in os.listdir("/sd"))

# storage calls this board answers with a refusal.
err("disable_usb_drive", storage.disable_usb_drive)
err("enable_usb_drive", storage.enable_usb_drive)
err("erase extended", storage.erase_filesystem, extended=True)
err("mount non-volume", storage.mount, dev, "/sd")

# Who may write the internal drive: Python, the USB host, or both.
storage.remount("/", readonly=True)
err("write while the host may", open, "/ro.txt", "w")
err("mkdir while the host may", os.mkdir, "/ro")
err("remove while the host may", os.remove, "/a.txt")
storage.remount("/", readonly=False)
with open("/rw.txt", "w") as f:
    f.write("x")
storage.remount("/", True, disable_concurrent_write_protection=True)
with open("/both.txt", "w") as f:
    f.write("x")
storage.remount("/")
print(sorted([n for n in os.listdir("/") if n in ("ro.txt", "ro", "rw.txt", "both.txt", "a.txt")]))

# The internal volume's numbers on a fresh drive.
print(os.statvfs("/"))

# Settings: raw text whatever the kind, the default for anything unusable.
with open("/settings.toml", "w") as f:
    f.write('NUM = 42\nS = "a\\tb\\u00e9"\nW = two words   \nBAD = "x" y\nZ = "a\\u0000b"\n[t]\nAFTER = 1\n')
for k in ("NUM", "S", "W", "BAD", "Z", "AFTER", "MISSING", "NU"):
    print(k, repr(os.getenv(k)), repr(os.getenv(k, 5)))
print(os.getenv(key="NUM", default=0))
# Longer than the first heap room the value is collected in.
with open("/settings.toml", "w") as f:
    f.write('LONG = "' + "0123456789" * 40 + '"\nBARE = ' + "ab" * 150 + "\n")
print(os.getenv("LONG") == "0123456789" * 40, os.getenv("BARE") == "ab" * 150)
err("getenv non-str", os.getenv, 5)

# Random bytes: the right length, and not the same bytes twice.
print(len(os.urandom(4)), os.urandom(32) != os.urandom(32))
err("urandom negative", os.urandom, -1)

# With the internal volume unmounted, nothing owns a path.
root = storage.getmount("/")
storage.umount(root)
err("stat unowned", os.stat, "/code.py")
err("listdir root", os.listdir, "/")
err("open unowned", open, "/code.py")
print(os.stat("/"), os.statvfs("/"))
