// Name-space operations: directories, stat, mkdir, unlink, rename, times, cwd, labels.
#include "fat/fat_internal.h"

using namespace fatint;

namespace {

// Sentinel kept in a directory handle's index once f_readdir has handed out the last entry. Later
// reads see it and return an empty name without touching the disk, until a rewind resets the index
// to 0.
constexpr DWORD DIR_END = 0xFFFFFFFF;
// f_rename places two buffers of this size on the stack, so a call costs over 2 KB there.
constexpr UINT CANON_BUF = 1024;

// Converts a directory entry to the public form. A directory reports size 0 even on exFAT, where
// its entry does hold a size. A name that does not fit fname becomes an empty string instead of an
// error, so callers cannot tell this from the return code.
void fill_info(FATFS* fs, const Entry& e, FILINFO* fno) {
    fno->fsize = (e.attr & AM_DIR) ? 0 : e.size;
    fno->fdate = e.date;
    fno->ftime = e.time;
    fno->fattrib = e.attr;
    if (!utf16_to_utf8(e.name, e.nlen, fno->fname, sizeof fno->fname)) fno->fname[0] = 0;
    fno->altname[0] = 0;
    // exFAT leaves altname empty. On the other types the short name is at most 12 characters (8 +
    // dot + 3), and a character from 0x80 up becomes '?' because altname is given ASCII here, not
    // UTF-8.
    if (fs->fs_type != FS_EXFAT) {
        WCHAR sn[13];
        UINT n = sfn_to_wide(e.sfn, e.ntres, sn);
        UINT o = 0;
        for (UINT i = 0; i < n && o < 12; i++) fno->altname[o++] = sn[i] < 0x80 ? char(sn[i]) : '?';
        fno->altname[o] = 0;
    }
}

// get_fattime packs the date into the upper 16 bits and the time into the lower 16, the same
// halves that directory entries store.
void set_now(Entry* e) {
    DWORD t = get_fattime();
    e->date = WORD(t >> 16);
    e->time = WORD(t);
}

// Start cluster of the current directory (the root's when it is the root).
FRESULT cwd_cluster(FATFS* fs, DWORD* clst) {
    PathResult pr;
    // An empty path names the current directory itself. If it does not resolve to an entry, the
    // root's cluster is used.
    FRESULT res = follow_path(fs, "", &pr);
    if (res != FR_OK) return res;
    if (pr.is_root || !pr.found) *clst = root_ref(fs).sclust;
    else *clst = pr.e.sclust;
    return FR_OK;
}

// Matches whole path components: "/a" is a prefix of "/a" and "/a/b" but not of "/ab", because the
// character after the prefix must be the end or a slash.
bool is_prefix_path(const char* pre, const char* s) {
    size_t n = std::strlen(pre);
    return std::strncmp(pre, s, n) == 0 && (s[n] == 0 || s[n] == '/');
}

// Scans the root from its first entry for the volume label. FR_NO_FILE means there is none, which
// both callers treat as a normal case. On success dp stays on the entry, so f_setlabel can
// overwrite it in place.
FRESULT find_label(FATFS* fs, Entry* e, DirPos* dp) {
    FRESULT res = dir_seek(fs, dp, root_ref(fs), 0);
    if (res != FR_OK) return res;
    return dir_read(fs, dp, e, true);
}

FRESULT read_vsn(FATFS* fs, DWORD* vsn) {
    FRESULT res = move_window(fs, fs->volbase);
    if (res != FR_OK) return res;
    // The serial number sits at a different boot sector offset for each layout: 100 on exFAT, 67
    // on FAT32, 39 on FAT12 and FAT16.
    UINT ofs = fs->fs_type == FS_EXFAT ? 100 : fs->fs_type == FS_FAT32 ? 67 : 39;
    *vsn = ld32(fs->win + ofs);
    return FR_OK;
}

// The boot sector carries a copy of the label on FAT (and FAT32 keeps a backup boot sector).
FRESULT write_bpb_label(FATFS* fs, const BYTE* lab11) {
    // The signature byte lies five bytes before the label, hence ofs - 5 below: 66 for FAT32 and
    // 38 for FAT12 and FAT16.
    UINT ofs = fs->fs_type == FS_FAT32 ? 71 : 43;
    FRESULT res = move_window(fs, fs->volbase);
    if (res != FR_OK) return res;
    if (fs->win[ofs - 5] != 0x29) return FR_OK;  // no extended boot signature: no label field
    std::memcpy(fs->win + ofs, lab11, 11);
    fs->wflag = 1;
    if (fs->fs_type == FS_FAT32) {
        // The backup's sector number has to be read before move_window replaces the boot sector in
        // the shared window. The values 0 and 0xFFFF mean there is no backup.
        WORD bk = ld16(fs->win + 50);
        if (bk != 0 && bk != 0xFFFF) {
            if ((res = move_window(fs, fs->volbase + bk)) != FR_OK) return res;
            // The backup is patched only if it looks like a boot sector with a label field, so a
            // wrong sector number does not damage other data.
            if (ld16(fs->win + 510) == 0xAA55 && fs->win[ofs - 5] == 0x29) {
                std::memcpy(fs->win + ofs, lab11, 11);
                fs->wflag = 1;
            }
        }
    }
    return FR_OK;
}

}  // namespace

