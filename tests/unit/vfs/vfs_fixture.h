// A runtime with heap and Python stack, RAM disks as native block devices, and the
// tools that check a disk image from outside (fsck.fat, mtools, CPython).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extmod/vfs.h"
#include "extmod/vfs_fat.h"
#include "py/nlr.h"
#include "py/obj.h"

namespace vfstest {

// A disk in host memory, reached through the native block-device functions.
struct RamDisk {
  explicit RamDisk(size_t blocks) : data(blocks * 512, 0) {}
  std::vector<uint8_t> data;
  int reads = 0;
  int writes = 0;
};

class VfsTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A formatted FAT volume on disk (heap record, not mounted).
  fs_user_mount_t* new_volume(RamDisk* disk, bool format = true);
  // Runs source in __main__; the exception it raised, or null.
  zv_obj_t exec(const std::string& src);
  zv_obj_t global(const char* name);
  void set_global(const char* name, zv_obj_t value);
  std::vector<RamDisk*> disks_;
};

template <typename F>
zv_obj_t catch_raise(F&& fn) {
  nlr_buf_t nlr;
  if (nlr_push(&nlr) == 0) {
    fn();
    nlr_pop();
    return ZV_OBJ_NULL;
  }
  return static_cast<zv_obj_t>(nlr.ret_val);
}

std::string exc_text(zv_obj_t exc);  // "Type: message", or "" for null
// The errno of an OSError, or -1 when exc is something else.
int os_errno(zv_obj_t exc);
std::string str_of(zv_obj_t s);

// Writes the bytes to a fresh temporary file; its path.
std::string save_image(const std::vector<uint8_t>& bytes);
// Runs a shell command; its exit status and (through out) its stdout.
int run_cmd(const std::string& cmd, std::string* out);

}  // namespace vfstest
