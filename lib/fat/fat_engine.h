// Emberlyn's FAT engine: FAT12/16/32 and exFAT on 512-byte sectors.
//
// Every operation takes its volume or object record explicitly; records are owned by
// the caller and the engine allocates nothing. The block device is reached through the
// callbacks below, which the embedding code defines, with the record's `drv` pointer.
#pragma once

#include <cstddef>
#include <cstdint>

using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using QWORD = uint64_t;
using WCHAR = uint16_t;
using UINT = unsigned int;
using LBA_t = uint32_t;
using FSIZE_t = uint64_t;
using TCHAR = char;

enum FRESULT {
    FR_OK = 0,
    FR_DISK_ERR,
    FR_INT_ERR,
    FR_NOT_READY,
    FR_NO_FILE,
    FR_NO_PATH,
    FR_INVALID_NAME,
    FR_DENIED,
    FR_EXIST,
    FR_INVALID_OBJECT,
    FR_WRITE_PROTECTED,
    FR_INVALID_DRIVE,
    FR_NOT_ENABLED,
    FR_NO_FILESYSTEM,
    FR_MKFS_ABORTED,
    FR_TIMEOUT,
    FR_LOCKED,
    FR_NOT_ENOUGH_CORE,
    FR_TOO_MANY_OPEN_FILES,
    FR_INVALID_PARAMETER,
};

// Disk callback results and status bits.
enum DRESULT { RES_OK = 0, RES_ERROR, RES_WRPRT, RES_NOTRDY, RES_PARERR };
using DSTATUS = BYTE;
constexpr DSTATUS STA_NOINIT = 0x01;
constexpr DSTATUS STA_NODISK = 0x02;
constexpr DSTATUS STA_PROTECT = 0x04;

// disk_ioctl requests. IOCTL_INIT and IOCTL_STATUS store a DSTATUS into `buff`.
constexpr BYTE CTRL_SYNC = 0;         // flush the device's write cache
constexpr BYTE GET_SECTOR_COUNT = 1;  // LBA_t
constexpr BYTE GET_SECTOR_SIZE = 2;   // WORD
constexpr BYTE GET_BLOCK_SIZE = 3;    // DWORD, erase block in sectors
constexpr BYTE CTRL_TRIM = 4;         // LBA_t[2]: first and last sector no longer used
constexpr BYTE IOCTL_INIT = 5;
constexpr BYTE IOCTL_STATUS = 6;

// Defined by the embedding code.
DRESULT disk_read(void* drv, BYTE* buff, LBA_t sector, UINT count);
DRESULT disk_write(void* drv, const BYTE* buff, LBA_t sector, UINT count);
DRESULT disk_ioctl(void* drv, BYTE cmd, void* buff);
DWORD get_fattime();  // date << 16 | time, FAT encoding
DWORD make_volid();

// File access modes.
constexpr BYTE FA_READ = 0x01;
constexpr BYTE FA_WRITE = 0x02;
constexpr BYTE FA_OPEN_EXISTING = 0x00;
constexpr BYTE FA_CREATE_NEW = 0x04;
constexpr BYTE FA_CREATE_ALWAYS = 0x08;
constexpr BYTE FA_OPEN_ALWAYS = 0x10;
constexpr BYTE FA_OPEN_APPEND = 0x30;

// Format options for f_mkfs.
constexpr BYTE FM_FAT = 0x01;
constexpr BYTE FM_FAT32 = 0x02;
constexpr BYTE FM_EXFAT = 0x04;
constexpr BYTE FM_ANY = 0x07;
constexpr BYTE FM_SFD = 0x08;  // no partition table, the volume starts at sector 0

// File system types in FATFS::fs_type.
constexpr BYTE FS_FAT12 = 1;
constexpr BYTE FS_FAT16 = 2;
constexpr BYTE FS_FAT32 = 3;
constexpr BYTE FS_EXFAT = 4;

// Attribute bits.
constexpr BYTE AM_RDO = 0x01;
constexpr BYTE AM_HID = 0x02;
constexpr BYTE AM_SYS = 0x04;
constexpr BYTE AM_DIR = 0x10;
constexpr BYTE AM_ARC = 0x20;

constexpr UINT FF_SS = 512;           // the only sector size supported
constexpr UINT FF_MAX_LFN = 255;      // UTF-16 units in a long name
constexpr UINT FF_NAME_BUF = 3 * FF_MAX_LFN + 1;  // a long name in UTF-8
constexpr UINT FF_CWD_BUF = 512;      // current directory path, UTF-8
constexpr UINT FF_FS_LOCK = 16;       // open files and directories per volume

// f_lseek position that builds the fast-seek cluster map instead of seeking.
constexpr FSIZE_t CREATE_LINKMAP = ~FSIZE_t(0);

// An open file or directory registered with its volume.
struct FF_OPENREC {
    DWORD dclust;  // start cluster of the directory holding the entry (0: FAT12/16 root)
    DWORD index;   // entry index of the object's main entry in that directory
    WORD count;    // open handles; 0 = free slot
    BYTE write;    // one handle is open for writing
};

struct FATFS {
    void* drv = nullptr;  // handed back to every callback
    BYTE part = 0;        // 0: whole device (or first partition found), N: MBR partition N