FRESULT f_opendir(FATFS* fs, FF_DIR* dp, const char* path) {
    if (!dp || !path) return FR_INVALID_OBJECT;
    // The handle gets its volume back only after every check below has passed, so a failed open
    // leaves obj.fs null.
    dp->obj.fs = nullptr;
    FRESULT res = find_volume(fs, false);
    if (res != FR_OK) return res;
    PathResult pr;
    if ((res = follow_path(fs, path, &pr)) != FR_OK) return res;
    DirRef d;
    int lid = -1;
    if (pr.is_root) {
        d = root_ref(fs);
    } else {
        if (!pr.found || !(pr.e.attr & AM_DIR)) return FR_NO_PATH;
        d = child_ref(fs, pr.parent, &pr.e);
        // The lock is keyed by the parent's start cluster and the entry index. f_unlink and
        // f_rename test the same pair, so an open directory can be neither removed nor renamed.
        // The root has no entry, takes no lock and keeps lid at -1.
        if ((res = lock_acquire(fs, pr.parent.sclust, pr.e.index, false, &lid)) != FR_OK) return res;
    }
    FFOBJID& o = dp->obj;
    o.fs = fs;
    o.id = fs->id;
    o.attr = AM_DIR;
    o.sclust = d.sclust;
    o.stat = d.stat;
    o.objsize = d.size;
    o.lockid = lid;
    dp->index = 0;
    dp->clust = 0;
    // A zero sector tells f_readdir that no position is cached and that it must seek by index.
    dp->sect = 0;
    return FR_OK;
}

// Returns one entry per call. The end of the directory is not an error: it gives FR_OK with an
// empty fname. A null fno rewinds the handle.
FRESULT f_readdir(FF_DIR* dp, FILINFO* fno) {
    if (!dp) return FR_INVALID_OBJECT;
    FRESULT res = validate(&dp->obj);
    if (res != FR_OK) return res;
    if (!fno) {
        dp->index = 0;
        // Clearing the sector matters as much as clearing the index: a stale one would make the
        // next read resume at the old place.
        dp->sect = 0;
        return FR_OK;
    }
    fno->fname[0] = 0;
    if (dp->index == DIR_END) return FR_OK;
    FATFS* fs = dp->obj.fs;
    DirRef d;
    d.sclust = dp->obj.sclust;
    d.stat = dp->obj.stat;
    d.size = dp->obj.objsize;
    DirPos pos;
    // With a cached sector the position is restored directly from the handle, which saves walking
    // the directory from its start on each call.
    if (dp->sect == 0) {
        res = dir_seek(fs, &pos, d, dp->index);
    } else {
        pos.dir = d;
        pos.index = dp->index;
        pos.clust = dp->clust;
        pos.sect = dp->sect;
    }
    Entry e;
    if (res == FR_OK) res = dir_read(fs, &pos, &e);
    if (res == FR_NO_FILE) {
        dp->index = DIR_END;
        return FR_OK;
    }
    if (res != FR_OK) return res;
    fill_info(fs, e, fno);
    // The handle is moved past the returned entry before it is saved. If nothing follows, the end
    // is recorded now, yet this call still succeeds with the entry already in fno.
    res = dir_next(fs, &pos, false);
    if (res == FR_NO_FILE) {
        dp->index = DIR_END;
        return FR_OK;
    }
    if (res != FR_OK) return res;
    dp->index = pos.index;
    dp->clust = pos.clust;
    dp->sect = pos.sect;
    return FR_OK;
}

