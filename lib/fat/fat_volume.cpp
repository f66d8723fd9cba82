// Volume state: the sector window, mounting, FSINFO, the open-object table.
#include "fat/fat_internal.h"

using namespace fatint;

namespace {

// Turns a raw drive into a mounted FAT or exFAT volume and keeps the single-sector window through
// which the code here reads and changes metadata. find_volume is the gate: it mounts on first use,
// or again after the drive has dropped out, through mount_volume, check_fs and one of the two
// format parsers. A non-zero fs_type marks the volume as mounted, and the mount id ties open
// objects to one mount. Changes sit in the window until move_window or sync_fs writes them out.
// The open-object table admits many readers or one writer for a directory entry.
WORD g_mount_id;

DSTATUS disk_status_of(FATFS* fs, BYTE req) {
    DSTATUS st = STA_NOINIT;
    if (disk_ioctl(fs->drv, req, &st) != RES_OK) return STA_NOINIT;
    return st;
}

// What a sector holds: 0 FAT boot sector, 1 exFAT boot sector, 2 something else with a
// boot signature (maybe a partition table), 3 nothing usable, 4 read error.
int check_fs(FATFS* fs, LBA_t sect) {
    // Pending changes are dropped and the window is marked empty, so move_window must read the
    // sector afresh, even if it has the same number as the last one.
    fs->wflag = 0;
    fs->winsect = ~LBA_t(0);
    if (move_window(fs, sect) != FR_OK) return 4;
    const BYTE* b = fs->win;
    bool sig = ld16(b + 510) == 0xAA55;
    if (sig && std::memcmp(b + 3, "EXFAT   ", 8) == 0) return 1;
    BYTE j = b[0];
    if (j == 0xEB || j == 0xE9 || j == 0xE8) {
        WORD bps = ld16(b + 11);
        BYTE spc = b[13];
        // spc & (spc - 1) is zero only for powers of two: 8 & 7 = 0 passes, 6 & 5 = 4 fails. Zero
        // itself is ruled out first, as mount_fat divides by this value.
        if (bps == FF_SS && spc != 0 && (spc & (spc - 1)) == 0 && ld16(b + 14) != 0 &&
            (b[16] == 1 || b[16] == 2) && (ld16(b + 19) != 0 || ld32(b + 32) != 0) &&
            (ld16(b + 22) != 0 || ld32(b + 36) != 0))
            return 0;
    }
    return sig ? 2 : 3;
}

FRESULT mount_fat(FATFS* fs, LBA_t base, LBA_t disk_sectors) {
    const BYTE* b = fs->win;
    DWORD fasize = ld16(b + 22);
    if (fasize == 0) fasize = ld32(b + 36);
    BYTE nf = b[16];
    WORD csize = b[13];
    WORD nrd = ld16(b + 17);
    DWORD tsect = ld16(b + 19);
    if (tsect == 0) tsect = ld32(b + 32);
    WORD nrsv = ld16(b + 14);
    if (nrd % (FF_SS / SZDIRE)) return FR_NO_FILESYSTEM;
    QWORD sysect = QWORD(nrsv) + QWORD(fasize) * nf + nrd / (FF_SS / SZDIRE);
    if (tsect < sysect) return FR_NO_FILESYSTEM;
    if (disk_sectors && QWORD(base) + tsect > disk_sectors) return FR_NO_FILESYSTEM;
    DWORD nclst = DWORD((tsect - sysect) / csize);
    if (nclst == 0) return FR_NO_FILESYSTEM;
    // The cluster count alone decides the type: 4084 clusters give FAT12, 4085 FAT16 and 65525
    // FAT32.
    BYTE type = nclst <= 4084 ? FS_FAT12 : nclst <= 65524 ? FS_FAT16 : FS_FAT32;
    if (nclst > 0x0FFFFFF5) return FR_NO_FILESYSTEM;

    // Entries 0 and 1 of a FAT belong to no cluster, so valid cluster numbers run from 2 to
    // n_fatent - 1.
    fs->n_fatent = nclst + 2;
    fs->volbase = base;
    fs->volsize = tsect;
    fs->fatbase = base + nrsv;
    fs->database = LBA_t(base + sysect);
    fs->csize = csize;
    fs->n_fats = nf;
    fs->fsize = fasize;
    fs->n_rootdir = nrd;
    QWORD need;
    if (type == FS_FAT32) {
        if (ld16(b + 42) != 0 || nrd != 0 || ld16(b + 22) != 0) return FR_NO_FILESYSTEM;
        fs->dirbase = ld32(b + 44);
        if (fs->dirbase < 2 || fs->dirbase >= fs->n_fatent) return FR_NO_FILESYSTEM;
        need = QWORD(fs->n_fatent) * 4;
    } else {
        if (nrd == 0 || ld16(b + 22) == 0) return FR_NO_FILESYSTEM;
        fs->dirbase = fs->fatbase + fasize * nf;
        // A FAT12 entry takes one and a half bytes, rounded up in total: 5 entries need (15 + 1) /
        // 2 = 8 bytes.
        need = type == FS_FAT16 ? QWORD(fs->n_fatent) * 2 : (QWORD(fs->n_fatent) * 3 + 1) / 2;
    }
    if (QWORD(fasize) * FF_SS < need) return FR_NO_FILESYSTEM;

    // 0xFFFFFFFF means unknown, and 0x80 in fsi_flag means no usable FSINFO. Both stay unless the
    // sector checks out below.
    fs->last_clst = fs->free_clst = 0xFFFFFFFF;
    fs->fsi_flag = 0x80;
    fs->fsisect = 0;
    if (type == FS_FAT32) {
        WORD fsi = ld16(b + 48);
        if (fsi != 0 && fsi < nrsv) {
            fs->fsisect = base + fsi;
            // This overwrites the boot sector in the window, so every header field must have been
            // read through b by now.
            if (move_window(fs, fs->fsisect) != FR_OK) return FR_DISK_ERR;
            const BYTE* w = fs->win;
            if (ld32(w) == 0x41615252 && ld32(w + 484) == 0x61417272 && ld32(w + 508) == 0xAA550000) {
                fs->fsi_flag = 0;
                DWORD fr = ld32(w + 488), nx = ld32(w + 492);
                if (fr <= nclst) fs->free_clst = fr;
                if (nx >= 2 && nx < fs->n_fatent) fs->last_clst = nx;
            }
        }
    }
    fs->fs_type = type;
    return FR_OK;
}

FRESULT mount_exfat(FATFS* fs, LBA_t base, LBA_t disk_sectors) {
    const BYTE* b = fs->win;
    for (int i = 11; i < 64; i++)
        if (b[i]) return FR_NO_FILESYSTEM;
    if (ld16(b + 104) >> 8 != 1) return FR_NO_FILESYSTEM;  // revision 1.x
    if (b[108] != 9) return FR_NO_FILESYSTEM;               // 512-byte sectors only
    if (b[109] > 25 - 9) return FR_NO_FILESYSTEM;
    if (b[110] != 1 && b[110] != 2) return FR_NO_FILESYSTEM;
    QWORD vlen = ld64(b + 72);
    DWORD fatoff = ld32(b + 80), fatlen = ld32(b + 84), heap = ld32(b + 88), ncl = ld32(b + 92);
    DWORD root = ld32(b + 96);
    fs->csize = 1u << b[109];
    if (vlen > 0xFFFFFFFFu - base) return FR_NO_FILESYSTEM;
    if (disk_sectors && QWORD(base) + vlen > disk_sectors) return FR_NO_FILESYSTEM;
    if (ncl == 0 || ncl > 0xFFFFFFF5u || fatoff < 24 || fatlen == 0) return FR_NO_FILESYSTEM;
    if (QWORD(fatlen) * (FF_SS / 4) < QWORD(ncl) + 2) return FR_NO_FILESYSTEM;
    if (QWORD(fatoff) + fatlen > heap || QWORD(heap) + QWORD(ncl) * fs->csize > vlen) return FR_NO_FILESYSTEM;
    fs->n_fatent = ncl + 2;
    if (root < 2 || root >= fs->n_fatent) return FR_NO_FILESYSTEM;
    fs->volbase = base;
    fs->volsize = LBA_t(vlen);
    fs->fatbase = base + fatoff;
    fs->fsize = fatlen;
    fs->n_fats = 1;  // the second FAT of a transaction-safe volume is not ours to keep
    fs->database = base + heap;
    fs->dirbase = root;
    fs->n_rootdir = 0;
    fs->last_clst = fs->free_clst = 0xFFFFFFFF;
    fs->fsi_flag = 0x80;
    fs->fs_type = FS_EXFAT;  // directory walking needs the type

    // The root has no size of its own: measure its chain (and refuse a looping one).
    DWORD n = 1;
    // n counts the clusters seen so far: a chain that goes from 2 to 3 and then ends leaves n at
    // 2. A chain longer than the volume's cluster count must loop, so it is refused. mount_volume
    // clears fs_type again after these early returns.
    for (DWORD c = root;; n++) {
        DWORD nx = get_fat(fs, c);
        if (nx == BAD) return FR_DISK_ERR;
        if (nx == EOC) break;
        if (nx < 2 || nx >= fs->n_fatent || n >= ncl) return FR_NO_FILESYSTEM;
        c = nx;
    }
    fs->rootsize = FSIZE_t(n) * fs->csize * FF_SS;

    // The allocation bitmap is found through its entry in the root directory.
    DirPos dp;
    FRESULT res = dir_seek(fs, &dp, root_ref(fs), 0);
    fs->bitbase = 0;
    while (res == FR_OK) {
        res = move_window(fs, dp.sect);
        if (res != FR_OK) break;
        const BYTE* d = dir_ptr(fs, &dp);
        if (d[0] == 0) break;
        if (d[0] == 0x81) {
            DWORD bc = ld32(d + 20);
            QWORD bl = ld64(d + 24);
            if (bc < 2 || bc >= fs->n_fatent || bl < (QWORD(ncl) + 7) / 8) break;
            fs->bitbase = clst2sect(fs, bc);
            break;
        }
        res = dir_next(fs, &dp, false);
    }
    // Zero can stand for not found because the cluster heap starts after the FAT, never at sector
    // 0.
    if (fs->bitbase == 0) {
        fs->fs_type = 0;
        return res == FR_DISK_ERR ? FR_DISK_ERR : FR_NO_FILESYSTEM;
    }
    return FR_OK;
}

FRESULT mount_volume(FATFS* fs) {
    fs->fs_type = 0;
    fs->wflag = 0;
    fs->winsect = ~LBA_t(0);
    if (fs->part > 4) return FR_INVALID_DRIVE;
    DSTATUS st = disk_status_of(fs, IOCTL_INIT);
    if (st & STA_NOINIT) return FR_NOT_READY;
    WORD ss = FF_SS;
    if (disk_ioctl(fs->drv, GET_SECTOR_SIZE, &ss) == RES_OK && ss != FF_SS) return FR_DISK_ERR;
    LBA_t nsect = 0;
    // Zero stands for an unknown disk size and turns off the end-of-disk checks.
    if (disk_ioctl(fs->drv, GET_SECTOR_COUNT, &nsect) != RES_OK) nsect = 0;

    LBA_t base = 0;
    int fmt = check_fs(fs, 0);
    if (fmt == 4) return FR_DISK_ERR;
    if (fs->part != 0 || fmt >= 2) {
        // A partition table: take the requested entry, or the first holding a volume.
        if (fmt == 3) return FR_NO_FILESYSTEM;
        if (fmt != 2 && fs->part != 0) return FR_NO_FILESYSTEM;
        // The four start sectors are copied out first, because check_fs reuses the window that
        // holds the table.
        LBA_t starts[4];
        for (int i = 0; i < 4; i++) {
            const BYTE* pe = fs->win + 446 + 16 * i;
            starts[i] = pe[4] ? ld32(pe + 8) : 0;
            if (nsect && starts[i] >= nsect) starts[i] = 0;  // points off the disk: not a volume
        }
        fmt = 3;
        // With part 3 the loop starts at i = 2 and leaves after that one entry; with part 0 it
        // goes on until an entry holds a volume.
        for (int i = fs->part ? fs->part - 1 : 0; i < 4; i++) {
            if (starts[i] != 0) {
                base = starts[i];
                fmt = check_fs(fs, base);
                if (fmt == 4) return FR_DISK_ERR;
            }
            if (fmt <= 1 || fs->part != 0) break;
        }
        if (fmt > 1) return FR_NO_FILESYSTEM;
    }
    FRESULT res = fmt == 1 ? mount_exfat(fs, base, nsect) : mount_fat(fs, base, nsect);
    if (res != FR_OK) {
        fs->fs_type = 0;
        return res;
    }
    // A fresh id makes objects opened under an earlier mount fail validate. Zero is skipped when
    // the counter wraps, since f_unmount uses it for no mount.
    fs->id = ++g_mount_id;
    if (fs->id == 0) fs->id = ++g_mount_id;
    fs->cwd[0] = 0;
    for (auto& l : fs->locks) l = FF_OPENREC{};
    return FR_OK;
}

}  // namespace

