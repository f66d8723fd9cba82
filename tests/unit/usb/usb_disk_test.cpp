// The USB device as the firmware sets it up, and the mass-storage disk driver under the
// host's transfers (through the stand-in's USB thread), on a fresh flash per test.
#include <gtest/gtest.h>

#include <zephyr/storage/disk_access.h>
#include <zephyr/sys/errno_values.h>
#include <zephyr/usb/usbd.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sim/flash.h>
#include <sim/usb.h>

#include "../sim_kernel/fixture.h"
#include "extmod/vfs_fat.h"
#include "lib/fat/fat_engine.h"
#include "platform/sim/host/nbd.h"
#include "ports/zephyr/supervisor/usb_disk.h"
#include "supervisor/flash.h"
#include "supervisor/shared/autoreload.h"
#include "supervisor/shared/filesystem.h"
#include "supervisor/shared/tick.h"
#include "supervisor/usb.h"

namespace {

using sim::MscResult;

// Runs f on a host thread, as the host computer's side of the bus.
template <typename F>
void as_host(F f) {
  // Joining at once makes the call synchronous, so f can capture the caller's locals by reference
  // and the results are complete when the test compares them.
  std::thread t(f);
  t.join();
}

std::string read_file(FATFS* fs, const char* path) {
  FIL f;
  // A failed open yields a text instead of a failure here, so the caller's comparison shows what
  // went wrong.
  if (f_open(fs, &f, path, FA_READ) != FR_OK) return "<missing>";
  std::string out(static_cast<size_t>(f_size(&f)), '\0');
  UINT got = 0;
  f_read(&f, out.data(), static_cast<UINT>(out.size()), &got);
  f_close(&f);
  return out;
}

// Gives each test a flash file named after the process and the test, so parallel runs do not share
// one. Flash, USB and auto-reload state is global and outlives the fixture, which is why it is
// reset on the way in and again on the way out.
class UsbDisk : public kt::Kernel {
 protected:
  void SetUp() override {
    kt::Kernel::SetUp();
    path_ = testing::TempDir() + "emberlyn_usb_" + std::to_string(getpid()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name();
    // Removed first, so that a file left by an aborted run with the same process id does not bring
    // its old contents along.
    std::remove(path_.c_str());
    std::string error;
    ASSERT_TRUE(sim::flash_open(path_, &error)) << error;
    supervisor_flash_reset_state();
    sim::usb_reset_for_tests();
    usb_reset_for_tests();
  }
  void TearDown() override {
    usb_reset_for_tests();
    sim::usb_reset_for_tests();
    autoreload_disable();
    autoreload_reset();
    // A test may end in the middle of a write burst, as the one with the failed write-out does. A
    // suspension left behind would hold off reloads in the next test.
    autoreload_resume(AUTORELOAD_SUSPEND_USB);
    supervisor_flash_reset_state();
    std::remove(path_.c_str());
    kt::Kernel::TearDown();
  }
  std::string path_;
};

// The drive as the main loop leaves it: the host owns it, Python reads.
void start_drive() {
  // With true as the first argument a volume is made on the fresh flash;
  // WithoutADriveThereIsNoMedium passes false and gets none.
  ASSERT_TRUE(filesystem_init(true, false));
  filesystem_set_internal_concurrent_write_protection(true);
  filesystem_set_internal_writable_by_usb(true);
}

// Stops the USB thread so that the scenario can end.
void stop_usb() { usbd_disable(usb_device_context()); }

TEST_F(UsbDisk, TheDeviceEnumeratesAsTheCompositeDeviceItWasGiven) {
  kt::run_main([] {
    start_drive();
    usb_init();
    sim::UsbDeviceView v = sim::usb_device_view();
    EXPECT_TRUE(v.enabled);
    const std::vector<uint8_t> expected = {18,   0x01, 0x00, 0x02, 0xEF, 0x02, 0x01, 64,   0x15,
                                           0x19, 0x01, 0xEB, 0x03, 0x04, 1,    2,    0,    1};
    EXPECT_EQ(v.device_descriptor, expected);
    EXPECT_EQ(v.language, 0x0409);
    EXPECT_EQ(v.manufacturer, "Nordic Semiconductor");
    EXPECT_EQ(v.product, "nRF5340 DK");
    EXPECT_EQ(v.configuration, "FS Configuration");
    EXPECT_EQ(v.config_attributes, 0x80);  // bus powered
    EXPECT_EQ(v.config_power, 100);
    // No ports were chosen here, so this is the default: the console without the data port.
    EXPECT_EQ(v.functions, (std::vector<std::string>{"cdc_acm_0", "msc_0"}));
    EXPECT_EQ(v.interface_strings, (std::vector<std::string>{"Emberlyn Console"}));
    EXPECT_EQ(v.msc_disk, "TAVRIN");
    EXPECT_EQ(v.msc_vendor, "Zephyr");
    EXPECT_EQ(v.msc_product, "FlashDisk");
    EXPECT_EQ(v.msc_revision, "0.00");
    stop_usb();
    return 0;
  });
}

TEST_F(UsbDisk, TheCdcPortsFollowTheFlagsBootPyLeft) {
  const struct {
    bool console, data;
    std::vector<std::string> functions, strings;
  } cases[] = {
      {false, true, {"cdc_acm_1", "msc_0"}, {"Emberlyn Data"}},
      {true, true, {"cdc_acm_0", "cdc_acm_1", "msc_0"}, {"Emberlyn Console", "Emberlyn Data"}},
      {false, false, {"msc_0"}, {}},
  };
  for (const auto& c : cases) {
    // Each round starts from a device that is not set up, since the port choice has to be made
    // before usb_init builds the functions from it. No drive is made either, and msc_0 is listed
    // all the same.
    usb_reset_for_tests();
    sim::usb_reset_for_tests();
    kt::run_main([&] {
      usb_cdc_set_enabled(c.console, c.data);
      usb_init();
      sim::UsbDeviceView v = sim::usb_device_view();
      EXPECT_EQ(v.functions, c.functions) << c.console << c.data;
      EXPECT_EQ(v.interface_strings, c.strings) << c.console << c.data;
      stop_usb();
      return 0;
    });
    // SetUp and TearDown run once per test, not per round, so the kernel is put back to its start
    // before run_main is entered again.
    sim::kernel_reset_for_tests();
  }
}

TEST_F(UsbDisk, StatusClaimsAWritableDriveAndReportsProtectionOtherwise) {
  kt::run_main([] {
    start_drive();
    fs_user_mount_t* vfs = filesystem_tavrin();
    // Someone else's claim keeps the host out.
    vfs->blockdev.flags |= kBlockdevUsbClaimed;
    EXPECT_EQ(usb_disk_status(nullptr), DISK_STATUS_WR_PROTECT);
    EXPECT_FALSE(usb_disk_locked());
    vfs->blockdev.flags &= uint16_t(~kBlockdevUsbClaimed);
    // Asking for the status has an effect: on a writable drive that nobody has claimed, the driver
    // takes the claim and reports itself locked.
    EXPECT_EQ(usb_disk_status(nullptr), DISK_STATUS_OK);
    EXPECT_TRUE(usb_disk_locked());
    EXPECT_TRUE(vfs->blockdev.flags & kBlockdevUsbClaimed);
    // Python took the drive (storage.remount("/", readonly=False)).
    filesystem_set_internal_writable_by_usb(false);
    // Having claimed the drive before does not help the host: the permission is looked at again
    // with each status question.
    EXPECT_EQ(usb_disk_status(nullptr), DISK_STATUS_WR_PROTECT);
    filesystem_set_internal_writable_by_usb(true);
    EXPECT_EQ(usb_disk_status(nullptr), DISK_STATUS_OK);
    return 0;
  });
}

TEST_F(UsbDisk, WithoutADriveThereIsNoMedium) {
  kt::run_main([] {
    EXPECT_FALSE(filesystem_init(false, false));
    usb_init();
    // Results start at a value that the checks below reject, so a host call that never stored its
    // result cannot pass. The other tests do the same.
    MscResult status = MscResult::Ok, read = MscResult::Ok;
    uint8_t buf[512];
    as_host([&] {
      status = sim::usb_msc_status();
      read = sim::usb_msc_read(0, 1, buf);
    });
    EXPECT_EQ(status, MscResult::NoMedia);
    EXPECT_EQ(read, MscResult::NoMedia);
    stop_usb();
    return 0;
  });
}

TEST_F(UsbDisk, ReadsSeeTheBootRecordAndTheVolumeAndStopAtTheEnd) {
  kt::run_main([] {
    start_drive();
    usb_init();
    uint32_t sectors = 0, size = 0;
    std::vector<uint8_t> buf(3 * 512);
    MscResult cap = MscResult::Failed, first = MscResult::Failed, last = MscResult::Failed,
              beyond = MscResult::Ok, straddling = MscResult::Ok;
    as_host([&] {
      cap = sim::usb_msc_capacity(&sectors, &size);
      first = sim::usb_msc_read(0, 2, buf.data());
      // The first read fills bytes 0 to 1023, so this one goes into the third sector of the
      // buffer.
      last = sim::usb_msc_read(sectors - 1, 1, buf.data() + 1024);
      beyond = sim::usb_msc_read(sectors, 1, buf.data());
      // Starts on a sector that exists and runs one past the end; the whole request is refused,
      // not just its second half.
      straddling = sim::usb_msc_read(sectors - 1, 2, buf.data());
    });
    EXPECT_EQ(cap, MscResult::Ok);
    // The extra sector is the boot record at sector 0, which puts the volume's own boot sector at
    // sector 1.
    EXPECT_EQ(sectors, supervisor_flash_get_block_count() + 1);
    EXPECT_EQ(size, 512u);
    EXPECT_EQ(first, MscResult::Ok);
    EXPECT_EQ(last, MscResult::Ok);
    EXPECT_EQ(beyond, MscResult::OutOfRange);
    EXPECT_EQ(straddling, MscResult::OutOfRange);
    // The class checks the range, and so does the driver itself.
    uint8_t one[512];
    EXPECT_EQ(usb_disk_read(nullptr, one, sectors, 1), -Z_EIO);
    // one has room for a single sector while two are asked for, so the range has to be refused
    // before anything is copied.
    EXPECT_EQ(usb_disk_read(nullptr, one, sectors - 1, 2), -Z_EIO);
    // 0xFFFFFFFF + 2 wraps to 1 in 32 bits, so a check of the plain sum against the sector count
    // would accept this.
    EXPECT_EQ(usb_disk_read(nullptr, one, 0xFFFFFFFFu, 2), -Z_EIO);
    stop_usb();
    return 0;
  });
}

TEST_F(UsbDisk, AWriteBurstSuspendsAutoReloadUntilTheSyncThenTheQuietTimeRuns) {
  kt::run_main([] {
    start_drive();
    autoreload_enable();
    usb_init();
    FATFS* fs = &filesystem_tavrin()->fatfs;
    // database already counts from the start of the disk, so the sum serves both the host's write
    // and flash_read_blocks below.
    const uint32_t data_sector = static_cast<uint32_t>(fs->database) + 40;
    std::vector<uint8_t> block(512, 0x5A);
    MscResult w = MscResult::Failed, s = MscResult::Failed;
    as_host([&] { w = sim::usb_msc_write(data_sector, 1, block.data()); });
    EXPECT_EQ(w, MscResult::Ok);
    EXPECT_TRUE(usb_disk_content_written());
    // Mid-burst: a trigger from elsewhere is ignored and nothing is pending.
    autoreload_trigger();
    EXPECT_FALSE(autoreload_pending());
    as_host([&] { s = sim::usb_msc_sync(); });
    EXPECT_EQ(s, MscResult::Ok);
    EXPECT_FALSE(usb_disk_content_written());
    // Nothing has called autoreload_trigger since the ignored one, so the sync itself both lifted
    // the suspension and started the reload.
    EXPECT_TRUE(autoreload_pending());
    EXPECT_EQ(supervisor_get_run_reason(), RUN_REASON_AUTO_RELOAD);
    EXPECT_FALSE(autoreload_ready());
    // The two waits lie on either side of the 750 ms quiet time, 50 ms short of it and 50 ms past
    // it.
    uint32_t t0 = supervisor_ticks_ms32();
    while (supervisor_ticks_ms32() - t0 < 700) k_msleep(50);
    EXPECT_FALSE(autoreload_ready());
    while (supervisor_ticks_ms32() - t0 < 800) k_msleep(50);
    EXPECT_TRUE(autoreload_ready());
    // The synced data is on the flash, not only in the cache.
    EXPECT_FALSE(supervisor_flash_dirty());
    uint8_t back[512];
    EXPECT_EQ(flash_read_blocks(nullptr, back, data_sector, 1), 0);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 512), block);
    stop_usb();
    return 0;
  });
}