FRESULT f_closedir(FF_DIR* dp) {
    if (!dp) return FR_INVALID_OBJECT;
    FRESULT res = validate(&dp->obj);
    if (res != FR_OK) return res;
    // For the root this passes the -1 that f_opendir stored.
    lock_release(dp->obj.fs, dp->obj.lockid);
    dp->obj.fs = nullptr;
    return FR_OK;
}

FRESULT f_stat(FATFS* fs, const char* path, FILINFO* fno) {
    if (!path) return FR_INVALID_OBJECT;
    FRESULT res = find_volume(fs, false);
    if (res != FR_OK) return res;
    PathResult pr;
    if ((res = follow_path(fs, path, &pr)) != FR_OK) return res;
    // The root has no directory entry, so there is nothing to report about it. With a null fno the
    // call serves as a plain existence test.
    if (pr.is_root) return FR_INVALID_NAME;
    if (!pr.found) return FR_NO_FILE;
    if (fno) fill_info(fs, pr.e, fno);
    return FR_OK;
}

// The cluster is allocated, zeroed and given its dot entries before dir_register makes it
// reachable, so the parent does not get an entry that points to stale data.
FRESULT f_mkdir(FATFS* fs, const char* path) {
    if (!path) return FR_INVALID_OBJECT;
    FRESULT res = find_volume(fs, true);
    if (res != FR_OK) return res;
    PathResult pr;
    if ((res = follow_path(fs, path, &pr)) != FR_OK) return res;
    if (pr.is_root || pr.found) return FR_EXIST;
    FFOBJID tmp;
    tmp.fs = fs;
    DWORD c = create_chain(fs, &tmp, 0);
    // create_chain reports through its return value: 0 for a full volume, BAD for a disk error, 1
    // for an inconsistent allocation table.
    if (c == 0) return FR_DENIED;
    if (c == BAD) return FR_DISK_ERR;
    if (c == 1) return FR_INT_ERR;
    Entry& e = pr.e;
    set_now(&e);
    res = zero_cluster(fs, c);
    // exFAT directories hold no "." and ".." entries, so a zeroed cluster is already a complete
    // empty directory there.
    if (res == FR_OK && fs->fs_type != FS_EXFAT) {
        res = move_window(fs, clst2sect(fs, c));
        if (res == FR_OK) {
            BYTE* p = fs->win;
            // By FAT convention ".." holds 0 when the parent is the root, even on FAT32, where the
            // root has a real cluster number.
            DWORD up = pr.parent.sclust == root_ref(fs).sclust ? 0 : pr.parent.sclust;
            // The first pass writes "." with the new cluster, the second ".." with the parent's.
            for (int k = 0; k < 2; k++, p += SZDIRE) {
                std::memset(p, ' ', 11);
                p[0] = '.';
                if (k) p[1] = '.';
                p[11] = AM_DIR;
                DWORD cl = k ? up : c;
                st16(p + 14, e.time);
                st16(p + 16, e.date);
                st16(p + 18, e.date);
                // The cluster number is split: 0x00012345 puts 0x0001 at offset 20 and 0x2345 at
                // offset 26.
                st16(p + 20, WORD(cl >> 16));
                st16(p + 22, e.time);
                st16(p + 24, e.date);
                st16(p + 26, WORD(cl));
            }
            fs->wflag = 1;
        }
    }
    if (res == FR_OK) {
        std::memcpy(e.name, pr.last, (pr.nlast + 1) * sizeof(WCHAR));
        e.nlen = pr.nlast;
        e.attr = AM_DIR;
        e.sclust = c;
        e.stat = 0;
        // exFAT records a directory's allocated bytes, here one cluster: 8 sectors of 512 bytes
        // give 4096. FAT directory entries keep the size field at 0.
        e.size = e.valid = fs->fs_type == FS_EXFAT ? FSIZE_t(fs->csize) * FF_SS : 0;
        res = dir_register(fs, pr.parent, &e);
    }
    if (res != FR_OK) {
        // Gives back the new cluster. The result of this call is ignored so that the first error
        // reaches the caller.
        remove_chain(fs, &tmp, c, 0);
        return res;
    }
    return sync_fs(fs);
}

