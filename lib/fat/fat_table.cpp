// The FAT itself and the exFAT allocation bitmap: cluster chains and free space.
#include "fat/fat_internal.h"

using namespace fatint;

namespace {

// Rounds up to whole clusters: with 4096-byte clusters, 0 bytes need 0, 4096 need 1 and 4097 need
// 2.
DWORD clusters_of(const FATFS* fs, FSIZE_t size) {
    QWORD cs = QWORD(fs->csize) * FF_SS;
    return DWORD((size + cs - 1) / cs);
}

// First free cluster at or after `start` (wrapping), 0 when the volume is full, BAD on error.
DWORD find_free(FATFS* fs, DWORD start) {
    // Callers may pass one past the last cluster, as in prev + 1, and it wraps to 2, the first
    // data cluster. The counter n then limits the search to one pass over the volume.
    if (start < 2 || start >= fs->n_fatent) start = 2;
    DWORD c = start;
    for (DWORD n = fs->n_fatent - 2; n; n--) {
        if (fs->fs_type == FS_EXFAT) {
            DWORD bit = c - 2;
            if (move_window(fs, fs->bitbase + bit / (FF_SS * 8)) != FR_OK) return BAD;
            BYTE byte = fs->win[(bit / 8) % FF_SS];
            // Skips eight used clusters at once when the byte lies wholly inside the volume.
            // Cluster 10 is bit 8, so a full byte there moves on to 18. Subtracting 7 plus the
            // loop's own decrement accounts for all eight.
            if (byte == 0xFF && (bit & 7) == 0 && c + 8 <= fs->n_fatent && n >= 8) {
                c += 8;
                n -= 7;
                if (c >= fs->n_fatent) c = 2;
                continue;
            }
            if (!(byte & (1u << (bit & 7)))) return c;
        } else {
            DWORD v = get_fat(fs, c);
            if (v == BAD) return BAD;
            if (v == 0) return c;
        }
        if (++c >= fs->n_fatent) c = 2;
    }
    return 0;
}

// Adjusts the cached free count if it is known, meaning no larger than the number of clusters. A
// delta of -1 relies on unsigned wraparound, and a result out of range turns the count into
// 0xFFFFFFFF, unknown.
void note_free_change(FATFS* fs, int delta) {
    if (fs->free_clst <= fs->n_fatent - 2) {
        DWORD f = fs->free_clst + DWORD(delta);
        fs->free_clst = f <= fs->n_fatent - 2 ? f : 0xFFFFFFFF;
    }
    if (!(fs->fsi_flag & 0x80)) fs->fsi_flag |= 1;
}

}  // namespace