TEST_F(UsbDisk, BootSectorWritesChangeNoFileAndStartNoReload) {
  kt::run_main([] {
    start_drive();
    autoreload_enable();
    usb_init();
    std::vector<uint8_t> two(1024);
    MscResult r = MscResult::Failed, w = MscResult::Failed, s = MscResult::Failed;
    as_host([&] {
      r = sim::usb_msc_read(0, 2, two.data());
      // Writes back what was just read, so the volume stays intact and only the sector numbers
      // decide whether this counts as a change.
      w = sim::usb_msc_write(0, 2, two.data());  // the boot record and the volume's boot sector
      s = sim::usb_msc_sync();
    });
    EXPECT_EQ(r, MscResult::Ok);
    EXPECT_EQ(w, MscResult::Ok);
    EXPECT_EQ(s, MscResult::Ok);
    // Auto-reload is enabled and the sync succeeded, so nothing is pending because sectors 0 and 1
    // do not count as file content.
    EXPECT_FALSE(autoreload_pending());
    stop_usb();
    return 0;
  });
}

TEST_F(UsbDisk, WritesAreRefusedWhilePythonOwnsTheDrive) {
  kt::run_main([] {
    start_drive();
    usb_init();
    // Ownership changes after usb_init, so the driver has to look at it per request and not once
    // at setup.
    filesystem_set_internal_writable_by_usb(false);
    FATFS* fs = &filesystem_tavrin()->fatfs;
    const uint32_t sector = static_cast<uint32_t>(fs->database) + 3;
    uint8_t before[512], after[512];
    // Comparing the sector would miss a write of identical bytes; an unchanged count shows that no
    // host write got through at all.
    const uint32_t host_writes = supervisor_flash_host_write_count();
    EXPECT_EQ(flash_read_blocks(nullptr, before, sector, 1), 0);
    std::vector<uint8_t> junk(512, 0xA5);
    MscResult w = MscResult::Ok, r = MscResult::Failed;
    uint8_t seen[512];
    as_host([&] {
      w = sim::usb_msc_write(sector, 1, junk.data());
      r = sim::usb_msc_read(sector, 1, seen);  // reading stays allowed
    });
    EXPECT_EQ(w, MscResult::WriteProtected);
    EXPECT_EQ(r, MscResult::Ok);
    // Also a write that got past the status question is refused by the driver.
    EXPECT_EQ(usb_disk_write(nullptr, junk.data(), sector, 1), -Z_EROFS);
    EXPECT_EQ(flash_read_blocks(nullptr, after, sector, 1), 0);
    EXPECT_EQ(std::memcmp(before, after, 512), 0);
    EXPECT_EQ(std::memcmp(before, seen, 512), 0);
    EXPECT_EQ(supervisor_flash_host_write_count(), host_writes);
    stop_usb();
    return 0;
  });
}