FRESULT f_unlink(FATFS* fs, const char* path) {
    if (!path) return FR_INVALID_OBJECT;
    FRESULT res = find_volume(fs, true);
    if (res != FR_OK) return res;
    PathResult pr;
    if ((res = follow_path(fs, path, &pr)) != FR_OK) return res;
    if (pr.is_root) return FR_INVALID_NAME;
    if (!pr.found) return FR_NO_FILE;
    Entry& e = pr.e;
    if (e.attr & AM_RDO) return FR_DENIED;
    if (lock_held(fs, pr.parent.sclust, e.index)) return FR_LOCKED;
    FFOBJID o;
    o.fs = fs;
    o.sclust = e.sclust;
    // remove_chain needs the contiguous flag and the size: without a FAT chain, the size is what
    // tells it how many clusters to free.
    o.stat = fs->fs_type == FS_EXFAT ? BYTE(e.stat & ST_CONTIG) : 0;
    o.objsize = e.size;
    if (e.attr & AM_DIR) {
        DWORD cw;
        if ((res = cwd_cluster(fs, &cw)) != FR_OK) return res;
        // The current directory cannot be removed. One further down needs no test, since the
        // directory would then fail the empty check.
        if (cw == e.sclust) return FR_DENIED;
        DirRef d = child_ref(fs, pr.parent, &e);
        bool empty = dir_is_empty(fs, d, &res);
        if (res != FR_OK) return res;
        if (!empty) return FR_DENIED;
    }
    // The entry goes before its clusters. A cut in between loses some space, whereas the reverse
    // order could leave a name pointing to clusters that are free for reuse.
    if ((res = dir_remove(fs, pr.parent, &e)) != FR_OK) return res;
    // An empty file has start cluster 0 and no chain to free.
    if (e.sclust) {
        if (e.sclust < 2 || e.sclust >= fs->n_fatent) return FR_INT_ERR;
        if ((res = remove_chain(fs, &o, e.sclust, 0)) != FR_OK) return res;
    }
    return sync_fs(fs);
}

