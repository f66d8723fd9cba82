// The FAT engine's disk callbacks for VfsFat volumes, the timestamp of new entries and
// the serial number of new volumes. Kept apart so engine tests can bring their own.
#include <zephyr/drivers/hwinfo.h>
#include <zephyr/random/random.h>

#include <cstring>

#include "extmod/vfs_fat.h"
#include "py/nlr.h"
#include "py/runtime.h"
#include "supervisor/shared/filesystem.h"

namespace {

fs_user_mount_t* vol(void* drv) { return static_cast<fs_user_mount_t*>(drv); }

// A control call that never jumps through the engine's frames: an exception from a
// Python device is a failed request.
bool control(fs_user_mount_t* v, uint32_t cmd, zv_obj_t* answer) {
  nlr_buf_t nlr;
  if (nlr_push(&nlr) == 0) {
    *answer = zv_vfs_blockdev_ioctl(&v->blockdev, cmd, 0);
    nlr_pop();
    return true;
  }
  return false;
}

bool answer_int(zv_obj_t answer, zv_int_t* out) {
  if (answer == zv_const_none) return false;
  return zv_obj_get_int_maybe(answer, out);
}

}  // namespace

DRESULT disk_read(void* drv, BYTE* buff, LBA_t sector, UINT count) {
  if (drv == nullptr) return RES_PARERR;
  return zv_vfs_blockdev_read(&vol(drv)->blockdev, sector, count, buff) == 0 ? RES_OK : RES_ERROR;
}

DRESULT disk_write(void* drv, const BYTE* buff, LBA_t sector, UINT count) {
  if (drv == nullptr) return RES_PARERR;
  int r = zv_vfs_blockdev_write(&vol(drv)->blockdev, sector, count, buff);
  if (r == 0) return RES_OK;
  return r == -30 ? RES_WRPRT : RES_ERROR;
}

DRESULT disk_ioctl(void* drv, BYTE cmd, void* buff) {
  if (drv == nullptr) return RES_PARERR;
  fs_user_mount_t* v = vol(drv);
  zv_obj_t answer = zv_const_none;
  zv_int_t n = 0;
  switch (cmd) {
    case CTRL_SYNC:
      if (!control(v, ZV_BLOCKDEV_IOCTL_SYNC, &answer)) return RES_ERROR;
      // A device that reports a failed write-out is not told all is well.
      if (answer_int(answer, &n) && n < 0) return RES_ERROR;
      return RES_OK;
    case GET_SECTOR_COUNT:
      if (!control(v, ZV_BLOCKDEV_IOCTL_BLOCK_COUNT, &answer) || !answer_int(answer, &n) || n < 0) return RES_ERROR;
      *static_cast<LBA_t*>(buff) = LBA_t(n);
      return RES_OK;
    case GET_SECTOR_SIZE:
      if (!control(v, ZV_BLOCKDEV_IOCTL_BLOCK_SIZE, &answer)) return RES_ERROR;
      if (!answer_int(answer, &n)) n = FF_SS;
      // Other sizes would overrun the engine's 512-byte buffers.
      if (n != zv_int_t(FF_SS)) return RES_ERROR;
      *static_cast<WORD*>(buff) = WORD(n);
      v->blockdev.block_size = size_t(n);
      return RES_OK;
    case GET_BLOCK_SIZE:
      *static_cast<DWORD*>(buff) = 1;
      return RES_OK;
    case IOCTL_INIT:
    case IOCTL_STATUS: {
      if (cmd == IOCTL_INIT && !control(v, ZV_BLOCKDEV_IOCTL_INIT, &answer)) {
        *static_cast<DSTATUS*>(buff) = STA_NOINIT;
        return RES_OK;
      }
      DSTATUS st;
      if (answer == zv_const_none || (answer_int(answer, &n) && n == 0)) {
        st = filesystem_is_writable_by_python(v) ? 0 : STA_PROTECT;
      } else {
        st = STA_NOINIT;
      }
      *static_cast<DSTATUS*>(buff) = st;
      return RES_OK;
    }
    default:
      return RES_PARERR;
  }
}

DWORD get_fattime() {
  // The board has no clock: every entry carries 2016-09-01 16:43:34.
  return (DWORD(0x4921) << 16) | 0x8571;
}

DWORD make_volid() {
  DWORD id = 0;
  if (sys_csrand_get(&id, sizeof(id)) == 0) return id;
  uint8_t uid[4] = {};
  hwinfo_get_device_id(uid, sizeof(uid));
  std::memcpy(&id, uid, sizeof(id));
  return id;
}