TEST_F(UsbDisk, ThePythonEnginesWindowTakesWhatTheHostWroteThere) {
  kt::run_main([] {
    start_drive();
    usb_init();
    FATFS* fs = &filesystem_tavrin()->fatfs;
    EXPECT_EQ(read_file(fs, "/code.py"), "print(\"Hello World!\")\n");
    // Reading the file leaves some sector in the engine's one-sector window, and its number picks
    // the target of the write. The window must not be empty, which ~0 marks, nor hold sector 0, as
    // held - 1 would then wrap around.
    const LBA_t held = fs->winsect;
    EXPECT_NE(held, ~LBA_t(0));
    EXPECT_NE(held, 0u);
    // A two-sector write with the window's sector second.
    std::vector<uint8_t> data(1024);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
    MscResult w = MscResult::Failed;
    as_host([&] { w = sim::usb_msc_write(uint32_t(held - 1), 2, data.data()); });
    EXPECT_EQ(w, MscResult::Ok);
    // A stale window would go on serving the old sector to Python although the host has replaced
    // it.
    EXPECT_EQ(std::memcmp(fs->win, data.data() + 512, 512), 0);
    stop_usb();
    return 0;
  });
}

TEST_F(UsbDisk, ControlRequestsBeyondTheDriversOnesAreNotSupported) {
  kt::run_main([] {
    start_drive();
    uint32_t n = 0;
    // usb_init is not called in this test: the driver answers these requests from the drive alone.
    EXPECT_EQ(usb_disk_ioctl(nullptr, DISK_IOCTL_GET_SECTOR_COUNT, &n), 0);
    EXPECT_EQ(n, supervisor_flash_get_block_count() + 1);
    EXPECT_EQ(usb_disk_ioctl(nullptr, DISK_IOCTL_GET_SECTOR_SIZE, &n), 0);
    EXPECT_EQ(n, 512u);
    // The erase block size and the init request are genuine Zephyr disk requests, so known but
    // unserved commands get the same answer as unknown numbers.
    for (uint8_t cmd : {uint8_t(0), uint8_t(DISK_IOCTL_GET_ERASE_BLOCK_SZ), uint8_t(DISK_IOCTL_CTRL_INIT), uint8_t(0x7F)}) {
      EXPECT_EQ(usb_disk_ioctl(nullptr, cmd, &n), -Z_ENOTSUP) << int(cmd);
    }
    return 0;
  });
}