FRESULT f_rename(FATFS* fs, const char* path_old, const char* path_new) {
    if (!path_old || !path_new) return FR_INVALID_OBJECT;
    FRESULT res = find_volume(fs, true);
    if (res != FR_OK) return res;
    PathResult po, pn;
    char canon_old[CANON_BUF], canon_new[CANON_BUF];
    if ((res = follow_path(fs, path_old, &po, canon_old, sizeof canon_old)) != FR_OK) return res;
    if (po.is_root) return FR_INVALID_NAME;
    if (!po.found) return FR_NO_FILE;
    if (lock_held(fs, po.parent.sclust, po.e.index)) return FR_LOCKED;
    if ((res = follow_path(fs, path_new, &pn, canon_new, sizeof canon_new)) != FR_OK) return res;
    if (pn.is_root) return FR_INVALID_NAME;
    // The new name can find the old entry itself, for example when only the case changes from
    // "a.txt" to "A.TXT". That is allowed, while a different existing target is refused and not
    // overwritten.
    bool same_entry = pn.found && pn.parent.sclust == po.parent.sclust && pn.e.index == po.e.index;
    if (pn.found && !same_entry) return FR_EXIST;
    if (same_entry) {
        if (pn.nlast == po.e.nlen && std::memcmp(pn.last, po.e.name, pn.nlast * sizeof(WCHAR)) == 0)
            return FR_OK;  // onto itself
    } else if ((po.e.attr & AM_DIR) && is_prefix_path(canon_old, canon_new)) {
        return FR_INVALID_NAME;  // a directory cannot move into itself
    }
    bool moved_dir = (po.e.attr & AM_DIR) && pn.parent.sclust != po.parent.sclust;
    // Start cluster, size, times and attributes carry over. The name changes, and a file also gets
    // the archive bit, so no file data is moved.
    Entry ne = po.e;
    std::memcpy(ne.name, pn.last, (pn.nlast + 1) * sizeof(WCHAR));
    ne.nlen = pn.nlast;
    if (!(ne.attr & AM_DIR)) ne.attr |= AM_ARC;
    // The new entry goes in first: a cut in between leaves two names, never none.
    if ((res = dir_register(fs, pn.parent, &ne)) != FR_OK) return res;
    DirRef oldparent = po.parent;
    // po.parent and pn.parent are separate copies, and dir_register was handed pn.parent. When
    // both describe one directory, the removal has to use the copy that registration worked on.
    if (same_entry || pn.parent.sclust == po.parent.sclust) oldparent = pn.parent;  // it may have grown
    if ((res = dir_remove(fs, oldparent, &po.e)) != FR_OK) return res;
    // A directory that changes parents needs its ".." entry redirected. It is the second entry of
    // the first cluster, hence the SZDIRE offset, and again a root parent is written as 0.
    if (moved_dir && fs->fs_type != FS_EXFAT && ne.sclust >= 2) {
        LBA_t s = clst2sect(fs, ne.sclust);
        if (s == 0) return FR_INT_ERR;
        if ((res = move_window(fs, s)) != FR_OK) return res;
        BYTE* p = fs->win + SZDIRE;
        if (p[0] == '.' && p[1] == '.') {
            DWORD up = pn.parent.sclust == root_ref(fs).sclust ? 0 : pn.parent.sclust;
            st16(p + 20, WORD(up >> 16));
            st16(p + 26, WORD(up));
            fs->wflag = 1;
        }
    }
    // Keep the current directory's path when it was inside what moved.
    if ((po.e.attr & AM_DIR) && fs->cwd[0] && is_prefix_path(canon_old, fs->cwd)) {
        char tmp[FF_CWD_BUF];
        size_t n = std::strlen(canon_new);
        if (n + 1 < sizeof tmp) {
            std::memcpy(tmp, canon_new, n);
            size_t o = n;
            // A bare "/" already ends in a slash, so adding another is skipped to avoid "//b".
            if (o > 1) tmp[o++] = '/';
            if (utf16_to_utf8(ne.name, ne.nlen, tmp + o, UINT(sizeof tmp - o))) {
                // What follows the old path in cwd is kept: with canon_old "/a/x" and cwd
                // "/a/x/y", the tail "/y" is appended to the new path.
                size_t rest = std::strlen(canon_old);
                size_t tl = std::strlen(tmp);
                if (tl + std::strlen(fs->cwd + rest) + 1 <= sizeof tmp) {
                    std::strcat(tmp, fs->cwd + rest);
                    std::strcpy(fs->cwd, tmp);
                }
            }
        }
    }
    return sync_fs(fs);
}

