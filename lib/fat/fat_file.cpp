// Files: open, read, write, seek (with the fast-seek map), truncate, sync, close.
#include "fat/fat_internal.h"

using namespace fatint;

namespace {

// Moves file data between the caller and the volume through one sector buffer in each FIL, and
// keeps the position, cluster and sizes in that record in step. Reads and writes share one loop
// shape: step to the next cluster at a cluster boundary, transfer whole sectors directly and pass
// partial ones through the buffer. The cluster kept in the record holds the byte before the
// position, so a position on a boundary still names the previous cluster. Size and start cluster
// changes stay in memory, marked FA_MODIFIED, until a sync writes the directory entry. A file has
// to be opened first, and closing it gives back its lock.
DirRef parent_of(const FFOBJID& o) {
    DirRef d;
    d.sclust = o.c_scl;
    d.stat = o.c_stat;
    d.size = o.c_size;
    return d;
}

FSIZE_t bytes_per_cluster(const FATFS* fs) { return FSIZE_t(fs->csize) * FF_SS; }

// Gate for the public calls on an open file: the record must still validate against its volume,
// then an earlier sticky error is returned again in place of new work.
FRESULT check_file(FIL* fp) {
    if (!fp) return FR_INVALID_OBJECT;
    FRESULT res = validate(&fp->obj);
    if (res != FR_OK) return res;
    if (fp->err) return FRESULT(fp->err);
    return FR_OK;
}

// Only disk and internal errors stick to the file; a result such as FR_DENIED passes through and
// leaves it usable. Once set, err makes check_file refuse later calls, f_sync included, until
// f_open resets it.
FRESULT fail(FIL* fp, FRESULT res) {
    if (res == FR_DISK_ERR || res == FR_INT_ERR) fp->err = BYTE(res);
    return res;
}

// Cluster holding byte `ofs` according to the fast-seek map; 0 when outside it.
DWORD clmt_clust(const FIL* fp, FSIZE_t ofs) {
    const DWORD* tbl = fp->cltbl + 1;
    // Turns the offset into a cluster ordinal and subtracts each run's length until it falls
    // inside one. With runs (3, 5) and (2, 20), ordinal 3 skips the first run, becomes 0 and
    // yields cluster 20.
    DWORD cl = DWORD(ofs / bytes_per_cluster(fp->obj.fs));
    for (;;) {
        DWORD ncl = *tbl++;
        if (ncl == 0) return 0;
        if (cl < ncl) return cl + *tbl;
        cl -= ncl;
        tbl++;
    }
}

// Writes the buffer back to the sector it was loaded for. The dirty flag survives a failed write,
// so the data still counts as unsaved.
FRESULT flush_buf(FIL* fp) {
    if (fp->flag & FA_DIRTY) {
        if (disk_write(fp->obj.fs->drv, fp->buf, fp->sect, 1) != RES_OK) return FR_DISK_ERR;
        fp->flag &= BYTE(~FA_DIRTY);
    }
    return FR_OK;
}

// Makes `sect` the buffered sector. Pending data is flushed first, since the buffer may be its
// only copy. With `read` false the buffer starts as zeros, for sectors whose old content doesn't
// matter.
FRESULT load_buf(FIL* fp, LBA_t sect, bool read) {
    if (fp->sect == sect) return FR_OK;
    FRESULT res = flush_buf(fp);
    if (res != FR_OK) return res;
    if (read) {
        if (disk_read(fp->obj.fs->drv, fp->buf, sect, 1) != RES_OK) {
            // A failed read may have overwritten part of the buffer, so it must no longer pass for
            // any sector.
            fp->sect = 0;
            return FR_DISK_ERR;
        }
    } else {
        std::memset(fp->buf, 0, FF_SS);
    }
    fp->sect = sect;
    return FR_OK;
}

// The cluster holding fptr, stepping from fp->clust (which holds fptr - 1).
FRESULT step_cluster(FIL* fp, bool extend) {
    FATFS* fs = fp->obj.fs;
    DWORD c;
    if (fp->fptr == 0) {
        // At position 0 there is no previous cluster to follow, so the chain's start is used; an
        // empty file gets its first cluster here when extending.
        c = fp->obj.sclust;
        if (c == 0 && extend) {
            c = create_chain(fs, &fp->obj, 0);
            if (c >= 2 && c < fs->n_fatent) {
                fp->obj.sclust = c;
                fp->flag |= FA_MODIFIED;
            }
        }
    } else if (fp->cltbl) {
        c = clmt_clust(fp, fp->fptr);
    } else {
        c = next_cluster(fs, &fp->obj, fp->clust);
        if (c == EOC && extend) {
            c = create_chain(fs, &fp->obj, fp->clust);
            fp->flag |= FA_MODIFIED;
        }
    }
    if (c == 0 && extend) return FR_DENIED;  // volume full
    if (c == BAD) return FR_DISK_ERR;
    // Valid clusters run from 2 to n_fatent - 1, so a volume of 100 clusters has n_fatent 102 and
    // accepts 2 to 101. fp->clust changes only after this check.
    if (c < 2 || c >= fs->n_fatent) return FR_INT_ERR;
    fp->clust = c;
    return FR_OK;
}

// Writes `btw` bytes at the position, or zeros when `zeros` is set, in which case `src` is not
// used and may be null. Adds to *bw, so the caller must clear it first. A full volume is not an
// error here: the result is FR_OK with *bw short of the request.
FRESULT write_impl(FIL* fp, const BYTE* src, UINT btw, UINT* bw, bool zeros) {
    FATFS* fs = fp->obj.fs;
    FSIZE_t bcs = bytes_per_cluster(fs);
    FRESULT res = FR_OK;
    while (btw) {
        if (fp->fptr % bcs == 0) {
            res = step_cluster(fp, true);
            if (res == FR_DENIED) { res = FR_OK; break; }
            if (res != FR_OK) return fail(fp, res);
        }
        // Sector within the cluster; the mask relies on csize being a power of two. With csize 8
        // and position 10240, sector 20 & 7 gives 4.
        UINT csect = UINT((fp->fptr / FF_SS) & (fs->csize - 1));
        LBA_t sect = clst2sect(fs, fp->clust);
        if (sect == 0) return fail(fp, FR_INT_ERR);
        sect += csect;
        UINT ofs = UINT(fp->fptr % FF_SS);
        UINT n;
        if (ofs == 0 && btw >= FF_SS && !zeros) {
            UINT cc = btw / FF_SS;
            // A direct transfer stops at the cluster's end, because the next cluster may lie
            // elsewhere. With csize 8 and csect 6, a request for 8 sectors is cut to 2 and the
            // loop continues from there.
            if (csect + cc > fs->csize) cc = fs->csize - csect;
            if (disk_write(fs->drv, src, sect, cc) != RES_OK) return fail(fp, FR_DISK_ERR);
            // The unsigned difference tests both ends of the range: with sect 100 and cc 4,
            // buffered sector 102 gives 2 and matches, while 99 wraps to a huge value. Without the
            // copy, a dirty buffer would later be flushed over the new data.
            if (fp->sect - sect < cc) {  // keep the buffered copy current
                std::memcpy(fp->buf, src + (fp->sect - sect) * FF_SS, FF_SS);
                fp->flag &= BYTE(~FA_DIRTY);
            }
            n = cc * FF_SS;
        } else {
            FSIZE_t sstart = fp->fptr - ofs;
            // Old content is needed only when the sector starts below the valid length and will
            // not be overwritten whole. Otherwise the buffer is zeroed, so the sector's stale
            // bytes never reach the file.
            bool need_read = sstart < fp->obj.valid && !(ofs == 0 && btw >= FF_SS);
            if ((res = load_buf(fp, sect, need_read)) != FR_OK) return fail(fp, res);
            n = FF_SS - ofs;
            if (n > btw) n = btw;
            if (zeros) std::memset(fp->buf + ofs, 0, n);
            else std::memcpy(fp->buf + ofs, src, n);
            fp->flag |= FA_DIRTY;
        }
        if (!zeros) src += n;
        btw -= n;
        *bw += n;
        fp->fptr += n;
        if (fp->fptr > fp->obj.objsize) fp->obj.objsize = fp->fptr;
        if (fp->fptr > fp->obj.valid) fp->obj.valid = fp->fptr;
        fp->flag |= FA_MODIFIED;
    }
    return res;
}

}  // namespace

