// The USB host's side of the internal drive. Runs on the USB stack's thread: it only
// touches the flash layer (which has its own mutex), the volume's flag word and the
// auto-reload flags, never the Python runtime.
#include "usb_disk.h"

#include <zephyr/sys/errno_values.h>
#include <zephyr/sys/printk.h>

#include <cstring>

#include "extmod/vfs_fat.h"
#include "lib/fat/fat_engine.h"
#include "supervisor/flash.h"
#include "supervisor/shared/autoreload.h"
#include "supervisor/shared/filesystem.h"

namespace {

constexpr uint32_t kSectorSize = 512;

bool locked = false;
volatile bool content_write = false;
int last_status = -1;  // the last answer, so the log shows changes, not every query

const disk_operations kOps = {
    usb_disk_init, usb_disk_status, usb_disk_read, usb_disk_write, usb_disk_ioctl, nullptr,
};

disk_info info = {nullptr, kUsbDiskName, &kOps, nullptr, 0};

int answer_status(int status, const char* text) {
  if (status != last_status && text != nullptr) printk("%s", text);
  last_status = status;
  return status;
}

uint32_t drive_sectors() {
  int32_t value = 0;
  if (!flash_ioctl(nullptr, 4, 0, &value) || value < 0) return 0;
  return static_cast<uint32_t>(value);
}

}  // namespace

disk_info* usb_disk_info(void) { return &info; }

int usb_disk_init(disk_info*) { return 0; }

int usb_disk_status(disk_info*) {
  fs_user_mount_t* vfs = filesystem_tavrin();
  if (vfs == nullptr) return answer_status(DISK_STATUS_NOMEDIA, "Status: No media\n");
  if (!filesystem_is_writable_by_usb(vfs)) return answer_status(DISK_STATUS_WR_PROTECT, "Status: Read-only\n");
  if (!locked) {
    if (vfs->blockdev.flags & kBlockdevUsbClaimed) return answer_status(DISK_STATUS_WR_PROTECT, "Status: Locked\n");
    __atomic_fetch_or(&vfs->blockdev.flags, kBlockdevUsbClaimed, __ATOMIC_SEQ_CST);  // Python may change other bits meanwhile
    locked = true;
  }
  return answer_status(DISK_STATUS_OK, nullptr);
}

int usb_disk_read(disk_info*, uint8_t* buf, uint32_t start_sector, uint32_t count) {
  uint32_t sectors = drive_sectors();
  if (start_sector > sectors || count > sectors - start_sector) return -Z_EIO;
  if (count == 0) return 0;
  // Block 0 is the synthesised boot record, as the FAT glue reads it.
  return flash_read_blocks(nullptr, buf, start_sector, count) == 0 ? 0 : -Z_EIO;
}

int usb_disk_write(disk_info*, const uint8_t* buf, uint32_t start_sector, uint32_t count) {
  fs_user_mount_t* vfs = filesystem_tavrin();
  // The mass-storage class asked the status first, but Python may have taken the drive
  // since: its writes and the host's must never mix.
  if (vfs == nullptr) return -Z_EIO;
  if (!filesystem_is_writable_by_usb(vfs)) return -Z_EROFS;
  uint32_t sectors = drive_sectors();
  if (start_sector > sectors || count > sectors - start_sector) return -Z_EIO;
  if (count == 0) return 0;

  autoreload_suspend(AUTORELOAD_SUSPEND_USB);
  supervisor_flash_lock();
  int r = 0;
  if (start_sector == 0 && count > 1) {
    // The boot record is not stored, and the block device takes it only alone: the
    // rest of a transfer that starts with it still reaches the drive.
    r = flash_host_write_blocks(buf, 0, 1);
    if (r == 0) r = flash_host_write_blocks(buf + kSectorSize, 1, count - 1);
  } else {
    r = flash_host_write_blocks(buf, start_sector, count);
  }
  // Python's engine keeps one sector in its window: give it what the host wrote there
  // (the boot record is never cached, it is not stored).
  FATFS* fs = &vfs->fatfs;
  if (r == 0 && fs->fs_type != 0 && fs->winsect != 0 && fs->winsect >= start_sector &&
      fs->winsect - start_sector < count) {
    std::memcpy(fs->win, buf + (fs->winsect - start_sector) * kSectorSize, kSectorSize);
  }
  // Writes to the boot record or the volume's boot sector alone change no file.
  LBA_t first_fat = fs->fs_type != 0 ? fs->fatbase : 2;
  if (start_sector + count > first_fat) content_write = true;
  supervisor_flash_unlock();
  // A failure is the host's to know: it must not believe its data is on the drive.
  return r == 0 ? 0 : -Z_EIO;
}

int usb_disk_ioctl(disk_info*, uint8_t cmd, void* buff) {
  switch (cmd) {
    case DISK_IOCTL_GET_SECTOR_COUNT:
      *static_cast<uint32_t*>(buff) = drive_sectors();
      return 0;
    case DISK_IOCTL_GET_SECTOR_SIZE: {
      int32_t value = 0;
      if (!flash_ioctl(nullptr, 5, 0, &value)) return -Z_EIO;
      *static_cast<uint32_t*>(buff) = static_cast<uint32_t>(value);
      return 0;
    }
    case DISK_IOCTL_CTRL_SYNC: {
      int32_t value = 0;
      flash_ioctl(nullptr, 3, 0, &value);
      autoreload_resume(AUTORELOAD_SUSPEND_USB);
      if (content_write) {
        content_write = false;
        autoreload_trigger();
      }
      // A failed write-out keeps the data cached and dirty; the host hears of it.
      return value < 0 ? -Z_EIO : 0;
    }
    default:
      printk("Unsupported disk ioctl %02x\n", cmd);
      return -Z_ENOTSUP;
  }
}

bool usb_disk_locked(void) { return locked; }
bool usb_disk_content_written(void) { return content_write; }

void usb_disk_reset(void) {
  locked = false;
  content_write = false;
  last_status = -1;
  info.next = nullptr;
}