namespace fatint {

FRESULT sync_window(FATFS* fs) {
    if (!fs->wflag) return FR_OK;
    if (disk_write(fs->drv, fs->win, fs->winsect, 1) != RES_OK) return FR_DISK_ERR;
    fs->wflag = 0;
    // Unsigned subtraction tests both ends of the first FAT at once. With fatbase 32 and fsize
    // 100, sector 40 gives 8 and is copied to sector 140; sector 10 wraps to a huge number and is
    // not copied.
    if (fs->winsect - fs->fatbase < fs->fsize && fs->n_fats == 2) {
        if (disk_write(fs->drv, fs->win, fs->winsect + fs->fsize, 1) != RES_OK) return FR_DISK_ERR;
    }
    return FR_OK;
}

FRESULT move_window(FATFS* fs, LBA_t sect) {
    if (sect == fs->winsect) return FR_OK;
    // A changed sector must reach the disk before its buffer is reused; if that fails, the window
    // keeps it.
    FRESULT res = sync_window(fs);
    if (res != FR_OK) return res;
    if (disk_read(fs->drv, fs->win, sect, 1) != RES_OK) {
        // The failed read may have spoilt the buffer, so no sector number may match it any more.
        fs->winsect = ~LBA_t(0);
        return FR_DISK_ERR;
    }
    fs->winsect = sect;
    return FR_OK;
}

FRESULT sync_fs(FATFS* fs) {
    FRESULT res = sync_window(fs);
    if (res != FR_OK) return res;
    // Only flag value 1 (changed and usable) writes FSINFO. The sector is built in the window
    // itself, which is why sync_window has to come first and winsect is moved to fsisect.
    if (fs->fs_type == FS_FAT32 && fs->fsi_flag == 1 && fs->fsisect) {
        std::memset(fs->win, 0, FF_SS);
        st32(fs->win, 0x41615252);
        st32(fs->win + 484, 0x61417272);
        st32(fs->win + 488, fs->free_clst);
        st32(fs->win + 492, fs->last_clst);
        st32(fs->win + 508, 0xAA550000);
        fs->winsect = fs->fsisect;
        if (disk_write(fs->drv, fs->win, fs->winsect, 1) != RES_OK) return FR_DISK_ERR;
        fs->fsi_flag = 0;
    }
    if (disk_ioctl(fs->drv, CTRL_SYNC, nullptr) != RES_OK) return FR_DISK_ERR;
    return FR_OK;
}

FRESULT find_volume(FATFS* fs, bool write) {
    if (!fs) return FR_INVALID_OBJECT;
    if (fs->fs_type != 0) {
        DSTATUS st = disk_status_of(fs, IOCTL_STATUS);
        if (!(st & STA_NOINIT)) {
            if (write && (st & STA_PROTECT)) return FR_WRITE_PROTECTED;
            return FR_OK;
        }
    }
    FRESULT res = mount_volume(fs);
    if (res != FR_OK) return res;
    if (write && (disk_status_of(fs, IOCTL_STATUS) & STA_PROTECT)) return FR_WRITE_PROTECTED;
    return FR_OK;
}

FRESULT validate(const FFOBJID* obj) {
    if (!obj || !obj->fs || obj->fs->fs_type == 0 || obj->id != obj->fs->id) return FR_INVALID_OBJECT;
    if (disk_status_of(obj->fs, IOCTL_STATUS) & STA_NOINIT) return FR_NOT_READY;
    return FR_OK;
}

FRESULT lock_acquire(FATFS* fs, DWORD dclust, DWORD index, bool write, int* id) {
    int freeslot = -1;
    for (int i = 0; i < int(FF_FS_LOCK); i++) {
        FF_OPENREC& l = fs->locks[i];
        if (l.count == 0) {
            // The first free slot is only remembered: a matching entry may still follow, and it
            // has to be shared or refused.
            if (freeslot < 0) freeslot = i;
            continue;
        }
        if (l.dclust == dclust && l.index == index) {
            if (write || l.write) return FR_LOCKED;
            if (l.count == 0xFFFF) return FR_TOO_MANY_OPEN_FILES;
            l.count++;
            *id = i;
            return FR_OK;
        }
    }
    if (freeslot < 0) return FR_TOO_MANY_OPEN_FILES;
    fs->locks[freeslot] = FF_OPENREC{dclust, index, 1, BYTE(write ? 1 : 0)};
    *id = freeslot;
    return FR_OK;
}

void lock_release(FATFS* fs, int id) {
    if (id < 0 || id >= int(FF_FS_LOCK)) return;
    FF_OPENREC& l = fs->locks[id];
    if (l.count) l.count--;
    if (l.count == 0) l.write = 0;
}

bool lock_held(const FATFS* fs, DWORD dclust, DWORD index) {
    for (const auto& l : fs->locks)
        if (l.count && l.dclust == dclust && l.index == index) return true;
    return false;
}

}  // namespace fatint