FRESULT f_utime(FATFS* fs, const char* path, const FILINFO* fno) {
    if (!path || !fno) return FR_INVALID_OBJECT;
    FRESULT res = find_volume(fs, true);
    if (res != FR_OK) return res;
    PathResult pr;
    if ((res = follow_path(fs, path, &pr)) != FR_OK) return res;
    if (pr.is_root) return FR_INVALID_NAME;
    if (!pr.found) return FR_NO_FILE;
    // Date and time are taken as given, with no range check. The other fields of fno are ignored.
    pr.e.date = fno->fdate;
    pr.e.time = fno->ftime;
    if ((res = dir_update(fs, pr.parent, &pr.e)) != FR_OK) return res;
    return sync_fs(fs);
}

FRESULT f_chmod(FATFS* fs, const char* path, BYTE attr, BYTE mask) {
    if (!path) return FR_INVALID_OBJECT;
    FRESULT res = find_volume(fs, true);
    if (res != FR_OK) return res;
    PathResult pr;
    if ((res = follow_path(fs, path, &pr)) != FR_OK) return res;
    if (pr.is_root) return FR_INVALID_NAME;
    if (!pr.found) return FR_NO_FILE;
    // Bits outside these four are dropped from the mask, so a caller cannot turn a file into a
    // directory. For example, attr AM_RDO with mask AM_RDO | AM_HID sets read-only, clears hidden
    // and leaves the archive bit as it was.
    mask &= AM_RDO | AM_HID | AM_SYS | AM_ARC;
    pr.e.attr = BYTE((attr & mask) | (pr.e.attr & ~mask));
    if ((res = dir_update(fs, pr.parent, &pr.e)) != FR_OK) return res;
    return sync_fs(fs);
}

FRESULT f_chdir(FATFS* fs, const char* path) {
    if (!path) return FR_INVALID_OBJECT;
    FRESULT res = find_volume(fs, false);
    if (res != FR_OK) return res;
    PathResult pr;
    char canon[FF_CWD_BUF];
    res = follow_path(fs, path, &pr, canon, sizeof canon);
    if (res == FR_NOT_ENOUGH_CORE) return res;
    if (res != FR_OK) return res;
    if (pr.is_root) {
        // The root is stored as an empty string, which f_getcwd turns back into "/".
        fs->cwd[0] = 0;
        return FR_OK;
    }
    if (!pr.found || !(pr.e.attr & AM_DIR)) return FR_NO_PATH;
    std::strcpy(fs->cwd, canon);
    return FR_OK;
}

FRESULT f_getcwd(FATFS* fs, char* buff, UINT len) {
    if (!buff) return FR_INVALID_OBJECT;
    FRESULT res = find_volume(fs, false);
    if (res != FR_OK) return res;
    const char* s = fs->cwd[0] ? fs->cwd : "/";
    size_t n = std::strlen(s);
    // len counts the terminator, so "/a" needs 3 bytes. A short buffer receives an empty string,
    // and with len 0 nothing is written.
    if (n + 1 > len) {
        if (len) buff[0] = 0;
        return FR_NOT_ENOUGH_CORE;
    }
    std::memcpy(buff, s, n + 1);
    return FR_OK;
}

FRESULT f_getlabel(FATFS* fs, char* label, UINT len, DWORD* vsn) {
    FRESULT res = find_volume(fs, false);
    if (res != FR_OK) return res;
    if (label) {
        Entry e;
        DirPos dp;
        res = find_label(fs, &e, &dp);
        if (res == FR_NO_FILE) {
            // A volume without a label yields an empty string, not an error.
            e.nlen = 0;
            res = FR_OK;
        }
        if (res != FR_OK) return res;
        while (e.nlen && e.name[e.nlen - 1] == ' ') e.nlen--;
        if (!utf16_to_utf8(e.name, e.nlen, label, len)) return FR_NOT_ENOUGH_CORE;
    }
    if (vsn) res = read_vsn(fs, vsn);
    return res;
}