TEST_F(UsbDisk, AFailedWriteOutIsReportedToTheHost) {
  kt::run_main([] {
    start_drive();
    usb_init();
    FATFS* fs = &filesystem_tavrin()->fatfs;
    const uint32_t sector = static_cast<uint32_t>(fs->database);  // holds the first directory's data
    std::vector<uint8_t> data(512, 0x11);
    MscResult w = MscResult::Failed, s = MscResult::Ok;
    as_host([&] { w = sim::usb_msc_write(sector, 1, data.data()); });
    // The write succeeds because it stops at the cache; the flash is reached by the sync.
    EXPECT_EQ(w, MscResult::Ok);
    // Armed only after the write, so that the sync meets the fault. The number counts operations
    // from the start: after 120 of them, 121 is the one that fails.
    sim::flash_fault(sim::FlashFaultKind::Fail, sim::flash_operation_count() + 1);  // the next one fails
    as_host([&] { s = sim::usb_msc_sync(); });
    // Lifted before the checks, so that stopping and tearing down run on a working flash.
    sim::flash_fault(sim::FlashFaultKind::None, 0);
    EXPECT_EQ(s, MscResult::Failed);
    // The data that did not reach the flash is still held as unwritten and is not dropped with the
    // error.
    EXPECT_TRUE(supervisor_flash_dirty());
    stop_usb();
    return 0;
  });
}