namespace fatint {

// Returns the next cluster, 0 for a free one, EOC at the end of a chain, 1 for an invalid number
// or entry, and BAD if the disk read fails. Callers must test these before using the result as a
// cluster.
DWORD get_fat(FATFS* fs, DWORD clst) {
    if (clst < 2 || clst >= fs->n_fatent) return 1;
    DWORD val;
    switch (fs->fs_type) {
    case FS_FAT12: {
        // Entries take one and a half bytes. Cluster 5 starts at byte 7 and uses its high nibble
        // plus byte 8. The two bytes may lie in different sectors, so the first is saved before
        // the window moves.
        UINT bo = clst + clst / 2;
        if (move_window(fs, fs->fatbase + bo / FF_SS) != FR_OK) return BAD;
        DWORD lo = fs->win[bo % FF_SS];
        bo++;
        if (move_window(fs, fs->fatbase + bo / FF_SS) != FR_OK) return BAD;
        val = lo | DWORD(fs->win[bo % FF_SS]) << 8;
        val = (clst & 1) ? val >> 4 : val & 0xFFF;
        if (val >= 0xFF8) return EOC;
        break;
    }
    case FS_FAT16:
        if (move_window(fs, fs->fatbase + clst / (FF_SS / 2)) != FR_OK) return BAD;
        val = ld16(fs->win + (clst * 2) % FF_SS);
        if (val >= 0xFFF8) return EOC;
        break;
    case FS_FAT32:
    case FS_EXFAT:
        if (move_window(fs, fs->fatbase + clst / (FF_SS / 4)) != FR_OK) return BAD;
        val = ld32(fs->win + (clst * 4) % FF_SS);
        // The top four bits of a FAT32 entry are reserved and not part of the cluster number.
        // put_fat preserves them when writing.
        if (fs->fs_type == FS_FAT32) val &= 0x0FFFFFFF;
        if (val >= (fs->fs_type == FS_FAT32 ? 0x0FFFFFF8u : 0xFFFFFFF8u)) return EOC;
        break;
    default:
        return 1;
    }
    if (val == 0) return 0;
    if (val < 2 || val >= fs->n_fatent) return 1;  // bad-cluster marks and wild numbers
    return val;
}

FRESULT put_fat(FATFS* fs, DWORD clst, DWORD val) {
    if (clst < 2 || clst >= fs->n_fatent) return FR_INT_ERR;
    FRESULT res;
    switch (fs->fs_type) {
    case FS_FAT12: {
        if (val == EOC) val = 0xFFF;
        UINT bo = clst + clst / 2;
        if ((res = move_window(fs, fs->fatbase + bo / FF_SS)) != FR_OK) return res;
        // Each entry shares a byte with its neighbour, whose nibble must survive. Writing 0x123
        // for cluster 5 puts 3 in the high nibble of byte 7 and 0x12 in byte 8. The window is
        // marked dirty before it moves, or the first half could be lost.
        BYTE* p = fs->win + bo % FF_SS;
        *p = (clst & 1) ? BYTE((*p & 0x0F) | (val << 4)) : BYTE(val);
        fs->wflag = 1;
        bo++;
        if ((res = move_window(fs, fs->fatbase + bo / FF_SS)) != FR_OK) return res;
        p = fs->win + bo % FF_SS;
        *p = (clst & 1) ? BYTE(val >> 4) : BYTE((*p & 0xF0) | ((val >> 8) & 0x0F));
        fs->wflag = 1;
        return FR_OK;
    }
    case FS_FAT16:
        if (val == EOC) val = 0xFFFF;
        if ((res = move_window(fs, fs->fatbase + clst / (FF_SS / 2))) != FR_OK) return res;
        st16(fs->win + (clst * 2) % FF_SS, WORD(val));
        fs->wflag = 1;
        return FR_OK;
    case FS_FAT32:
    case FS_EXFAT: {
        if ((res = move_window(fs, fs->fatbase + clst / (FF_SS / 4))) != FR_OK) return res;
        BYTE* p = fs->win + (clst * 4) % FF_SS;
        if (fs->fs_type == FS_FAT32) {
            val = (val & 0x0FFFFFFF) | (ld32(p) & 0xF0000000);
        } else if (val == EOC) {
            val = 0xFFFFFFFF;
        }
        st32(p, val);
        fs->wflag = 1;
        return FR_OK;
    }
    default:
        return FR_INT_ERR;
    }
}

DWORD next_cluster(FATFS* fs, const FFOBJID* obj, DWORD clst) {
    // A contiguous exFAT object has no FAT chain to follow, so the successor is computed from its
    // start and size. A start of 10 and three clusters give 11, 12, then EOC, which makes a
    // correct objsize essential.
    if (fs->fs_type == FS_EXFAT && (obj->stat & ST_CONTIG)) {
        if (clst < obj->sclust || clst >= fs->n_fatent) return 1;
        DWORD n = clusters_of(fs, obj->objsize);
        return clst - obj->sclust + 1 < n ? clst + 1 : EOC;
    }
    return get_fat(fs, clst);
}

FRESULT bitmap_set(FATFS* fs, DWORD clst, DWORD n, bool used) {
    // Comparing n with the clusters left avoids the overflow that clst + n could cause.
    if (clst < 2 || clst >= fs->n_fatent || n > fs->n_fatent - clst) return FR_INT_ERR;
    DWORD bit = clst - 2;
    while (n--) {
        FRESULT res = move_window(fs, fs->bitbase + bit / (FF_SS * 8));
        if (res != FR_OK) return res;
        BYTE* p = fs->win + (bit / 8) % FF_SS;
        BYTE m = BYTE(1u << (bit & 7));
        bool was = *p & m;
        if (was == used) return FR_INT_ERR;  // the bitmap disagrees with the chain
        *p = used ? BYTE(*p | m) : BYTE(*p & ~m);
        fs->wflag = 1;
        bit++;
    }
    return FR_OK;
}

// Appends a cluster after prev, or starts a new chain when prev is 0. Returns the cluster, 0 if
// the volume is full, 1 for an inconsistency or BAD for a disk error. It may change obj->stat.
DWORD create_chain(FATFS* fs, FFOBJID* obj, DWORD prev) {
    if (prev) {
        DWORD cur = next_cluster(fs, obj, prev);
        if (cur == BAD || cur == 1) return cur;
        if (cur != EOC && cur != 0) return cur;  // already followed by a cluster
    }
    // Searching right behind prev keeps files in one run where possible.
    DWORD start = prev ? prev + 1 : fs->last_clst + 1;
    DWORD nc = find_free(fs, start);
    if (nc == 0 || nc == BAD) return nc;
    FRESULT res = FR_OK;
    if (fs->fs_type == FS_EXFAT) {
        res = bitmap_set(fs, nc, 1, true);
        if (res == FR_OK && (obj->stat & ST_CONTIG)) {
            // A cluster that directly extends the run needs no FAT entry.
            if (prev && nc == prev + 1) {
                obj->stat |= 4;
            } else {
                // The run is broken: from now on the object needs its FAT chain.
                DWORD last = prev ? prev : obj->sclust;
                // Links that were implied so far are written out. For a run of 10 to 12 and new
                // cluster 20, the FAT gets 10→11, 11→12, 12→20 and 20→EOC.
                for (DWORD c = obj->sclust; res == FR_OK && prev && c < last; c++) res = put_fat(fs, c, c + 1);
                if (res == FR_OK && prev) res = put_fat(fs, last, nc);
                if (res == FR_OK) res = put_fat(fs, nc, EOC);
                obj->stat = BYTE((obj->stat & ~ST_CONTIG) | 4);
            }
        } else if (res == FR_OK) {
            res = put_fat(fs, nc, EOC);
            if (res == FR_OK && prev) res = put_fat(fs, prev, nc);
        }
    } else {
        // The new cluster is terminated before prev links to it, so the chain does not lead into
        // an unfinished entry.
        res = put_fat(fs, nc, EOC);
        if (res == FR_OK && prev) res = put_fat(fs, prev, nc);
    }
    if (res != FR_OK) return res == FR_DISK_ERR ? BAD : 1;
    fs->last_clst = nc;
    note_free_change(fs, -1);
    return nc;
}

// Frees from clst to the end of the object. A nonzero prev becomes the new last cluster, and its
// chain is cut first.
FRESULT remove_chain(FATFS* fs, FFOBJID* obj, DWORD clst, DWORD prev) {
    if (clst < 2 || clst >= fs->n_fatent) return FR_INT_ERR;
    FRESULT res;
    bool contig = fs->fs_type == FS_EXFAT && (obj->stat & ST_CONTIG);
    if (prev && !contig) {
        if ((res = put_fat(fs, prev, EOC)) != FR_OK) return res;
    }
    if (contig) {
        DWORD n = clusters_of(fs, obj->objsize);
        if (clst < obj->sclust || clst - obj->sclust >= n) return FR_INT_ERR;
        // The tail length comes from objsize, which must still hold the old size. With start 10,
        // five clusters and clst 12, it clears 12 to 14.
        DWORD cnt = n - (clst - obj->sclust);
        if ((res = bitmap_set(fs, clst, cnt, false)) != FR_OK) return res;
        for (DWORD i = 0; i < cnt; i++) note_free_change(fs, +1);
        return FR_OK;
    }
    for (DWORD steps = 0;; steps++) {
        if (steps >= fs->n_fatent) return FR_INT_ERR;  // a loop in the chain
        // The link has to be read before the entry is zeroed, or the rest of the chain would be
        // lost.
        DWORD nxt = get_fat(fs, clst);
        if (nxt == BAD) return FR_DISK_ERR;
        if (nxt == 0 || nxt == 1) return FR_INT_ERR;
        if ((res = put_fat(fs, clst, 0)) != FR_OK) return res;
        if (fs->fs_type == FS_EXFAT && (res = bitmap_set(fs, clst, 1, false)) != FR_OK) return res;
        note_free_change(fs, +1);
        if (nxt == EOC) break;
        clst = nxt;
    }
    return FR_OK;
}

FRESULT count_free(FATFS* fs, DWORD* nfree) {
    DWORD n = 0;
    if (fs->fs_type == FS_EXFAT) {
        DWORD bits = fs->n_fatent - 2;
        for (DWORD b = 0; b < bits; b += 8) {
            FRESULT res = move_window(fs, fs->bitbase + b / (FF_SS * 8));
            if (res != FR_OK) return res;
            BYTE v = fs->win[(b / 8) % FF_SS];
            // The last bitmap byte may be partly unused: with 20 clusters, just four bits of the
            // third byte count.
            for (DWORD i = 0; i < 8 && b + i < bits; i++)
                if (!(v & (1u << i))) n++;
        }
    } else {
        for (DWORD c = 2; c < fs->n_fatent; c++) {
            DWORD v = get_fat(fs, c);
            if (v == BAD) return FR_DISK_ERR;
            if (v == 0) n++;
        }
    }
    *nfree = n;
    return FR_OK;
}

FRESULT zero_cluster(FATFS* fs, DWORD clst) {
    // The window serves as the zero buffer, so pending changes in it must reach the disk first.
    FRESULT res = sync_window(fs);
    if (res != FR_OK) return res;
    LBA_t s = clst2sect(fs, clst);
    if (s == 0) return FR_INT_ERR;
    std::memset(fs->win, 0, FF_SS);
    for (UINT i = 0; i < fs->csize; i++) {
        fs->winsect = s + i;
        if (disk_write(fs->drv, fs->win, s + i, 1) != RES_OK) {
            // After a failed write the window matches no known sector, so it is given an
            // impossible number to stop its contents being reused.
            fs->winsect = ~LBA_t(0);
            return FR_DISK_ERR;
        }
    }
    return FR_OK;
}

}  // namespace fatint