FRESULT f_open(FATFS* fs, FIL* fp, const char* path, BYTE mode) {
    if (!fp || !path) return FR_INVALID_OBJECT;
    // Cleared before anything can fail, so an open that is refused early leaves no volume in the
    // record.
    fp->obj.fs = nullptr;
    mode &= FA_READ | FA_WRITE | FA_CREATE_NEW | FA_CREATE_ALWAYS | FA_OPEN_ALWAYS | FA_OPEN_APPEND;
    // The creating modes count as writing even without FA_WRITE, since they can add or empty a
    // directory entry.
    bool writes = mode & (FA_WRITE | FA_CREATE_NEW | FA_CREATE_ALWAYS | FA_OPEN_ALWAYS);
    FRESULT res = find_volume(fs, writes);
    if (res != FR_OK) return res;
    PathResult pr;
    res = follow_path(fs, path, &pr);
    if (res != FR_OK) return res;
    if (pr.is_root) return FR_INVALID_NAME;
    Entry& e = pr.e;
    bool created = false;
    if (mode & (FA_CREATE_NEW | FA_CREATE_ALWAYS | FA_OPEN_ALWAYS)) {
        if (!pr.found) {
            std::memcpy(e.name, pr.last, (pr.nlast + 1) * sizeof(WCHAR));
            e.nlen = pr.nlast;
            e.attr = AM_ARC;
            e.sclust = 0;
            e.size = e.valid = 0;
            e.stat = 0;
            DWORD t = get_fattime();
            e.date = WORD(t >> 16);
            e.time = WORD(t);
            if ((res = dir_register(fs, pr.parent, &e)) != FR_OK) return res;
            if ((res = sync_fs(fs)) != FR_OK) return res;
            created = true;
        } else {
            if (mode & FA_CREATE_NEW) return FR_EXIST;
            if (e.attr & (AM_DIR | AM_RDO)) return FR_DENIED;
        }
    } else {
        if (!pr.found || (e.attr & AM_DIR)) return FR_NO_FILE;
        if ((mode & FA_WRITE) && (e.attr & AM_RDO)) return FR_DENIED;
    }
    int lid;
    // Taken before FA_CREATE_ALWAYS empties the file, so a refused lock leaves existing data
    // alone. The key is the parent directory's start cluster plus the entry index.
    if ((res = lock_acquire(fs, pr.parent.sclust, e.index, writes, &lid)) != FR_OK) return res;

    FFOBJID& o = fp->obj;
    o.fs = fs;
    o.id = fs->id;
    o.attr = e.attr;
    o.stat = fs->fs_type == FS_EXFAT ? BYTE(e.stat & ST_CONTIG) : 0;
    o.sclust = e.sclust;
    o.objsize = fs->fs_type == FS_EXFAT ? e.size : DWORD(e.size);
    // FAT has no separate valid length, so it starts equal to the size; writes and truncation then
    // move both together.
    o.valid = fs->fs_type == FS_EXFAT ? e.valid : o.objsize;
    o.c_scl = pr.parent.sclust;
    o.c_stat = pr.parent.stat;
    o.c_size = pr.parent.size;
    o.c_index = e.index;
    o.lockid = lid;
    fp->flag = BYTE(mode & (FA_READ | FA_WRITE));
    fp->err = 0;
    fp->fptr = 0;
    fp->clust = 0;
    fp->sect = 0;
    fp->cltbl = nullptr;

    // The old chain is released, then the emptied entry is synced at once so that it stops
    // pointing at freed clusters. On failure the lock is given back and the record detached.
    if (!created && (mode & FA_CREATE_ALWAYS) && (o.sclust || o.objsize)) {
        if (o.sclust) res = remove_chain(fs, &o, o.sclust, 0);
        o.sclust = 0;
        o.objsize = o.valid = 0;
        o.stat = 0;
        fp->flag |= FA_MODIFIED;
        if (res == FR_OK) res = f_sync(fp);
        if (res != FR_OK) {
            lock_release(fs, lid);
            o.fs = nullptr;
            return res;
        }
    }
    if (created) fp->flag |= FA_MODIFIED;
    // FA_OPEN_APPEND (0x30) includes the FA_OPEN_ALWAYS bit (0x10), so both bits must be compared;
    // a plain non-zero test would also seek to the end for FA_OPEN_ALWAYS.
    if ((mode & FA_OPEN_APPEND) == FA_OPEN_APPEND && o.objsize) {
        res = f_lseek(fp, o.objsize);
        if (res != FR_OK) {
            lock_release(fs, lid);
            o.fs = nullptr;
            return res;
        }
    }
    return FR_OK;
}

