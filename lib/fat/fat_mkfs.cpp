// Formatting: FAT12/16, FAT32 and exFAT volumes, with or without a partition table.
#include "fat/fat_internal.h"

using namespace fatint;

namespace {

// Every sector of a new volume goes out through this buffer, which the formatting functions also
// use to build headers and tables. It is either the caller's work area or the one-sector window in
// `fs->win`, so code that fills a header may count on one sector and no more.
struct Writer {
    FATFS* fs;
    BYTE* buf;
    UINT nsect;  // sectors the buffer holds

    // Folds each driver failure into FR_DISK_ERR. `data` must hold `count` sectors.
    FRESULT put(LBA_t sect, const BYTE* data, UINT count = 1) {
        return disk_write(fs->drv, data, sect, count) == RES_OK ? FR_OK : FR_DISK_ERR;
    }
    // Overwrites `buf`, so a header under construction there is lost; callers build theirs after
    // this returns. With an 8-sector buffer and `count` 20 it writes 8, 8 and 4 sectors. A count
    // of zero writes nothing.
    FRESULT zero(LBA_t sect, DWORD count) {
        std::memset(buf, 0, size_t(nsect) * FF_SS);
        while (count) {
            UINT n = count < nsect ? UINT(count) : nsect;
            if (FRESULT r = put(sect, buf, n); r != FR_OK) return r;
            sect += n;
            count -= n;
        }
        return FR_OK;
    }
};

constexpr BYTE BOOT_CODE[] = {0xF4, 0xEB, 0xFD};  // hlt; jmp back: not a bootable volume

// Builds sector 0 from scratch with the volume in the first of the four slots. The other three are
// zeroed, so partitions they described disappear.
FRESULT write_mbr(Writer& w, BYTE type, LBA_t start, LBA_t size) {
    BYTE* b = w.buf;
    std::memset(b, 0, FF_SS);
    BYTE* pe = b + 446;
    pe[0] = 0x00;
    pe[1] = 0xFE; pe[2] = 0xFF; pe[3] = 0xFF;  // CHS not used: LBA only
    pe[4] = type;
    pe[5] = 0xFE; pe[6] = 0xFF; pe[7] = 0xFF;
    st32(pe + 8, start);
    st32(pe + 12, size);
    st16(b + 510, 0xAA55);
    return w.put(0, b);
}

FRESULT mkfs_fat(Writer& w, BYTE fmt, DWORD spc_req, LBA_t b_vol, LBA_t sz_vol, BYTE nf, BYTE* type_out) {
    // When both FAT and FAT32 are allowed, FAT32 is taken from 0x400000 sectors (2 GiB) up. The
    // choice is fixed before the loop below, which changes just the cluster size.
    bool fat32 = (fmt & FM_FAT32) && (!(fmt & FM_FAT) || sz_vol >= 0x400000);
    DWORD spc = spc_req;
    bool autosz = spc == 0;
    if (autosz) {
        if (fat32) {
            spc = sz_vol <= 532480 ? 1 : sz_vol <= 16777216 ? 8 : sz_vol <= 33554432 ? 16 : sz_vol <= 67108864 ? 32 : 64;
        } else {
            spc = sz_vol <= 8192 ? 1 : sz_vol <= 32680 ? 2 : sz_vol <= 262144 ? 4 : sz_vol <= 524288 ? 8
                : sz_vol <= 1048576 ? 16 : sz_vol <= 2097152 ? 32 : 64;
        }
    }
    DWORD n_rsv, sz_dir, fsz = 0, n_clst = 0;
    BYTE type;
    // Layout and cluster size depend on each other, so the layout is recomputed after a change of
    // `spc`. FAT32 can only halve it and FAT12/16 can only double it, which guarantees an end.
    // Example: 2097152 sectors with one FAT start at 32 sectors per cluster and give 65526
    // clusters, too many for FAT16, so the next round uses 64.
    for (;;) {
        n_rsv = fat32 ? 32 : 1;
        sz_dir = fat32 ? 0 : 32;  // 512 root entries
        if (sz_vol <= n_rsv + sz_dir + nf + spc) return FR_MKFS_ABORTED;
        // Ignores the space the FATs take, so `est` is never below the final count and the FAT
        // can't come out too short. 65536 sectors with two FATs and `spc` 4 give `est` 16375, a
        // 64-sector FAT and 16343 real clusters. The `+ 2` below covers the two reserved entries.
        DWORD est = (sz_vol - n_rsv - sz_dir) / spc;
        DWORD bytes = fat32 ? (est + 2) * 4 : est > 4084 ? (est + 2) * 2 : ((est + 2) * 3 + 1) / 2;
        fsz = (bytes + FF_SS - 1) / FF_SS;
        // Summed in 64 bits so that large FATs can't wrap the total before it is compared with the
        // volume size.
        QWORD sys = QWORD(n_rsv) + QWORD(fsz) * nf + sz_dir;
        if (sys + spc > sz_vol) return FR_MKFS_ABORTED;
        n_clst = DWORD((sz_vol - sys) / spc);
        // The cluster count alone decides the FAT type, as drivers derive it the same way when
        // mounting. These limits must stay in step with how the volume is read.
        type = n_clst <= 4084 ? FS_FAT12 : n_clst <= 65524 ? FS_FAT16 : FS_FAT32;
        if (fat32) {
            if (n_clst <= 65524) {
                if (autosz && spc > 1) { spc >>= 1; continue; }
                return FR_MKFS_ABORTED;
            }
            if (n_clst > 0x0FFFFFF5) return FR_MKFS_ABORTED;
        } else {
            if (n_clst > 65524) {
                if (autosz && spc < 64) { spc <<= 1; continue; }
                return FR_MKFS_ABORTED;
            }
        }
        break;
    }
    *type_out = type;
    LBA_t b_fat = b_vol + n_rsv;
    LBA_t b_dir = b_fat + fsz * nf;
    LBA_t b_data = b_dir + sz_dir;
    FRESULT res;

    // Boot sector.
    BYTE* b = w.buf;
    std::memset(b, 0, FF_SS);
    b[0] = 0xEB;
    b[1] = fat32 ? 0x58 : 0x3C;
    b[2] = 0x90;
    std::memcpy(b + 3, "EMBERLYN", 8);
    st16(b + 11, FF_SS);
    b[13] = BYTE(spc);
    st16(b + 14, WORD(n_rsv));
    b[16] = nf;
    st16(b + 17, WORD(fat32 ? 0 : sz_dir * (FF_SS / SZDIRE)));
    // The size goes into one of two fields: 16-bit for small FAT12/16 volumes, otherwise 32-bit.
    // The field not used stays zero from the memset.
    if (sz_vol < 0x10000 && !fat32) st16(b + 19, WORD(sz_vol));
    else st32(b + 32, sz_vol);
    b[21] = 0xF8;
    st16(b + 24, 63);
    st16(b + 26, 255);
    st32(b + 28, b_vol);
    DWORD vsn = make_volid();
    UINT ext;
    if (fat32) {
        st32(b + 36, fsz);
        // The root directory is an ordinary chain starting at cluster 2. The FAT entry, the free
        // count and the final zeroing below all rely on that.
        st32(b + 44, 2);
        st16(b + 48, 1);
        st16(b + 50, 6);
        ext = 64;
        std::memcpy(b + 82, "FAT32   ", 8);
    } else {
        st16(b + 22, WORD(fsz));
        // The fields after this offset have the same layout in both variants, so the code that
        // follows is shared.
        ext = 36;
        std::memcpy(b + 54, type == FS_FAT12 ? "FAT12   " : "FAT16   ", 8);
    }
    b[ext] = 0x80;
    b[ext + 2] = 0x29;
    st32(b + ext + 3, vsn);
    std::memcpy(b + ext + 7, "NO NAME    ", 11);
    std::memcpy(b + ext + 26, BOOT_CODE, sizeof BOOT_CODE);
    st16(b + 510, 0xAA55);
    if ((res = w.put(b_vol, b)) != FR_OK) return res;
    if (fat32) {
        // Sector 6 is the backup announced at offset 50. It must be written while `b` still holds
        // the boot sector, before the buffer is reused for FSInfo.
        if ((res = w.put(b_vol + 6, b)) != FR_OK) return res;
        std::memset(b, 0, FF_SS);
        st32(b, 0x41615252);
        st32(b + 484, 0x61417272);
        // One cluster is already taken by the root directory.
        st32(b + 488, n_clst - 1);
        st32(b + 492, 2);
        st32(b + 508, 0xAA550000);
        if ((res = w.put(b_vol + 1, b)) != FR_OK) return res;
        if ((res = w.put(b_vol + 7, b)) != FR_OK) return res;
    }

    // The FATs, then the root directory.
    for (UINT i = 0; i < nf; i++) {
        LBA_t s = b_fat + i * fsz;
        if ((res = w.zero(s, fsz)) != FR_OK) return res;
        // The first entries are reserved: entry 0 repeats the media byte 0xF8 from the boot
        // sector, and entry 1 is all ones. FAT12 packs both into three bytes. FAT32 also ends the
        // root's one-cluster chain in entry 2.
        std::memset(b, 0, FF_SS);
        if (type == FS_FAT32) {
            st32(b, 0x0FFFFFF8);
            st32(b + 4, 0x0FFFFFFF);
            st32(b + 8, 0x0FFFFFFF);
        } else if (type == FS_FAT16) {
            st32(b, 0xFFFFFFF8);
        } else {
            st32(b, 0x00FFFFF8);
        }
        if ((res = w.put(s, b)) != FR_OK) return res;
    }
    // Stale data here would be read as directory entries. FAT32 clears the root's cluster, the
    // others the fixed 32-sector area.
    return w.zero(fat32 ? b_data : b_dir, fat32 ? spc : sz_dir);
}

// Lays out bitmap, up-case table and root back to back from cluster 2, and writes the boot region
// last. An error before that point leaves the old boot sectors in place.
FRESULT mkfs_exfat(Writer& w, DWORD spc_req, LBA_t b_vol, LBA_t sz_vol) {
    DWORD spc = spc_req;
    if (spc == 0) spc = sz_vol < 0x80000 ? 8 : sz_vol < 0x4000000 ? 64 : 256;
    if (spc > 0x10000) return FR_INVALID_PARAMETER;
    // Leaves room for the two 12-sector boot regions, which take sectors 0 to 23.
    DWORD fatoff = 32;
    DWORD fatlen = 0, heap = 0, n_clst = 0;
    if (sz_vol < 0x1000) return FR_MKFS_ABORTED;  // too small to be worth an exFAT volume
    // Each pass sizes the FAT from the previous cluster count. The first overestimates, the second
    // may gain clusters from the shorter FAT, and the third sizes for that larger count, so it
    // ends with no more clusters than the FAT covers. An even number of passes would lose this
    // guarantee.
    for (int pass = 0; pass < 3; pass++) {
        DWORD est = n_clst ? n_clst : (sz_vol - fatoff) / spc;
        fatlen = ((est + 2) * 4 + FF_SS - 1) / FF_SS;
        heap = fatoff + fatlen;
        // Rounds the cluster area up to a multiple of the cluster size, counted from the volume
        // start.
        heap = (heap + spc - 1) / spc * spc;
        if (heap >= sz_vol) return FR_MKFS_ABORTED;
        n_clst = (sz_vol - heap) / spc;
    }
    if (n_clst < 16 || n_clst > 0x7FFFFFFD) return FR_MKFS_ABORTED;
    DWORD csz = spc * FF_SS;
    DWORD bm_bytes = (n_clst + 7) / 8;
    DWORD bm_clst = (bm_bytes + csz - 1) / csz;
    DWORD uc_csum;
    // With no output buffer this call just yields the size and checksum, needed before clusters
    // can be assigned.
    DWORD uc_bytes = exfat_upcase_table(nullptr, 0, 0, &uc_csum);
    DWORD uc_clst = (uc_bytes + csz - 1) / csz;
    DWORD c_bm = 2, c_uc = c_bm + bm_clst, c_root = c_uc + uc_clst;
    DWORD used = bm_clst + uc_clst + 1;
    if (used >= n_clst) return FR_MKFS_ABORTED;
    auto sect_of = [&](DWORD c) { return b_vol + heap + (c - 2) * spc; };
    FRESULT res;
    BYTE* b = w.buf;

    // Allocation bitmap.
    if ((res = w.zero(sect_of(c_bm), bm_clst * spc)) != FR_OK) return res;
    // Bit 0 stands for cluster 2. As the system objects are contiguous from there, the first
    // `used` bits are set; one sector covers 4096 clusters.
    for (DWORD s = 0; s * FF_SS * 8 < used; s++) {
        std::memset(b, 0, FF_SS);
        for (DWORD bit = s * FF_SS * 8; bit < used && bit < (s + 1) * FF_SS * 8; bit++)
            b[(bit / 8) % FF_SS] |= BYTE(1u << (bit & 7));
        if ((res = w.put(sect_of(c_bm) + s, b)) != FR_OK) return res;
    }
    // Up-case table, one sector at a time.
    for (DWORD s = 0; s < uc_clst * spc; s++) {
        std::memset(b, 0, FF_SS);
        // Sectors past the table's end stay zero and pad its last cluster.
        if (s * FF_SS < uc_bytes) exfat_upcase_table(b, s * FF_SS, FF_SS, nullptr);
        if ((res = w.put(sect_of(c_uc) + s, b)) != FR_OK) return res;
    }
    // Root directory: bitmap and up-case entries.
    if ((res = w.zero(sect_of(c_root), spc)) != FR_OK) return res;
    // An empty label entry first, as other tools expect to find these at fixed places.
    std::memset(b, 0, FF_SS);
    // Three 32-byte entries share this sector: label, bitmap and up-case table. The last two give
    // their first cluster at offset 20 and byte length at 24.
    b[0] = 0x83;
    b[32] = 0x81;
    st32(b + 32 + 20, c_bm);
    st64(b + 32 + 24, bm_bytes);
    b[64] = 0x82;
    st32(b + 64 + 4, uc_csum);
    st32(b + 64 + 20, c_uc);
    st64(b + 64 + 24, uc_bytes);
    if ((res = w.put(sect_of(c_root), b)) != FR_OK) return res;

    // FAT: the media entry, then chains for the three system objects.
    if ((res = w.zero(b_vol + fatoff, fatlen)) != FR_OK) return res;
    {
        DWORD c = 0;
        auto entry = [&](DWORD clst) -> DWORD {
            if (clst == 0) return 0xFFFFFFF8;
            if (clst == 1) return 0xFFFFFFFF;
            // These are the last clusters of the bitmap, the up-case table and the root. With
            // `c_uc` 3 and `c_root` 5, clusters 2, 4 and 5 end chains, while 3 points to 4.
            if (clst == c_uc - 1 || clst == c_root - 1 || clst == c_root) return 0xFFFFFFFF;
            return clst + 1;
        };
        for (LBA_t s = 0; c < c_root + 1; s++) {
            std::memset(b, 0, FF_SS);
            for (UINT i = 0; i < FF_SS / 4 && c < c_root + 1; i++, c++) st32(b + i * 4, entry(c));
            if ((res = w.put(b_vol + fatoff + s, b)) != FR_OK) return res;
        }
    }

    // Boot region and its backup.
    DWORD sum = 0;
    // Drawn once, so both copies carry the same serial number.
    DWORD vsn = make_volid();
    for (UINT copy = 0; copy < 2; copy++) {
        LBA_t base = b_vol + copy * 12;
        // The checksum runs over sectors 0 to 10 in order and restarts for each copy. Sector 11 is
        // then filled with it, repeated 128 times.
        sum = 0;
        for (UINT i = 0; i < 11; i++) {
            std::memset(b, 0, FF_SS);
            if (i == 0) {
                b[0] = 0xEB; b[1] = 0x76; b[2] = 0x90;
                std::memcpy(b + 3, "EXFAT   ", 8);
                st64(b + 64, b_vol);
                st64(b + 72, sz_vol);
                st32(b + 80, fatoff);
                st32(b + 84, fatlen);
                st32(b + 88, heap);
                st32(b + 92, n_clst);
                st32(b + 96, c_root);
                st32(b + 100, vsn);
                st16(b + 104, 0x0100);
                b[108] = 9;
                // Stored as a power of two: 8 sectors per cluster become 3. This relies on `spc`
                // being a power of two, which f_mkfs has checked.
                BYTE sh = 0;
                while ((1u << sh) < spc) sh++;
                b[109] = sh;
                b[110] = 1;
                b[111] = 0x80;
                b[112] = 0;
                std::memcpy(b + 120, BOOT_CODE, sizeof BOOT_CODE);
                st16(b + 510, 0xAA55);
            } else if (i <= 8) {
                st16(b + 510, 0xAA55);
            }
            sum = exfat_boot_checksum(b, i, sum);
            if ((res = w.put(base + i, b)) != FR_OK) return res;
        }
        for (UINT i = 0; i < FF_SS / 4; i++) st32(b + i * 4, sum);
        if ((res = w.put(base + 11, b)) != FR_OK) return res;
    }
    return FR_OK;
}

}  // namespace