    BYTE fs_type = 0;  // 0 = not mounted
    BYTE n_fats = 0;
    BYTE wflag = 0;      // window is dirty
    BYTE fsi_flag = 0;   // bit0: FSINFO needs writing; bit7: no FSINFO
    WORD id = 0;         // mount generation, invalidates stale objects
    DWORD csize = 0;     // sectors per cluster (exFAT: up to 65536)
    WORD n_rootdir = 0;  // root directory entries (FAT12/16)
    DWORD n_fatent = 0;  // cluster count + 2
    DWORD fsize = 0;     // sectors per FAT
    DWORD last_clst = 0;
    DWORD free_clst = 0;  // 0xFFFFFFFF: unknown
    LBA_t volbase = 0;
    LBA_t fatbase = 0;
    LBA_t dirbase = 0;   // root: sector (FAT12/16) or cluster (FAT32, exFAT)
    LBA_t database = 0;
    LBA_t bitbase = 0;   // exFAT allocation bitmap first sector
    LBA_t fsisect = 0;   // FAT32 FSINFO sector
    FSIZE_t rootsize = 0;  // exFAT: bytes in the root directory's chain
    LBA_t winsect = ~LBA_t(0);
    LBA_t volsize = 0;

    // Current directory: its canonical path and where it lives.
    char cwd[FF_CWD_BUF] = {};

    FF_OPENREC locks[FF_FS_LOCK] = {};
    alignas(4) BYTE win[FF_SS] = {};
};

// What identifies a file or directory object on its volume.
struct FFOBJID {
    FATFS* fs = nullptr;
    WORD id = 0;
    BYTE attr = 0;
    BYTE stat = 0;        // exFAT: bit1 = no FAT chain (contiguous), bit2 = size changed
    DWORD sclust = 0;
    FSIZE_t objsize = 0;  // file size (exFAT: data length)
    FSIZE_t valid = 0;    // exFAT valid data length
    // The directory holding the object's entry.
    DWORD c_scl = 0;
    BYTE c_stat = 0;
    FSIZE_t c_size = 0;
    DWORD c_index = 0;    // index of the main entry (FAT: short entry; exFAT: file entry)
    int lockid = -1;
};

struct FIL {
    FFOBJID obj;
    BYTE flag = 0;  // FA_* plus internal bits
    BYTE err = 0;   // sticky failure
    FSIZE_t fptr = 0;
    DWORD clust = 0;  // cluster holding fptr (0: none yet)
    LBA_t sect = 0;   // sector held in buf (0: none)
    DWORD* cltbl = nullptr;  // fast-seek cluster map, set by the caller
    alignas(4) BYTE buf[FF_SS] = {};
};

struct FF_DIR {
    FFOBJID obj;
    DWORD index = 0;   // next entry to read
    DWORD clust = 0;
    LBA_t sect = 0;
};

struct FILINFO {
    FSIZE_t fsize = 0;
    WORD fdate = 0;
    WORD ftime = 0;
    BYTE fattrib = 0;
    char altname[13] = {};
    char fname[FF_NAME_BUF] = {};
};

// Mounts now (every other operation also mounts on demand). Open objects of an earlier
// mount become invalid; the current directory returns to the root.
FRESULT f_mount(FATFS* fs);
FRESULT f_unmount(FATFS* fs);
// Formats the device of `fs->drv`: with `fs->part` N inside MBR partition N (the table is
// left as it is), else the whole device, behind a new one-partition table unless FM_SFD.
// `au` is the cluster size in bytes (0: chosen by size); `work` is a sector buffer
// (len >= 512; null uses the volume's own window). FR_MKFS_ABORTED when the size does
// not suit the type asked for. The volume is left unmounted.
FRESULT f_mkfs(FATFS* fs, BYTE opt, DWORD au, void* work, UINT len, BYTE n_fats = 2);
FRESULT f_setlabel(FATFS* fs, const char* label);
// The label as UTF-8 ("" when there is none) and the volume serial number; either may be null.
FRESULT f_getlabel(FATFS* fs, char* label, UINT len, DWORD* vsn);
FRESULT f_getfree(FATFS* fs, DWORD* nclst);  // free clusters

FRESULT f_open(FATFS* fs, FIL* fp, const char* path, BYTE mode);
FRESULT f_close(FIL* fp);
FRESULT f_read(FIL* fp, void* buff, UINT btr, UINT* br);
FRESULT f_write(FIL* fp, const void* buff, UINT btw, UINT* bw);
// With fp->cltbl set and ofs == CREATE_LINKMAP, builds the fast-seek map: cltbl[0] holds
// the table's size in DWORDs and receives the size needed (FR_NOT_ENOUGH_CORE when short);
// then pairs of (cluster count, first cluster) end with 0. With a map the file's size is fixed.
// Otherwise moves the position; past the end only in write mode (the gap reads as zeros).
FRESULT f_lseek(FIL* fp, FSIZE_t ofs);
FRESULT f_truncate(FIL* fp);
FRESULT f_sync(FIL* fp);
inline FSIZE_t f_size(const FIL* fp) { return fp->obj.objsize; }
inline FSIZE_t f_tell(const FIL* fp) { return fp->fptr; }
inline bool f_eof(const FIL* fp) { return fp->fptr >= fp->obj.objsize; }

FRESULT f_opendir(FATFS* fs, FF_DIR* dp, const char* path);
FRESULT f_readdir(FF_DIR* dp, FILINFO* fno);  // fno->fname[0] == 0 at the end
FRESULT f_closedir(FF_DIR* dp);
FRESULT f_stat(FATFS* fs, const char* path, FILINFO* fno);
FRESULT f_mkdir(FATFS* fs, const char* path);
FRESULT f_unlink(FATFS* fs, const char* path);
FRESULT f_rename(FATFS* fs, const char* path_old, const char* path_new);
FRESULT f_utime(FATFS* fs, const char* path, const FILINFO* fno);
FRESULT f_chmod(FATFS* fs, const char* path, BYTE attr, BYTE mask);
FRESULT f_chdir(FATFS* fs, const char* path);
FRESULT f_getcwd(FATFS* fs, char* buff, UINT len);