FRESULT f_read(FIL* fp, void* buff, UINT btr, UINT* br) {
    UINT dummy;
    if (!br) br = &dummy;
    *br = 0;
    FRESULT res = check_file(fp);
    if (res != FR_OK) return res;
    if (!(fp->flag & FA_READ)) return FR_DENIED;
    FATFS* fs = fp->obj.fs;
    FSIZE_t bcs = bytes_per_cluster(fs);
    if (fp->fptr >= fp->obj.objsize) return FR_OK;
    FSIZE_t remain = fp->obj.objsize - fp->fptr;
    // Clamping to the remaining bytes gives a short count at the end of the file, and keeps the
    // loop from stepping past the last cluster the data needs.
    if (btr > remain) btr = UINT(remain);
    BYTE* dst = static_cast<BYTE*>(buff);
    while (btr) {
        if (fp->fptr % bcs == 0) {
            if ((res = step_cluster(fp, false)) != FR_OK) return fail(fp, res);
        }
        UINT csect = UINT((fp->fptr / FF_SS) & (fs->csize - 1));
        LBA_t sect = clst2sect(fs, fp->clust);
        if (sect == 0) return fail(fp, FR_INT_ERR);
        sect += csect;
        UINT ofs = UINT(fp->fptr % FF_SS);
        UINT n;
        if (ofs == 0 && btr >= FF_SS) {
            UINT cc = btr / FF_SS;
            if (csect + cc > fs->csize) cc = fs->csize - csect;
            if (disk_read(fs->drv, dst, sect, cc) != RES_OK) return fail(fp, FR_DISK_ERR);
            // A direct read bypasses the buffer, so a dirty sector inside the range is newer than
            // the disk and is laid over the result.
            if ((fp->flag & FA_DIRTY) && fp->sect - sect < cc)
                std::memcpy(dst + (fp->sect - sect) * FF_SS, fp->buf, FF_SS);
            n = cc * FF_SS;
        } else {
            if ((res = load_buf(fp, sect, true)) != FR_OK) return fail(fp, res);
            n = FF_SS - ofs;
            if (n > btr) n = btr;
            std::memcpy(dst, fp->buf + ofs, n);
        }
        // Past the valid data length (exFAT) the content is undefined on disk: it reads as zeros.
        if (fp->fptr + n > fp->obj.valid) {
            // With valid 700, position 512 and n 512, `from` is 188: those bytes are kept and the
            // other 324 are zeroed. When the position is already at or past valid, the whole piece
            // is zeroed.
            FSIZE_t from = fp->obj.valid > fp->fptr ? fp->obj.valid - fp->fptr : 0;
            std::memset(dst + from, 0, size_t(n - from));
        }
        dst += n;
        btr -= n;
        *br += n;
        fp->fptr += n;
    }
    return FR_OK;
}

