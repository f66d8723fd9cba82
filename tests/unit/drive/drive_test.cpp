// The internal drive's start-up, write protection, timed write-out and its view of the
// drive after the USB host wrote it, on a fresh erased flash image per test.
#include <gtest/gtest.h>

#include <zephyr/kernel.h>

#include <unistd.h>

#include <cstdio>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include <sim/flash.h>

#include "../sim_kernel/fixture.h"
#include "extmod/vfs.h"
#include "extmod/vfs_fat.h"
#include "lib/fat/fat_engine.h"
#include "supervisor/flash.h"
#include "supervisor/port.h"
#include "supervisor/shared/background_callback.h"
#include "supervisor/shared/filesystem.h"

namespace {

// Each test runs the drive code inside kt::run_main over simulated flash backed by an image file,
// and checks the outcome through FAT engine calls, the raw image bytes or the erase counts. Two
// engine records can look at the same blocks: Python's, fetched with filesystem_tavrin after
// filesystem_init has succeeded, and the host's, built by host_fs. Flash state is global, so
// set-up, teardown and reboot() all reset it. Data written through Python's record may stay in RAM
// until filesystem_flush or the timed write-out, so tests flush before they reboot or let the host
// in.
uint64_t total_erases() {
  std::vector<uint32_t> c = sim::flash_erase_counts();
  // accumulate adds in the type of its initial value, so the 64-bit zero keeps the sum of 32-bit
  // counts from wrapping.
  return std::accumulate(c.begin(), c.end(), uint64_t(0));
}

// Failures come back as marker strings, so a comparison in a test reports them directly. An empty
// file gives an empty string, which stays distinct from a missing one.
std::string read_file(FATFS* fs, const char* path) {
  FIL f;
  if (f_open(fs, &f, path, FA_READ) != FR_OK) return "<missing>";
  std::string out(static_cast<size_t>(f_size(&f)), '\0');
  UINT got = 0;
  FRESULT r = f_read(&f, out.data(), static_cast<UINT>(out.size()), &got);
  // Closed before the result is judged, so the failure path does not leave the file open.
  f_close(&f);
  if (r != FR_OK || got != out.size()) return "<unreadable>";
  return out;
}

// Replaces any existing file of that name, because FA_CREATE_ALWAYS truncates it.
FRESULT write_file(FATFS* fs, const char* path, const std::string& data) {
  FIL f;
  FRESULT r = f_open(fs, &f, path, FA_WRITE | FA_CREATE_ALWAYS);
  if (r != FR_OK) return r;
  UINT put = 0;
  r = f_write(&f, data.data(), static_cast<UINT>(data.size()), &put);
  FRESULT c = f_close(&f);
  // The first error wins. The close result matters as well, since closing is what writes out the
  // file's remaining cached data and its directory entry.
  return r != FR_OK ? r : c;
}

// Directories get a trailing slash. The sorted set makes comparisons independent of the order of
// entries on disk.
std::set<std::string> names_in(FATFS* fs, const char* dir) {
  std::set<std::string> names;
  FF_DIR d;
  if (f_opendir(fs, &d, dir) != FR_OK) return {"<no dir>"};
  FILINFO fi;
  // The engine signals the end of the directory with an empty name, not with an error code.
  while (f_readdir(&d, &fi) == FR_OK && fi.fname[0] != '\0') {
    names.insert(std::string(fi.fname) + ((fi.fattrib & AM_DIR) ? "/" : ""));
  }
  f_closedir(&d);
  return names;
}

// The USB host's side of the drive: its own engine record over the same block device,
// writing through the host-write entry as the mass-storage driver does.
int host_write(void*, const uint8_t* src, uint32_t block, uint32_t count) {
  return flash_host_write_blocks(src, block, count);
}

// Static because host_fs returns a pointer into it. There is one record, so a second host_fs call
// resets the volume that an earlier pointer refers to.
fs_user_mount_t host_volume;

// Nothing is mounted here: the engine mounts a fresh record on its first path access. A call to
// this function therefore also gives a view that starts from the blocks and not from earlier
// cached state.
FATFS* host_fs() {
  fat_vfs_init_record(&host_volume);
  host_volume.base.type = &zv_type_vfs_fat;
  zv_vfs_blockdev_init_native(&host_volume.blockdev, &host_volume, flash_read_blocks, host_write, flash_ioctl);
  host_volume.fatfs.part = 1;
  return &host_volume.fatfs;
}

class Drive : public kt::Kernel {
 protected:
  void SetUp() override {
    kt::Kernel::SetUp();
    // The process id and test name keep tests that run in parallel from sharing an image.
    path_ = testing::TempDir() + "emberlyn_drive_fs_" + std::to_string(getpid()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name();
    // A leftover image would be opened with its old contents, so it has to go before flash_open.
    std::remove(path_.c_str());
    std::string error;
    ASSERT_TRUE(sim::flash_open(path_, &error)) << error;
    supervisor_flash_reset_state();
  }
  void TearDown() override {
    supervisor_flash_reset_state();
    std::remove(path_.c_str());
    kt::Kernel::TearDown();
  }
  // As after a chip reset: RAM state gone, the image re-read.
  void reboot() {
    // No flush is requested first, so a test that wants its writes to survive must call
    // filesystem_flush before rebooting.
    supervisor_flash_reset_state();
    std::string error;
    ASSERT_TRUE(sim::flash_open(path_, &error)) << error;
  }
  std::string path_;
};

TEST_F(Drive, BlankFlashIsNotFormattedWithoutLeave) {
  kt::run_main([] {
    EXPECT_FALSE(filesystem_init(false, false));
    EXPECT_FALSE(filesystem_present());
    EXPECT_EQ(filesystem_tavrin(), nullptr);
    // Refusing is not enough: the flash must also be untouched, with not one page erased.
    EXPECT_EQ(total_erases(), 0u);
    return 0;
  });
}

TEST_F(Drive, BlankFlashIsFormattedLabelledAndPopulated) {
  kt::run_main([] {
    EXPECT_TRUE(filesystem_init(true, false));
    EXPECT_TRUE(filesystem_present());
    fs_user_mount_t* vfs = filesystem_tavrin();
    EXPECT_NE(vfs, nullptr);
    // EXPECT does not stop the test, and ASSERT cannot be used in a lambda that returns a value
    // because it expands to a plain return. The null case therefore has to leave by hand.
    if (vfs == nullptr) return 1;
    FATFS* fs = &vfs->fatfs;
    char label[40] = {};
    EXPECT_EQ(f_getlabel(fs, label, sizeof label, nullptr), FR_OK);
    EXPECT_STREQ(label, "TAVRIN");
    EXPECT_EQ(names_in(fs, "/"), (std::set<std::string>{".fseventsd/", ".metadata_never_index", ".Trashes",
                                                         ".Trash-1000", "sd/", "settings.toml", "code.py", "lib/"}));
    EXPECT_EQ(names_in(fs, "/.fseventsd"), (std::set<std::string>{"no_log"}));
    EXPECT_EQ(names_in(fs, "/sd"), (std::set<std::string>{"placeholder.txt"}));
    EXPECT_EQ(names_in(fs, "/lib"), (std::set<std::string>{}));
    EXPECT_EQ(read_file(fs, "/code.py"), "print(\"Hello World!\")\n");
    EXPECT_EQ(read_file(fs, "/sd/placeholder.txt"), "SD cards mounted at /sd will hide this file from Python.\n");
    EXPECT_EQ(read_file(fs, "/settings.toml"), "");
    EXPECT_EQ(read_file(fs, "/.Trashes"), "");
    // The mount table holds the drive at "/" and nothing else.
    zv_vfs_mount_t* m = zv_vfs_mount_table();
    EXPECT_NE(m, nullptr);
    if (m != nullptr) {
      EXPECT_STREQ(m->str, "/");
      EXPECT_EQ(m->len, 1u);
      EXPECT_EQ(m->obj, ZV_OBJ_FROM_PTR(vfs));
      EXPECT_EQ(m->next, nullptr);
    }
    // Everything reached flash: nothing is left dirty.
    EXPECT_FALSE(supervisor_flash_dirty());
    return 0;
  });
}

TEST_F(Drive, AnExistingDriveIsMountedAsItIsAndNeverFormattedAgain) {
  kt::run_main([] {
    EXPECT_TRUE(filesystem_init(true, false));
    FATFS* fs = &filesystem_tavrin()->fatfs;
    EXPECT_EQ(write_file(fs, "/code.py", "print('mine')\n"), FR_OK);
    EXPECT_EQ(f_unlink(fs, "/settings.toml"), FR_OK);
    // Pushes the edit and the deletion to flash, so that they are there after the reboot below.
    filesystem_flush();
    return 0;
  });
  reboot();
  // Taken after the image is reopened, so only erases made by the second start-up count against
  // it.
  uint64_t erases_before = total_erases();
  kt::run_main([&] {
    EXPECT_TRUE(filesystem_init(true, false));
    FATFS* fs = &filesystem_tavrin()->fatfs;
    EXPECT_EQ(read_file(fs, "/code.py"), "print('mine')\n");
    // A default file that the user deleted is not put back, since the defaults are written only
    // when the drive is formatted.
    EXPECT_EQ(read_file(fs, "/settings.toml"), "<missing>");
    // Mounting an existing drive must not erase anything, even though formatting was allowed.
    EXPECT_EQ(total_erases(), erases_before);
    return 0;
  });
}

TEST_F(Drive, ForceCreateFormatsAnExistingDrive) {
  kt::run_main([] {
    EXPECT_TRUE(filesystem_init(true, false));
    FATFS* fs = &filesystem_tavrin()->fatfs;
    EXPECT_EQ(write_file(fs, "/extra.txt", "x"), FR_OK);
    filesystem_flush();
    // The first argument withholds leave to format a blank drive, but the second forces a format
    // regardless.
    EXPECT_TRUE(filesystem_init(false, true));
    // Fetched again after the second start-up instead of relying on the earlier pointer.
    fs = &filesystem_tavrin()->fatfs;
    EXPECT_EQ(read_file(fs, "/extra.txt"), "<missing>");
    EXPECT_EQ(read_file(fs, "/code.py"), "print(\"Hello World!\")\n");
    return 0;
  });
}

TEST_F(Drive, PathsBelongToTheInternalDriveWithTheirWholePath) {
  kt::run_main([] {
    EXPECT_TRUE(filesystem_init(true, false));
    const struct {
      const char* path;
      // The drive is mounted at "/", so no prefix is stripped. The last path does not exist on the
      // drive: the lookup goes by mount point and not by file.
      const char* inside;
    } cases[] = {{"/", "/"}, {"/code.py", "/code.py"}, {"/lib/x/y.py", "/lib/x/y.py"}};
    for (const auto& c : cases) {
      const char* inside = nullptr;
      EXPECT_EQ(filesystem_for_path(c.path, &inside), filesystem_tavrin()) << c.path;
      EXPECT_STREQ(inside, c.inside) << c.path;
    }
    return 0;
  });
}

TEST_F(Drive, WritabilityFollowsProtectionUsbAndIgnoreBits) {
  struct Case {
    bool protect, usb, ignore, python_writes, usb_writes;
  };
  // Columns are protect, usb, ignore, then the expected Python and USB answers. With protection
  // off or ignored, both sides may write. With it on, exactly one may: USB if the usb bit is set,
  // otherwise Python.
  const Case cases[] = {
      {false, false, false, true, true}, {false, true, false, true, true},  {true, true, false, false, true},
      {true, false, false, true, false}, {true, true, true, true, true},    {true, false, true, true, true},
  };
  kt::run_main([&] {
    EXPECT_TRUE(filesystem_init(true, false));
    fs_user_mount_t* vfs = filesystem_tavrin();
    for (const Case& c : cases) {
      filesystem_set_internal_concurrent_write_protection(c.protect);
      filesystem_set_internal_writable_by_usb(c.usb);
      filesystem_set_ignore_write_protection(vfs, c.ignore);
      EXPECT_EQ(filesystem_is_writable_by_python(vfs), c.python_writes) << c.protect << c.usb << c.ignore;
      EXPECT_EQ(filesystem_is_writable_by_usb(vfs), c.usb_writes) << c.protect << c.usb << c.ignore;
    }
    // The main loop's default: the host owns the drive.
    filesystem_set_ignore_write_protection(vfs, false);
    filesystem_set_internal_concurrent_write_protection(true);
    filesystem_set_internal_writable_by_usb(true);
    EXPECT_FALSE(filesystem_is_writable_by_python(vfs));
    EXPECT_TRUE(filesystem_is_writable_by_usb(vfs));
    return 0;
  });
}

TEST_F(Drive, TheTickWritesDirtyBlocksOutAboutASecondAfterTheFirstWrite) {
  const std::string first(4096, 'A');
  const std::string second(4096, 'B');
  const std::string image = path_;
  // Opens the image file separately, so it sees only what has reached the simulated flash and not
  // the page cache. A missing or short file counts as not found.
  auto image_has = [&](const std::string& what) {
    FILE* f = std::fopen(image.c_str(), "rb");
    std::string bytes(sim::kFlashSize, '\0');
    size_t got = f != nullptr ? std::fread(bytes.data(), 1, bytes.size(), f) : 0;
    if (f != nullptr) std::fclose(f);
    return got == bytes.size() && bytes.find(what) != std::string::npos;
  };
  kt::run_main([&] {
    port_init();  // the supervisor tick's timer
    EXPECT_TRUE(filesystem_init(true, false));
    FATFS* fs = &filesystem_tavrin()->fatfs;
    EXPECT_EQ(write_file(fs, "/data.bin", first), FR_OK);
    // Starts from a clean cache, so the dirty state seen later comes only from the overwrite with
    // B.
    filesystem_flush();
    EXPECT_FALSE(supervisor_flash_dirty());
    // Overwritten in place and left open: the blocks sit in the RAM page cache.
    FIL f;
    // FA_OPEN_EXISTING keeps the old contents and clusters, so the write replaces data in place
    // without allocating space.
    EXPECT_EQ(f_open(fs, &f, "/data.bin", FA_WRITE | FA_OPEN_EXISTING), FR_OK);
    UINT put = 0;
    EXPECT_EQ(f_write(&f, second.data(), static_cast<UINT>(second.size()), &put), FR_OK);
    EXPECT_TRUE(supervisor_flash_dirty());
    EXPECT_FALSE(image_has(second));
    // Half a second of board time: not yet.
    k_sleep(K_MSEC(500));
    // Running the callbacks early shows that they do not write out on their own account before the
    // countdown has ended.
    background_callback_run_all();
    EXPECT_TRUE(supervisor_flash_dirty());
    EXPECT_FALSE(image_has(second));
    k_sleep(K_MSEC(600));
    // By now 500 + 600 = 1100 ms have passed, more than the 1000 ms interval. The tick has only
    // raised the flag; the write-out itself happens when the background callbacks run, on the next
    // line.
    EXPECT_TRUE(filesystem_flush_requested);
    background_callback_run_all();
    EXPECT_FALSE(filesystem_flush_requested);
    EXPECT_FALSE(supervisor_flash_dirty());
    EXPECT_TRUE(image_has(second));
    // Closed last, because closing would itself write to the drive and hide whether the tick had
    // done the work.
    EXPECT_EQ(f_close(&f), FR_OK);
    return 0;
  });
}

TEST_F(Drive, TickCountdownReloadsAndStopsAtZero) {
  filesystem_flush_requested = false;
  // Three ticks count 3, 2, 1 down to 0. Only the third raises the flag, and it also reloads the
  // countdown with 1000.
  filesystem_flush_interval_ms = 3;
  filesystem_tick();
  filesystem_tick();
  EXPECT_FALSE(filesystem_flush_requested);
  filesystem_tick();
  EXPECT_TRUE(filesystem_flush_requested);
  EXPECT_EQ(filesystem_flush_interval_ms, 1000);
  filesystem_flush_requested = false;
  // Zero means stopped: a tick must neither go below it nor raise the flag again.
  filesystem_flush_interval_ms = 0;
  filesystem_tick();
  EXPECT_FALSE(filesystem_flush_requested);
  EXPECT_EQ(filesystem_flush_interval_ms, 0);
  // The countdown is a global, so the ordinary interval is put back for whatever runs next.
  filesystem_flush_interval_ms = 1000;
}

// The host adds a file and fills the drive while Python's engine has the volume mounted
// with its FAT window and free count cached: Python must see the new file and the new
// free count, and its own next write must not put back a stale FAT.
TEST_F(Drive, PythonSeesWhatTheHostWroteAndDoesNotUndoIt) {
  // The second round repeats the scenario with a file held open, where refreshing Python's view
  // must not break the open handle.
  for (bool python_file_open : {false, true}) {
    SCOPED_TRACE(python_file_open ? "a Python file open" : "nothing open");
    kt::run_main([&] {
      // Round one formats because the flash is blank. Round two finds the first round's files on
      // the same image, so it forces a format to start from the defaults again.
      EXPECT_TRUE(filesystem_init(true, /*force_create=*/python_file_open));
      fs_user_mount_t* vfs = filesystem_tavrin();
      FATFS* fs = &vfs->fatfs;
      DWORD free_before = 0;
      EXPECT_EQ(f_getfree(fs, &free_before), FR_OK);
      EXPECT_EQ(read_file(fs, "/code.py"), "print(\"Hello World!\")\n");  // root dir in the window
      FIL held;
      if (python_file_open) {
        EXPECT_EQ(f_open(fs, &held, "/settings.toml", FA_READ), FR_OK);
      }
      // The host reads the blocks afresh, so Python's pending changes have to be on flash before
      // it starts.
      filesystem_flush();

      FATFS* host = host_fs();
      const std::string big(64 * 1024, 'h');
      EXPECT_EQ(write_file(host, "/from_host.bin", big), FR_OK);
      EXPECT_EQ(write_file(host, "/code.py", "print('host')\n"), FR_OK);
      // Preset to a value that is not success, so the zero below proves that the ioctl filled it
      // in.
      int32_t synced = -1;
      EXPECT_TRUE(flash_ioctl(&host_volume, 3, 0, &synced));  // the host's sync
      EXPECT_EQ(synced, 0);
      DWORD host_free = 0;
      EXPECT_EQ(f_getfree(host, &host_free), FR_OK);
      EXPECT_LT(host_free, free_before);

      // This is the step under test: afterwards the reads through Python's record must match what
      // the host left on flash.
      filesystem_revalidate(vfs);
      EXPECT_EQ(read_file(fs, "/from_host.bin"), big);
      EXPECT_EQ(read_file(fs, "/code.py"), "print('host')\n");
      DWORD free_now = 0;
      EXPECT_EQ(f_getfree(fs, &free_now), FR_OK);
      EXPECT_EQ(free_now, host_free);
      // Python's own write afterwards keeps the host's file intact.
      EXPECT_EQ(write_file(fs, "/py.txt", std::string(8192, 'p')), FR_OK);
      if (python_file_open) {
        EXPECT_EQ(f_close(&held), FR_OK);
      }
      filesystem_flush();
      f_unmount(host);
      // A fresh record makes both reads go through a new mount, not through the FAT data that the
      // host side had cached.
      FATFS* again = host_fs();
      EXPECT_EQ(read_file(again, "/from_host.bin"), big);
      EXPECT_EQ(read_file(again, "/py.txt"), std::string(8192, 'p'));
      return 0;
    });
    // Drops the RAM state between the rounds; the image itself is kept.
    supervisor_flash_reset_state();
  }
}

}  // namespace