FRESULT f_setlabel(FATFS* fs, const char* label) {
    if (!label) return FR_INVALID_OBJECT;
    FRESULT res = find_volume(fs, true);
    if (res != FR_OK) return res;
    WCHAR w[FF_MAX_LFN + 1];
    UINT n;
    if (!utf8_to_utf16(label, std::strlen(label), w, &n)) return FR_INVALID_NAME;
    while (n && w[n - 1] == ' ') n--;
    for (UINT i = 0; i < n; i++) {
        WCHAR c = w[i];
        // The test for control characters must come first: strchr would match a zero character
        // against the string's own terminator.
        if (c < 0x20 || c == 0x7F || (c < 0x80 && std::strchr("\"*+,.:;<=>?[]|\\/", int(c)))) return FR_INVALID_NAME;
    }
    Entry e;
    DirPos dp;
    res = find_label(fs, &e, &dp);
    bool have = res == FR_OK;
    if (res != FR_OK && res != FR_NO_FILE) return res;
    DirRef root = root_ref(fs);

    if (fs->fs_type == FS_EXFAT) {
        if (n > 11) return FR_INVALID_NAME;
        if (!have) {
            if (n == 0) return FR_OK;
            DWORD start;
            bool grown;
            // With no label entry to reuse, one slot is allocated in the root. If that enlarged
            // the root, its recorded size has to follow before the slot is used.
            if ((res = dir_alloc(fs, root, 1, &start, &grown)) != FR_OK) return res;
            if (grown && (res = dir_update_size(fs, root)) != FR_OK) return res;
            if ((res = dir_seek(fs, &dp, root, start)) != FR_OK) return res;
        }
        if ((res = move_window(fs, dp.sect)) != FR_OK) return res;
        BYTE* p = dir_ptr(fs, &dp);
        std::memset(p, 0, SZDIRE);
        p[0] = 0x83;  // an empty label keeps its entry
        p[1] = BYTE(n);
        // The UTF-16 characters start at byte 2, so 11 of them end at byte 24, inside the 32-byte
        // entry.
        for (UINT i = 0; i < n; i++) st16(p + 2 + 2 * i, w[i]);
        fs->wflag = 1;
        return sync_fs(fs);
    }

    BYTE lab[11];
    std::memset(lab, ' ', 11);
    if (n > 11) return FR_INVALID_NAME;
    for (UINT i = 0; i < n; i++) {
        // FAT labels are stored in upper case and padded with spaces: "data" becomes "DATA" plus
        // seven spaces.
        WCHAR c = wtoupper(w[i]);
        if (c >= 0x80) return FR_INVALID_NAME;  // short entries hold code-page bytes only
        lab[i] = BYTE(c);
    }
    if (n && lab[0] == 0xE5) lab[0] = 0x05;
    if (n == 0) {
        if (have) {
            if ((res = move_window(fs, dp.sect)) != FR_OK) return res;
            // 0xE5 in the first byte marks the entry as deleted. The boot sector's copy then gets
            // the conventional "NO NAME" text.
            dir_ptr(fs, &dp)[0] = 0xE5;
            fs->wflag = 1;
        }
        static const BYTE noname[11] = {'N', 'O', ' ', 'N', 'A', 'M', 'E', ' ', ' ', ' ', ' '};
        if ((res = write_bpb_label(fs, noname)) != FR_OK) return res;
        return sync_fs(fs);
    }
    if (!have) {
        DWORD start;
        bool grown;
        // grown needs no follow-up here, since FAT directories have no recorded size to update.
        if ((res = dir_alloc(fs, root, 1, &start, &grown)) != FR_OK) return res;
        if ((res = dir_seek(fs, &dp, root, start)) != FR_OK) return res;
    }
    if ((res = move_window(fs, dp.sect)) != FR_OK) return res;
    BYTE* p = dir_ptr(fs, &dp);
    std::memset(p, 0, SZDIRE);
    std::memcpy(p, lab, 11);
    // Attribute 0x08 marks a volume label. Its cluster and size fields stay zero from the memset.
    p[11] = 0x08;
    DWORD t = get_fattime();
    st16(p + 22, WORD(t));
    st16(p + 24, WORD(t >> 16));
    fs->wflag = 1;
    if ((res = write_bpb_label(fs, lab)) != FR_OK) return res;
    return sync_fs(fs);
}
