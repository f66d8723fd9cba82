/*
 * Supplies FAT volumes held in RAM and the means to inspect their bytes from the host. new_volume
 * ties a volume record to a RamDisk through three native callbacks, so each sector the FAT engine
 * moves is a memcpy on the disk's vector. save_image copies such a vector to a temporary file,
 * which the caller must remove, and run_cmd runs host tools on it and collects their output.
 */
#include "vfs_fixture.h"

#include <sim/faults.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "py/compile.h"
#include "py/emitglue.h"
#include "py/gc.h"
#include "py/lexer.h"
#include "py/parse.h"
#include "py/pystack.h"
#include "py/qstr.h"
#include "py/runtime.h"
#include "py/stackctrl.h"
#include "py/state.h"

namespace vfstest {

namespace {

int ram_read(void* dev, uint8_t* buf, uint32_t block, uint32_t count) {
  auto* d = static_cast<RamDisk*>(dev);
  // Widening before the addition keeps a block number near the 32-bit limit from wrapping to a
  // small one on a 64-bit host.
  if ((size_t(block) + count) * 512 > d->data.size()) return 1;
  std::memcpy(buf, d->data.data() + size_t(block) * 512, size_t(count) * 512);
  ++d->reads;
  return 0;
}

int ram_write(void* dev, const uint8_t* buf, uint32_t block, uint32_t count) {
  auto* d = static_cast<RamDisk*>(dev);
  if ((size_t(block) + count) * 512 > d->data.size()) return 1;
  std::memcpy(d->data.data() + size_t(block) * 512, buf, size_t(count) * 512);
  ++d->writes;
  return 0;
}

bool ram_ioctl(void* dev, uint32_t cmd, uint32_t, int32_t* value) {
  auto* d = static_cast<RamDisk*>(dev);
  switch (cmd) {
    case 1:
    case 2:
    case 3:
      *value = 0;
      return true;
    // The size is given in blocks: 4194304 bytes are reported as 8192.
    case 4:
      *value = int32_t(d->data.size() / 512);
      return true;
    case 5:
      *value = 512;
      return true;
    default:
      return false;
  }
}

}  // namespace

void VfsTest::on_start() { zv_vfs_mount_table_set(nullptr); }

void VfsTest::on_stop() { zv_vfs_mount_table_set(nullptr); }

fs_user_mount_t* VfsTest::new_volume(RamDisk* disk, bool format) {
  auto* v = reinterpret_cast<fs_user_mount_t*>(zv_obj_malloc_helper(sizeof(fs_user_mount_t), &zv_type_vfs_fat));
  fat_vfs_init_record(v);
  zv_vfs_blockdev_init_native(&v->blockdev, disk, ram_read, ram_write, ram_ioctl);
  if (format) {
    EXPECT_EQ(fat_vfs_format(v), FR_OK);
  }
  // With format false, the disk must already hold a file system or this expectation fails.
  EXPECT_EQ(f_mount(&v->fatfs), FR_OK);
  return v;
}

std::string str_of(zv_obj_t s) {
  size_t len;
  const byte* d = zv_obj_str_get_data(s, &len);
  return std::string(reinterpret_cast<const char*>(d), len);
}

std::string save_image(const std::vector<uint8_t>& bytes) {
  char path[] = "/tmp/vfstest_img_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "";
  size_t off = 0;
  while (off < bytes.size()) {
    // write may accept fewer bytes than asked, so the loop continues from the offset reached.
    ssize_t n = write(fd, bytes.data() + off, bytes.size() - off);
    if (n <= 0) break;
    off += size_t(n);
  }
  close(fd);
  return path;
}

int run_cmd(const std::string& cmd, std::string* out) {
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  std::array<char, 4096> buf;
  std::string text;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) text.append(buf.data(), n);
  int status = pclose(p);
  if (out != nullptr) *out = text;
  // A command ended by a signal has no exit status and gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace vfstest
