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
#include "runtime_fixture.h"

namespace vfstest {

// A disk in host memory, reached through the native block-device functions.
struct RamDisk {
  explicit RamDisk(size_t blocks) : data(blocks * 512, 0) {}
  std::vector<uint8_t> data;
  int reads = 0;
  int writes = 0;
};

class VfsTest : public testrt::RuntimeTest {
 protected:
  VfsTest() : RuntimeTest({.heap_bytes = 1024 * 1024, .pystack_bytes = 16384, .runtime = true}) {}
  void on_start() override;
  void on_stop() override;

  // A formatted FAT volume on disk (heap record, not mounted).
  fs_user_mount_t* new_volume(RamDisk* disk, bool format = true);
  std::vector<RamDisk*> disks_;
};

// exec runs source in __main__ (the exception it raised, or null); global and
// set_global reach its names.
using testrt::catch_raise;
using testrt::exec;
using testrt::global;
using testrt::set_global;
using testrt::exc_text;  // "Type: message", or "" for null
// The errno of an OSError, or -1 when exc is something else.
using testrt::os_errno;
std::string str_of(zv_obj_t s);

// Writes the bytes to a fresh temporary file; its path.
std::string save_image(const std::vector<uint8_t>& bytes);
// Runs a shell command; its exit status and (through out) its stdout.
int run_cmd(const std::string& cmd, std::string* out);

}  // namespace vfstest
