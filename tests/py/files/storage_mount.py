# A FAT volume on a block device written in Python, mounted inside the board's drive.
import storage


class RAMDev:
    def __init__(self, blocks):
        self.blocks = blocks
        self.data = bytearray(blocks * 512)

    def readblocks(self, n, buf):
        off = n * 512
        d = self.data
        for i in range(len(buf)):
            buf[i] = d[off + i]

    def writeblocks(self, n, buf):
        off = n * 512
        d = self.data
        for i in range(len(buf)):
            d[off + i] = buf[i]

    def ioctl(self, op, arg):
        if op == 4:
            return self.blocks
        if op == 5:
            return 512
        return 0


root = storage.getmount("/")
print(type(root).__name__)
root.mkdir("/mnt")
with open("/mnt/on_root.txt", "w") as f:
    f.write("hidden while mounted")

dev = RAMDev(96)
storage.VfsFat.mkfs(dev)
vol = storage.VfsFat(dev)
storage.mount(vol, "/mnt")
print(storage.getmount("/mnt") is vol)

# The mount shadows the root volume's directory.
try:
    open("/mnt/on_root.txt")
except OSError as e:
    print("shadowed", e.errno)
with open("/mnt/ram.txt", "w") as f:
    f.write("in RAM")
print([e[0] for e in vol.ilistdir("/")])
with open("/mnt/ram.txt") as f:
    print(f.read())

# ".." leaves the mounted volume.
with open("/mnt/../top.txt", "w") as f:
    f.write("on the drive")
print([e[0] for e in vol.ilistdir("/")])
with open("/top.txt") as f:
    print(f.read())

# Mounting on the same place again is refused; so is a missing directory.
try:
    storage.mount(storage.VfsFat(dev), "/mnt")
except OSError as e:
    print("taken", e.errno)
try:
    storage.mount(storage.VfsFat(dev), "/nowhere")
except RuntimeError:
    print("no mount point")

storage.umount("/mnt")
with open("/mnt/on_root.txt") as f:
    print(f.read())
try:
    storage.umount("/mnt")
except OSError as e:
    print("not mounted", e.errno)

# A device with other sectors is refused.
class BigSectors(RAMDev):
    def ioctl(self, op, arg):
        return 4096 if op == 5 else RAMDev.ioctl(self, op, arg)

try:
    storage.VfsFat(BigSectors(16))
except ValueError:
    print("sector size refused")
