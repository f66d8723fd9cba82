// Volumes on block devices written in Python: transfers, result mapping, refused
// sector sizes, and buffers that die with the call.
#include <zephyr/sys/errno_values.h>

#include <cstdio>
#include <string>

#include "py/objarray.h"
#include "py/runtime.h"
#include "vfs_fixture.h"

namespace vfstest {
namespace {

// A RAM device over a bytearray; `mode` switches readblocks/writeblocks behaviour.
const char kDevice[] =
    "import storage\n"
    "class RAMDev:\n"
    "    def __init__(self, blocks, size=512):\n"
    "        self.size = size\n"
    "        self.blocks = blocks\n"
    "        self.data = bytearray(blocks * size)\n"
    "        self.mode = 'ok'\n"
    "        self.lengths = []\n"
    "        self.kept = None\n"
    "    def readblocks(self, n, buf):\n"
    "        self.lengths.append(len(buf))\n"
    "        if self.mode == 'false':\n"
    "            return False\n"
    "        if self.mode == 'one':\n"
    "            return 1\n"
    "        if self.mode == 'raise':\n"
    "            raise RuntimeError('device gone')\n"
    "        if self.mode == 'keep':\n"
    "            self.kept = buf\n"
    "        off = n * self.size\n"
    "        d = self.data\n"
    "        for i in range(len(buf)):\n"
    "            buf[i] = d[off + i]\n"
    "    def writeblocks(self, n, buf):\n"
    "        self.lengths.append(len(buf))\n"
    "        if self.mode == 'readonly':\n"
    "            return -30\n"
    "        off = n * self.size\n"
    "        d = self.data\n"
    "        for i in range(len(buf)):\n"
    "            d[off + i] = buf[i]\n"
    "    def ioctl(self, op, arg):\n"
    "        if op == 4:\n"
    "            return self.blocks\n"
    "        if op == 5:\n"
    "            return self.size\n"
    "        return 0\n"
    "class CountDev(RAMDev):\n"
    "    ioctl = None\n"
    "    def count(self):\n"
    "        return self.blocks\n";

// Tests keep their devices and results in Python globals. Source given to run() or exec() sees the
// names left by earlier calls, and the C++ side fetches values by name.
class PyBlockDev : public VfsTest {
 protected:
  // An exception fails the test with its text and the source that raised it. ASSERT_EQ leaves only
  // this helper, so the calling test goes on.
  void run(const std::string& src) {
    zv_obj_t exc = exec(src);
    ASSERT_EQ(exc, ZV_OBJ_NULL) << exc_text(exc) << "\nin:\n" << src;
  }
  // Copies the buffer, so the bytes no longer depend on the Python object they came from.
  std::vector<uint8_t> bytes_of(const char* name) {
    zv_buffer_info_t info;
    EXPECT_TRUE(zv_get_buffer(global(name), &info, ZV_BUFFER_READ));
    auto* p = static_cast<uint8_t*>(info.buf);
    return std::vector<uint8_t>(p, p + info.len);
  }
};

TEST_F(PyBlockDev, FormatMountWriteAndCheckTheImage) {
  run(std::string(kDevice) +
      "dev = RAMDev(200)\n"
      "storage.VfsFat.mkfs(dev)\n"
      "vol = storage.VfsFat(dev)\n"
      "storage.mount(vol, '/')\n"
      "with open('/hello.txt', 'w') as f:\n"
      "    f.write('from a Python device')\n"
      "with open('/hello.txt') as f:\n"
      "    back = f.read()\n"
      "assert back == 'from a Python device', back\n"
      "assert storage.getmount('/') is vol\n"
      "data = dev.data\n"
      "lengths = tuple(dev.lengths)\n");
  // Every buffer handed to the device is whole 512-byte blocks.
  zv_obj_t* lens;
  size_t n;
  // lengths has one entry per readblocks or writeblocks call. The script made a tuple of it, a
  // snapshot that later transfers do not extend.
  zv_obj_get_array(global("lengths"), &n, &lens);
  // With no transfers recorded the loop below would pass without checking anything.
  ASSERT_GT(n, 0u);
  for (size_t i = 0; i < n; ++i) EXPECT_EQ(zv_obj_get_int(lens[i]) % 512, 0);
  // Outside tools judge the image, so a mistake shared by the engine's writing and reading would
  // still show. The volume is never unmounted: closing the file has to be enough to bring
  // everything to the device.
  std::string path = save_image(bytes_of("data"));
  std::string out;
  EXPECT_EQ(run_cmd("fsck.fat -n " + path + " 2>&1", &out), 0) << out;
  // Unlike the fsck call this one leaves stderr out, because out is compared with the file's
  // contents. The variable turns off mtools' own sanity checks of the image.
  EXPECT_EQ(run_cmd("MTOOLS_SKIP_CHECK=1 mtype -i " + path + " ::/hello.txt", &out), 0);
  EXPECT_EQ(out, "from a Python device");
  std::remove(path.c_str());
}

TEST_F(PyBlockDev, DeviceWithCountInsteadOfIoctl) {
  // CountDev sets ioctl to None, which hides the inherited method, so the number of blocks has to
  // come from count().
  run(std::string(kDevice) +
      "dev = CountDev(160)\n"
      "storage.VfsFat.mkfs(dev)\n"
      "vol = storage.VfsFat(dev)\n"
      "storage.mount(vol, '/')\n"
      "with open('/c.bin', 'wb') as f:\n"
      "    f.write(b'counted')\n"
      "data = dev.data\n");
  std::string path = save_image(bytes_of("data"));
  std::string out;
  EXPECT_EQ(run_cmd("fsck.fat -n " + path + " 2>&1", &out), 0) << out;
  EXPECT_EQ(run_cmd("MTOOLS_SKIP_CHECK=1 mtype -i " + path + " ::/c.bin", &out), 0);
  EXPECT_EQ(out, "counted");
  std::remove(path.c_str());
}

TEST_F(PyBlockDev, OtherSectorSizesAreRefused) {
  for (const char* size : {"1024", "256", "4096"}) {
    // dev is assigned before the constructor raises, so it is still there for the mkfs call below.
    zv_obj_t exc = exec(std::string(kDevice) + "dev = RAMDev(64, " + size + ")\nstorage.VfsFat(dev)\n");
    ASSERT_NE(exc, ZV_OBJ_NULL) << size;
    EXPECT_TRUE(zv_obj_exception_match(exc, &zv_type_ValueError)) << size << ": " << exc_text(exc);
    exc = exec("storage.VfsFat.mkfs(dev)\n");
    ASSERT_NE(exc, ZV_OBJ_NULL) << size;
    EXPECT_TRUE(zv_obj_exception_match(exc, &zv_type_ValueError)) << size << ": " << exc_text(exc);
    // Nothing was transferred with the wrong size.
    run("assert dev.lengths == [], dev.lengths\n");
  }
}

TEST_F(PyBlockDev, ResultsOfReadblocksMapToErrors) {
  // 3000 bytes take 6 sectors, five full ones and 440 bytes, so reading the file needs several
  // blocks from the device.
  run(std::string(kDevice) +
      "dev = RAMDev(200)\n"
      "storage.VfsFat.mkfs(dev)\n"
      "vol = storage.VfsFat(dev)\n"
      "storage.mount(vol, '/')\n"
      "with open('/f.txt', 'w') as f:\n"
      "    f.write('x' * 3000)\n");
  // Through the engine every failed transfer is a disk error (EIO); the adapter's own
  // numbers are checked in ResultMappingOfTransfers.
  for (const char* mode : {"false", "one", "raise"}) {
    // A fresh engine mount, so the read has to reach the device.
    run(std::string("vol2 = storage.VfsFat(dev)\n"
                    "storage.umount('/')\n"
                    "storage.mount(vol2, '/')\n"
                    "dev.mode = '") + mode + "'\n");
    // vol2 was built while the device still worked and the mode was switched last, so the failure
    // falls on this read and not on the mount.
    zv_obj_t exc = exec("with open('/f.txt') as f:\n    f.read()\n");
    EXPECT_EQ(os_errno(exc), Z_EIO) << mode << ": " << exc_text(exc);
    // A lookup reads the directory and not the file's data, and has to report the same error.
    zv_obj_t exc2 = exec("storage.getmount('/').stat('/f.txt')\n");
    EXPECT_EQ(os_errno(exc2), Z_EIO) << mode << ": " << exc_text(exc2);
    // The next round builds a new volume, which needs a device that can be read.
    run("dev.mode = 'ok'\n");
  }
  // Back to a working device: everything is readable again.
  run("vol3 = storage.VfsFat(dev)\n"
      "storage.umount('/')\n"
      "storage.mount(vol3, '/')\n"
      "with open('/f.txt') as f:\n"
      "    assert len(f.read()) == 3000\n");
}

TEST_F(PyBlockDev, ResultMappingOfTransfers) {
  // Eight unformatted blocks are enough, since the adapter is called directly and no volume is
  // looked for.
  run(std::string(kDevice) + "dev = RAMDev(8)\n");
  fs_user_mount_t* v = nullptr;
  ASSERT_EQ(catch_raise([&] {
    // Built by hand because the VfsFat constructor would look for a volume that this device does
    // not have.
    v = reinterpret_cast<fs_user_mount_t*>(zv_obj_malloc_helper(sizeof(fs_user_mount_t), &zv_type_vfs_fat));
    fat_vfs_init_record(v);
    zv_vfs_blockdev_init(&v->blockdev, global("dev"));
  }), ZV_OBJ_NULL);
  // A global keeps the record reachable while the Python code below allocates.
  set_global("vol", zv_obj_from_ptr(v));
  uint8_t buf[512];
  struct Case {
    const char* mode;
    int want;
  };
  // In mode ok readblocks returns None, which counts as success. False and an exception both
  // become EIO, while a positive number is not a valid result and becomes EINVAL.
  const Case cases[] = {{"ok", 0}, {"false", -Z_EIO}, {"one", -Z_EINVAL}, {"raise", -Z_EIO}};
  for (const Case& c : cases) {
    run(std::string("dev.mode = '") + c.mode + "'\n");
    EXPECT_EQ(zv_vfs_blockdev_read(&v->blockdev, 1, 1, buf), c.want) << c.mode;
  }
  run("dev.mode = 'readonly'\n");
  // A negative number is passed on as an error: the device's -30 arrives as -Z_EROFS.
  EXPECT_EQ(zv_vfs_blockdev_write(&v->blockdev, 1, 1, buf), -Z_EROFS);
  // A device without writeblocks is read-only.
  v->blockdev.writeblocks[0] = ZV_OBJ_NULL;
  EXPECT_EQ(zv_vfs_blockdev_write(&v->blockdev, 1, 1, buf), -Z_EROFS);
  zv_obj_t count = ZV_OBJ_NULL;
  // The request runs the device's Python code, which could raise, so it is made inside
  // catch_raise.
  ASSERT_EQ(catch_raise([&] { count = zv_vfs_blockdev_ioctl(&v->blockdev, 4, 0); }), ZV_OBJ_NULL);
  EXPECT_EQ(zv_obj_get_int(count), 8);
  // A device missing readblocks is refused when the adapter is set up.
  zv_obj_t exc = exec("class Bad:\n    def ioctl(self, op, arg):\n        return 0\nstorage.VfsFat(Bad())\n");
  ASSERT_NE(exc, ZV_OBJ_NULL);
  EXPECT_TRUE(zv_obj_exception_match(exc, &zv_type_AttributeError)) << exc_text(exc);
}

// A device that keeps the buffer it was handed cannot reach the engine's memory later.
TEST_F(PyBlockDev, KeptBuffersAreDeadAfterTheCall) {
  // Mode keep is on only while the volume is built, so dev.kept is a buffer from one of those
  // reads. Later transfers run in mode ok and do not replace it. poke and peek then use it after
  // its call has ended.
  run(std::string(kDevice) +
      "dev = RAMDev(200)\n"
      "storage.VfsFat.mkfs(dev)\n"
      "dev.mode = 'keep'\n"
      "vol = storage.VfsFat(dev)\n"
      "dev.mode = 'ok'\n"
      "assert dev.kept is not None\n"
      "def poke():\n"
      "    try:\n"
      "        dev.kept[0] = 0x55\n"
      "    except ValueError:\n"
      "        return 'refused'\n"
      "    return 'written'\n"
      "def peek():\n"
      "    try:\n"
      "        return dev.kept[0]\n"
      "    except ValueError:\n"
      "        return 'refused'\n"
      "result = (poke(), peek())\n"
      "storage.mount(vol, '/')\n"
      "with open('/still.txt', 'w') as f:\n"
      "    f.write('fine')\n"
      "data = dev.data\n");
  zv_obj_t* r;
  // Writing and reading are tried separately, as a buffer that was merely read-only would refuse
  // just the first.
  zv_obj_get_array_fixed_n(global("result"), 2, &r);
  EXPECT_EQ(str_of(r[0]), "refused");
  EXPECT_EQ(str_of(r[1]), "refused");
  std::string path = save_image(bytes_of("data"));
  std::string out;
  // The engine went on to write a file after the attempts, and the image must still be consistent.
  EXPECT_EQ(run_cmd("fsck.fat -n " + path + " 2>&1", &out), 0) << out;
  std::remove(path.c_str());
}

}  // namespace
}  // namespace vfstest