// Checks the request, picks the area and the format, then writes the volume. Once past the null
// check, the volume counts as unmounted, even when formatting fails.
FRESULT f_mkfs(FATFS* fs, BYTE opt, DWORD au, void* work, UINT len, BYTE n_fats) {
    if (!fs) return FR_INVALID_OBJECT;
    fs->fs_type = 0;  // whatever was mounted is gone
    fs->id = 0;
    // The window may serve as scratch buffer below, so it must not be taken for a cached sector,
    // and a pending write of old data must be dropped.
    fs->winsect = ~LBA_t(0);
    fs->wflag = 0;
    DSTATUS st = STA_NOINIT;
    if (disk_ioctl(fs->drv, IOCTL_INIT, &st) != RES_OK || (st & STA_NOINIT)) return FR_NOT_READY;
    if (st & STA_PROTECT) return FR_WRITE_PROTECTED;
    WORD ss = FF_SS;
    if (disk_ioctl(fs->drv, GET_SECTOR_SIZE, &ss) == RES_OK && ss != FF_SS) return FR_DISK_ERR;

    BYTE fmt = opt & FM_ANY;
    if (fmt == 0) fmt = FM_ANY;
    if (n_fats != 1 && n_fats != 2) return FR_INVALID_PARAMETER;
    DWORD spc = au / FF_SS;
    // Zero passes and means an automatic choice. 4096 gives 8 sectors; 1536 gives 3, which is no
    // power of two and is refused.
    if (au % FF_SS || (spc & (spc - 1))) return FR_INVALID_PARAMETER;

    Writer w{fs, fs->win, 1};
    if (work && len >= FF_SS) {
        w.buf = static_cast<BYTE*>(work);
        w.nsect = len / FF_SS;
    }

    LBA_t b_vol, sz_vol;
    bool make_mbr = false;
    // A numbered partition must already exist in the table. Its bounds are used as found, and the
    // table is not rewritten.
    if (fs->part > 0) {
        if (fs->part > 4) return FR_INVALID_DRIVE;
        if (disk_read(fs->drv, w.buf, 0, 1) != RES_OK) return FR_DISK_ERR;
        if (ld16(w.buf + 510) != 0xAA55) return FR_MKFS_ABORTED;
        const BYTE* pe = w.buf + 446 + 16 * (fs->part - 1);
        if (pe[4] == 0) return FR_MKFS_ABORTED;
        b_vol = ld32(pe + 8);
        sz_vol = ld32(pe + 12);
    } else {
        LBA_t sz_disk = 0;
        if (disk_ioctl(fs->drv, GET_SECTOR_COUNT, &sz_disk) != RES_OK) return FR_DISK_ERR;
        if (opt & FM_SFD) {
            b_vol = 0;
            sz_vol = sz_disk;
        } else {
            // Larger disks start the volume at 1 MiB, smaller ones at sector 63.
            b_vol = sz_disk >= 0x40000 ? 2048 : 63;
            if (sz_disk <= b_vol) return FR_MKFS_ABORTED;
            sz_vol = sz_disk - b_vol;
            make_mbr = true;
        }
    }
    if (sz_vol < 64) return FR_MKFS_ABORTED;

    // If other formats are allowed too, exFAT is taken from 0x4000000 sectors (32 GiB) up.
    bool exfat = (fmt & FM_EXFAT) && (fmt == FM_EXFAT || sz_vol >= 0x4000000);
    FRESULT res;
    BYTE type = FS_EXFAT, ptype;
    if (exfat) {
        res = mkfs_exfat(w, spc, b_vol, sz_vol);
        ptype = 0x07;
    } else {
        if (!(fmt & (FM_FAT | FM_FAT32))) return FR_INVALID_PARAMETER;
        // The boot sector stores this in one byte, and 128 is the largest power of two that fits.
        if (spc > 128) return FR_INVALID_PARAMETER;
        res = mkfs_fat(w, fmt, spc, b_vol, sz_vol, n_fats, &type);
        ptype = type == FS_FAT12 ? 0x01 : type == FS_FAT16 ? (sz_vol < 0x10000 ? 0x04 : 0x06) : 0x0C;
    }
    if (res != FR_OK) return res;
    // Comes after the volume itself, so a failed format leaves the old partition table untouched.
    if (make_mbr && (res = write_mbr(w, ptype, b_vol, sz_vol)) != FR_OK) return res;
    if (disk_ioctl(fs->drv, CTRL_SYNC, nullptr) != RES_OK) return FR_DISK_ERR;
    fs->winsect = ~LBA_t(0);
    return FR_OK;
}