FRESULT f_write(FIL* fp, const void* buff, UINT btw, UINT* bw) {
    UINT dummy;
    if (!bw) bw = &dummy;
    *bw = 0;
    FRESULT res = check_file(fp);
    if (res != FR_OK) return res;
    if (!(fp->flag & FA_WRITE)) return FR_DENIED;
    if ((res = find_volume(fp->obj.fs, true)) != FR_OK) return res;
    fp->cltbl = nullptr;  // the map would not follow the chain as it grows
    FATFS* fs = fp->obj.fs;
    // The FAT size field holds 32 bits, so a FAT file ends at 0xFFFFFFFF bytes. From position
    // 0xFFFFFFF0, a write of 100 is cut to 15; at the limit it succeeds with 0 bytes written.
    FSIZE_t limit = fs->fs_type == FS_EXFAT ? ~FSIZE_t(0) >> 1 : 0xFFFFFFFFu;
    if (fp->fptr >= limit) return FR_OK;
    if (btw > limit - fp->fptr) btw = UINT(limit - fp->fptr);
    // A write beyond the data fills the gap with zeros first.
    if (fp->fptr > fp->obj.valid) {
        // With valid 100 and position 1000, the file is rewound to 100, 900 zero bytes are
        // written, and the caller's data follows at 1000. Chunks keep a 64-bit gap within UINT. If
        // the volume fills up during this, the result is FR_OK with *bw still 0.
        FSIZE_t target = fp->fptr;
        if ((res = f_lseek(fp, fp->obj.valid)) != FR_OK) return res;
        fp->fptr = fp->obj.valid;
        while (fp->fptr < target) {
            FSIZE_t gap = target - fp->fptr;
            UINT chunk = gap > 0x10000000 ? 0x10000000u : UINT(gap);
            UINT done = 0;
            res = write_impl(fp, nullptr, chunk, &done, true);
            if (res != FR_OK) return res;
            if (done < chunk) return FR_OK;  // full
        }
    }
    return write_impl(fp, static_cast<const BYTE*>(buff), btw, bw, false);
}