TEST_F(UsbDisk, AnExportByteRangeThatCutsSectorsKeepsTheRestOfThem) {
  kt::run_main([] {
    start_drive();
    usb_init();
    FATFS* fs = &filesystem_tavrin()->fatfs;
    // The product is formed in 64 bits, as the backend takes byte offsets while the disk counts
    // sectors.
    const uint64_t at = (uint64_t(fs->database) + 8) * 512;
    std::vector<uint8_t> before(1536), after(1536);
    uint32_t w = 1, r1 = 1, r2 = 1;
    as_host([&] {
      // The trailing underscore is needed because export is a C++ keyword.
      sim::MscNbdBackend export_;
      uint64_t size = 0;
      EXPECT_TRUE(export_.size(&size));
      EXPECT_EQ(size, (uint64_t(supervisor_flash_get_block_count()) + 1) * 512);
      r1 = export_.read(at, 1536, before.data());
      // Covers bytes 510 to 1025: the end of the first sector, the whole second and the start of
      // the third. The disk takes whole sectors, so the outer two have to be read, patched and
      // written back. The temporary vector lives until the call returns.
      w = export_.write(at + 510, 516, std::vector<uint8_t>(516, 0xC3).data());  // 2 + 512 + 2 bytes
      r2 = export_.read(at, 1536, after.data());
    });
    EXPECT_EQ(r1, 0u);
    EXPECT_EQ(w, 0u);
    EXPECT_EQ(r2, 0u);
    std::vector<uint8_t> expected = before;
    // 510 + 516 = 1026 is the exclusive end. The other 1020 bytes must equal before, which catches
    // a neighbour lost in patching.
    std::fill(expected.begin() + 510, expected.begin() + 1026, 0xC3);
    EXPECT_EQ(after, expected);
    stop_usb();
    return 0;
  });
}

}  // namespace