FRESULT f_mount(FATFS* fs) {
    if (!fs) return FR_INVALID_OBJECT;
    fs->fs_type = 0;
    return find_volume(fs, false);
}

FRESULT f_unmount(FATFS* fs) {
    if (!fs) return FR_INVALID_OBJECT;
    FRESULT res = FR_OK;
    // The volume is given up even if the flush fails; the caller gets the error. Id 0 makes
    // objects that are still open fail validate.
    if (fs->fs_type) res = sync_fs(fs);
    fs->fs_type = 0;
    fs->id = 0;
    return res;
}

FRESULT f_getfree(FATFS* fs, DWORD* nclst) {
    FRESULT res = find_volume(fs, false);
    if (res != FR_OK) return res;
    // The unknown value 0xFFFFFFFF is above any real cluster count and so triggers a count. The
    // result is then marked for the next sync_fs, if FSINFO is usable.
    if (fs->free_clst > fs->n_fatent - 2) {
        DWORD n = 0;
        res = count_free(fs, &n);
        if (res != FR_OK) return res;
        fs->free_clst = n;
        if (fs->fs_type == FS_FAT32 && !(fs->fsi_flag & 0x80)) fs->fsi_flag = 1;
    }
    if (nclst) *nclst = fs->free_clst;
    return FR_OK;
}