FRESULT f_lseek(FIL* fp, FSIZE_t ofs) {
    FRESULT res = check_file(fp);
    if (res != FR_OK) return res;
    FATFS* fs = fp->obj.fs;
    FSIZE_t bcs = bytes_per_cluster(fs);
    if (ofs == CREATE_LINKMAP) {
        if (!fp->cltbl) return FR_INVALID_PARAMETER;
        DWORD* tbl = fp->cltbl;
        // The needed size starts at 2, for the size word and the final 0, and grows by 2 per
        // contiguous run. Chain 5, 6, 7, 20, 21 gives 6, 3, 5, 2, 20, 0. A table that is too short
        // is never overrun, but counting goes on so tbl[0] can report the full need.
        DWORD tlen = tbl[0], ulen = 2;
        DWORD* out = tbl + 1;
        DWORD c = fp->obj.sclust;
        if (c != 0) {
            DWORD steps = 0;
            do {
                DWORD start = c, ncl = 0, next;
                do {
                    next = next_cluster(fs, &fp->obj, c);
                    ncl++;
                    // A chain longer than the volume has clusters must loop, so the walk is cut
                    // off here.
                    if (++steps > fs->n_fatent) return fail(fp, FR_INT_ERR);
                    if (next == BAD) return fail(fp, FR_DISK_ERR);
                    if (next == 1 || next == 0) return fail(fp, FR_INT_ERR);
                    if (next != c + 1) break;
                    c = next;
                } while (true);
                ulen += 2;
                if (ulen <= tlen) {
                    *out++ = ncl;
                    *out++ = start;
                }
                c = next;
            } while (c != EOC);
        }
        tbl[0] = ulen;
        if (ulen > tlen) return FR_NOT_ENOUGH_CORE;
        *out = 0;
        return FR_OK;
    }
    if (fs->fs_type != FS_EXFAT && ofs > 0xFFFFFFFFu) ofs = 0xFFFFFFFFu;
    if (ofs > fp->obj.objsize && (!(fp->flag & FA_WRITE) || fp->cltbl)) ofs = fp->obj.objsize;
    if (fp->cltbl) {
        fp->fptr = ofs;
        fp->clust = 0;
        if (ofs) {
            DWORD c = clmt_clust(fp, ofs - 1);
            if (c == 0) return fail(fp, FR_INT_ERR);
            fp->clust = c;
        }
        return FR_OK;
    }
    // Walk to the cluster holding the byte before the target (or as far as the data goes).
    FSIZE_t reach = ofs < fp->obj.objsize ? ofs : fp->obj.objsize;
    if (reach == 0) {
        fp->clust = 0;
        fp->fptr = ofs;
        return FR_OK;
    }
    // Subtracting 1 keeps a boundary target in the earlier cluster: with 4096-byte clusters, 8192
    // gives ordinal 1, and the next transfer steps on to ordinal 2.
    DWORD want = DWORD((reach - 1) / bcs);
    DWORD c, at;
    // Chains run forward only, so the current cluster can serve as the start only for a target in
    // it or after it. A position past the end is excluded, because there fp->clust belongs to the
    // last data byte and not to the position.
    if (fp->fptr > 0 && fp->clust != 0 && (fp->fptr - 1) / bcs <= want && fp->fptr <= fp->obj.objsize) {
        c = fp->clust;
        at = DWORD((fp->fptr - 1) / bcs);
    } else {
        c = fp->obj.sclust;
        at = 0;
    }
    if (c < 2 || c >= fs->n_fatent) return fail(fp, FR_INT_ERR);
    while (at < want) {
        c = next_cluster(fs, &fp->obj, c);
        if (c == BAD) return fail(fp, FR_DISK_ERR);
        if (c < 2 || c >= fs->n_fatent) return fail(fp, FR_INT_ERR);
        at++;
    }
    fp->clust = c;
    fp->fptr = ofs;
    return FR_OK;
}

// Cuts the file at the current position and frees the clusters after it. At or past the end
// nothing changes. The new size reaches the directory entry with the next f_sync or f_close.
FRESULT f_truncate(FIL* fp) {
    FRESULT res = check_file(fp);
    if (res != FR_OK) return res;
    if (!(fp->flag & FA_WRITE)) return FR_DENIED;
    if ((res = find_volume(fp->obj.fs, true)) != FR_OK) return res;
    FATFS* fs = fp->obj.fs;
    if (fp->fptr >= fp->obj.objsize) return FR_OK;
    if (fp->fptr == 0) {
        if (fp->obj.sclust) res = remove_chain(fs, &fp->obj, fp->obj.sclust, 0);
        fp->obj.sclust = 0;
        fp->obj.stat = 0;
    } else {
        // fp->clust holds the last byte kept, so the cut starts at its successor, and it is passed
        // along as the chain's new end. At position 4096 with 4096-byte clusters, only the first
        // cluster stays.
        DWORD nc = next_cluster(fs, &fp->obj, fp->clust);
        if (nc == BAD) res = FR_DISK_ERR;
        else if (nc == 1 || nc == 0) res = FR_INT_ERR;
        else if (nc != EOC) res = remove_chain(fs, &fp->obj, nc, fp->clust);
    }
    if (res != FR_OK) return fail(fp, res);
    fp->obj.objsize = fp->fptr;
    if (fp->obj.valid > fp->fptr) fp->obj.valid = fp->fptr;
    fp->flag |= FA_MODIFIED;
    return FR_OK;
}

// Stores buffered data first, then the directory entry with size, start cluster and time, then
// syncs the volume. FA_MODIFIED is dropped only once the entry is updated. An unchanged file
// returns early with no disk write from here.
FRESULT f_sync(FIL* fp) {
    FRESULT res = check_file(fp);
    if (res != FR_OK) return res;
    if (!(fp->flag & (FA_MODIFIED | FA_DIRTY))) return FR_OK;
    FATFS* fs = fp->obj.fs;
    if ((res = flush_buf(fp)) != FR_OK) return fail(fp, res);
    if (fp->flag & FA_MODIFIED) {
        Entry e;
        e.index = fp->obj.c_index;
        e.attr = BYTE(fp->obj.attr | AM_ARC);
        e.sclust = fp->obj.sclust;
        e.size = fp->obj.objsize;
        e.valid = fp->obj.valid;
        e.stat = fp->obj.stat;
        DWORD t = get_fattime();
        e.date = WORD(t >> 16);
        e.time = WORD(t);
        if ((res = dir_update(fs, parent_of(fp->obj), &e)) != FR_OK) return fail(fp, res);
        fp->obj.attr = e.attr;
        fp->flag &= BYTE(~FA_MODIFIED);
    }
    return sync_fs(fs);
}

FRESULT f_close(FIL* fp) {
    if (!fp) return FR_INVALID_OBJECT;
    FRESULT res = FR_OK;
    if (fp->flag & FA_WRITE) res = f_sync(fp);
    else res = check_file(fp);
    // A failed sync must not leave the lock taken, so it is released whenever the record still
    // validates. The record is detached even then, and the caller gets the sync error.
    if (res == FR_OK || validate(&fp->obj) == FR_OK) {
        lock_release(fp->obj.fs, fp->obj.lockid);
    }
    if (res == FR_INVALID_OBJECT) return res;
    fp->obj.fs = nullptr;
    return res;
}
