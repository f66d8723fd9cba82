// Directories: walking entries, long-name and exFAT entry sets, lookup, creation, removal.
#include "fat/fat_internal.h"

using namespace fatint;

namespace {

// Turns paths and names into directory entries and back for FAT12, FAT16, FAT32 and exFAT. A
// DirRef describes a directory, a DirPos is a cursor in it made by dir_seek and moved by dir_next,
// and an Entry is the decoded form of a whole entry set. follow_path walks a path with dir_find,
// which reads sets through dir_read; its result then supplies the parent and Entry for
// dir_register, dir_update or dir_remove. Entries are accessed through the volume's single sector
// window, so move_window must precede dir_ptr after any move, and wflag marks the window as
// changed.
constexpr UINT EPS = FF_SS / SZDIRE;  // entries per sector
constexpr BYTE LFN_OFS[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
constexpr UINT MAX_SET = 19;  // exFAT: file, stream and up to 17 name entries

DWORD max_entries(const FATFS* fs) { return fs->fs_type == FS_EXFAT ? MAX_DIR_EX : MAX_DIR_FAT; }

// exFAT: reads `n` entries starting at `index` into buf.
FRESULT read_run(FATFS* fs, const DirRef& d, DWORD index, BYTE* buf, UINT n) {
    DirPos dp;
    FRESULT res = dir_seek(fs, &dp, d, index);
    for (UINT i = 0; res == FR_OK && i < n; i++) {
        if (i) res = dir_next(fs, &dp, false);
        if (res == FR_OK) res = move_window(fs, dp.sect);
        if (res == FR_OK) std::memcpy(buf + i * SZDIRE, dir_ptr(fs, &dp), SZDIRE);
    }
    // Callers know how many entries the set has, so running off the end of the directory means a
    // damaged volume, not a missing file.
    return res == FR_NO_FILE ? FR_INT_ERR : res;
}

FRESULT write_run(FATFS* fs, const DirRef& d, DWORD index, const BYTE* buf, UINT n) {
    DirPos dp;
    FRESULT res = dir_seek(fs, &dp, d, index);
    for (UINT i = 0; res == FR_OK && i < n; i++) {
        if (i) res = dir_next(fs, &dp, false);
        if (res == FR_OK) res = move_window(fs, dp.sect);
        if (res == FR_OK) {
            std::memcpy(dir_ptr(fs, &dp), buf + i * SZDIRE, SZDIRE);
            fs->wflag = 1;
        }
    }
    return res == FR_NO_FILE ? FR_INT_ERR : res;
}

void fill_from_sfn(Entry* e, const BYTE* d) {
    std::memcpy(e->sfn, d, 11);
    e->ntres = d[12];
    e->attr = d[11] & 0x3F;
    e->sclust = DWORD(ld16(d + 26)) | DWORD(ld16(d + 20)) << 16;
    e->size = ld32(d + 28);
    // FAT has no separate valid length, so the whole size counts as valid.
    e->valid = e->size;
    e->time = ld16(d + 22);
    e->date = ld16(d + 24);
    e->stat = 0;
}

// Answers whether a short name is taken, with errors kept apart in *res. A false return means
// "free" only when *res is FR_OK; reaching the end of the directory is turned into FR_OK for that
// reason.
bool sfn_exists(FATFS* fs, const DirRef& d, const BYTE* sfn, FRESULT* res) {
    DirPos dp;
    *res = dir_seek(fs, &dp, d, 0);
    while (*res == FR_OK) {
        if ((*res = move_window(fs, dp.sect)) != FR_OK) break;
        const BYTE* p = dir_ptr(fs, &dp);
        if (p[0] == 0) break;
        if (p[0] != 0xE5 && (p[11] & 0x3F) != 0x0F && std::memcmp(p, sfn, 11) == 0) return true;
        *res = dir_next(fs, &dp, false);
    }
    if (*res == FR_NO_FILE) *res = FR_OK;
    return false;
}

// Finds `n` free entries in a row, growing the directory when needed.
FRESULT alloc_entries_impl(FATFS* fs, DirRef& d, UINT n, DWORD* start, bool* grown) {
    DirPos dp;
    FRESULT res = dir_seek(fs, &dp, d, 0);
    UINT run = 0;
    *grown = false;
    while (res == FR_OK) {
        if ((res = move_window(fs, dp.sect)) != FR_OK) break;
        BYTE c = dir_ptr(fs, &dp)[0];
        // exFAT marks an entry in use with the top bit of its type byte. FAT uses 0 for never used
        // and 0xE5 for deleted, and both can be taken.
        bool freeent = fs->fs_type == FS_EXFAT ? (c & 0x80) == 0 : (c == 0 || c == 0xE5);
        run = freeent ? run + 1 : 0;
        if (run == n) {
            *start = dp.index - n + 1;
            // Growth changed the size and contiguity held in the cursor's copy, so the caller's
            // reference is refreshed from it. dir_register needs this to record the new size.
            d = dp.dir;
            return FR_OK;
        }
        bool g = false;
        res = dir_next(fs, &dp, true, &g);
        if (g) *grown = true;
    }
    d = dp.dir;
    return res == FR_NO_FILE ? FR_DENIED : res;
}

// exFAT: a grown directory records its new size in its own entry.
FRESULT update_dir_size_impl(FATFS* fs, const DirRef& d) {
    if (!d.has_entry) {  // the root has no entry
        // The exFAT root's size lives only in the volume record, where root_ref picks it up again.
        if (d.sclust == fs->dirbase) fs->rootsize = d.size;
        return FR_OK;
    }
    BYTE buf[2 * SZDIRE];
    DirRef parent;
    parent.sclust = d.c_scl;
    parent.stat = d.c_stat;
    parent.size = d.c_size;
    // The first entry tells how many belong to the set, so it is read alone before the whole set
    // is fetched.
    FRESULT res = read_run(fs, parent, d.c_index, buf, 1);
    if (res != FR_OK) return res;
    UINT nent = buf[1] + 1u;
    if (buf[0] != 0x85 || nent < 3 || nent > MAX_SET) return FR_INT_ERR;
    BYTE set[MAX_SET * SZDIRE];
    if ((res = read_run(fs, parent, d.c_index, set, nent)) != FR_OK) return res;
    BYTE* st = set + SZDIRE;
    // Contiguity can be lost when a directory grows, so the flag is copied from d along with the
    // size. Left stale, it would make readers skip the FAT chain and run into clusters of other
    // files.
    st[1] = BYTE((st[1] & ~ST_CONTIG) | (d.stat & ST_CONTIG) | 0x01);
    st64(st + 8, d.size);
    st64(st + 24, d.size);
    st32(st + 20, d.sclust);
    // The checksum covers the whole set and must be computed after the last change to it; dir_read
    // rejects a set whose checksum does not match.
    st16(set + 2, exfat_set_checksum(set, nent));
    return write_run(fs, parent, d.c_index, set, nent);
}

}  // namespace

namespace fatint {

FRESULT dir_alloc(FATFS* fs, DirRef& d, UINT n, DWORD* start, bool* grown) {
    return alloc_entries_impl(fs, d, n, start, grown);
}

FRESULT dir_update_size(FATFS* fs, const DirRef& d) { return update_dir_size_impl(fs, d); }

FFOBJID dir_obj(FATFS* fs, const DirRef& d) {
    FFOBJID o;
    o.fs = fs;
    o.sclust = d.sclust;
    o.stat = d.stat;
    o.objsize = d.size;
    return o;
}

DirRef root_ref(const FATFS* fs) {
    DirRef r;
    // Start cluster 0 stands for the fixed root area of FAT12 and FAT16, which lies outside the
    // clusters. On the other types dirbase is itself a cluster number.
    r.sclust = fs->fs_type == FS_FAT12 || fs->fs_type == FS_FAT16 ? 0 : fs->dirbase;
    if (fs->fs_type == FS_EXFAT) r.size = fs->rootsize;
    return r;
}

// Makes the reference for a subdirectory found in parent. On exFAT it also remembers where the
// directory's own entry sits, because dir_update_size must rewrite that entry after growth; on FAT
// the chain alone defines the length.
DirRef child_ref(const FATFS* fs, const DirRef& parent, const Entry* e) {
    DirRef r;
    r.sclust = e->sclust;
    if (r.sclust == 0 && fs->fs_type != FS_EXFAT) return root_ref(fs);
    if (fs->fs_type == FS_EXFAT) {
        r.stat = e->stat & ST_CONTIG;
        r.size = e->size;
        r.has_entry = true;
        r.c_scl = parent.sclust;
        r.c_stat = parent.stat;
        r.c_size = parent.size;
        r.c_index = e->index;
    }
    return r;
}

FRESULT dir_seek(FATFS* fs, DirPos* dp, const DirRef& d, DWORD index) {
    dp->dir = d;
    dp->index = index;
    if (index >= max_entries(fs)) return FR_INT_ERR;
    if (d.sclust == 0) {
        if (fs->fs_type == FS_EXFAT || fs->fs_type == FS_FAT32) return FR_INT_ERR;
        if (index >= fs->n_rootdir) return FR_INT_ERR;
        dp->clust = 0;
        dp->sect = fs->dirbase + index / EPS;
        return FR_OK;
    }
    FFOBJID o = dir_obj(fs, d);
    // Entries per cluster. With 8 sectors per cluster this is 128, so index 300 follows the chain
    // twice and lands at entry 44 of that cluster, in its third sector (44 / 16 = 2).
    DWORD per = DWORD(fs->csize) * EPS;
    DWORD c = d.sclust;
    if (c < 2 || c >= fs->n_fatent) return FR_INT_ERR;
    for (DWORD k = index / per; k; k--) {
        c = next_cluster(fs, &o, c);
        if (c == BAD) return FR_DISK_ERR;
        if (c < 2 || c >= fs->n_fatent) return FR_INT_ERR;
    }
    dp->clust = c;
    dp->sect = clst2sect(fs, c) + (index % per) / EPS;
    return FR_OK;
}

// Advances by one entry and touches the chain only at a cluster boundary. Without stretch the end
// of the directory is FR_NO_FILE; with stretch a cluster is added, and FR_DENIED means there is no
// room to grow. The position moves only on success, but growth also updates dp->dir, which the
// caller must take over.
FRESULT dir_next(FATFS* fs, DirPos* dp, bool stretch, bool* grown) {
    DWORD ni = dp->index + 1;
    if (ni >= max_entries(fs)) return stretch ? FR_DENIED : FR_NO_FILE;
    // exFAT directories end where their size says, whatever their chain claims.
    bool at_end = fs->fs_type == FS_EXFAT && dp->dir.size && FSIZE_t(ni) * SZDIRE >= dp->dir.size;
    if (at_end && (ni / EPS) % fs->csize) return FR_INT_ERR;  // a size that is not whole clusters
    if (ni % EPS == 0) {
        if (dp->clust == 0) {
            // The fixed root area cannot grow, whatever stretch asks for.
            if (ni >= fs->n_rootdir) return stretch ? FR_DENIED : FR_NO_FILE;
            dp->sect++;
        } else if ((ni / EPS) % fs->csize == 0) {
            FFOBJID o = dir_obj(fs, dp->dir);
            DWORD nc = at_end ? EOC : next_cluster(fs, &o, dp->clust);
            if (nc == BAD) return FR_DISK_ERR;
            if (nc == 1 || nc == 0) return FR_INT_ERR;
            if (nc == EOC) {
                if (!stretch) return FR_NO_FILE;
                nc = create_chain(fs, &o, dp->clust);
                if (nc == 0) return FR_DENIED;
                if (nc == BAD) return FR_DISK_ERR;
                if (nc == 1) return FR_INT_ERR;
                // A new cluster may hold old data, which would be taken for entries; zeros read as
                // the end of the directory and as free slots.
                FRESULT res = zero_cluster(fs, nc);
                if (res != FR_OK) return res;
                if (fs->fs_type == FS_EXFAT) {
                    // create_chain works on the temporary object, so a change in contiguity has to
                    // be copied back by hand.
                    dp->dir.stat = o.stat & ST_CONTIG;
                    dp->dir.size += FSIZE_t(fs->csize) * FF_SS;
                }
                if (grown) *grown = true;
            }
            dp->clust = nc;
            dp->sect = clst2sect(fs, nc);
        } else {
            dp->sect++;
        }
    }
    dp->index = ni;
    return FR_OK;
}

// Decodes the next file, or the volume label when label is set, from the cursor onwards. On
// success the cursor stays on the last entry of the set, so a caller that wants more must call
// dir_next first. FR_NO_FILE means the end.
FRESULT dir_read(FATFS* fs, DirPos* dp, Entry* e, bool label) {
    FRESULT res;
    if (fs->fs_type == FS_EXFAT) {
        for (;;) {
            if ((res = move_window(fs, dp->sect)) != FR_OK) return res;
            const BYTE* d = dir_ptr(fs, dp);
            BYTE c = d[0];
            if (c == 0) return FR_NO_FILE;
            if (label && c == 0x83) {
                UINT n = d[1] > 11 ? 11 : d[1];
                for (UINT i = 0; i < n; i++) e->name[i] = ld16(d + 2 + 2 * i);
                e->nlen = n;
                e->name[n] = 0;
                e->index = e->first = dp->index;
                e->nent = 1;
                return FR_OK;
            }
            if (!label && c == 0x85) {
                UINT nent = d[1] + 1u;
                if (nent < 3 || nent > MAX_SET) return FR_INT_ERR;
                // A set can span sectors and even clusters, so it is gathered here before
                // checking, as the window holds one sector at a time.
                BYTE set[MAX_SET * SZDIRE];
                DWORD first = dp->index;
                std::memcpy(set, d, SZDIRE);
                for (UINT i = 1; i < nent; i++) {
                    if ((res = dir_next(fs, dp, false)) != FR_OK) return res == FR_NO_FILE ? FR_INT_ERR : res;
                    if ((res = move_window(fs, dp->sect)) != FR_OK) return res;
                    std::memcpy(set + i * SZDIRE, dir_ptr(fs, dp), SZDIRE);
                }
                const BYTE* st = set + SZDIRE;
                UINT nl = st[3];
                // Each name entry holds 15 characters: a 16-character name needs two, so the set
                // must have at least four entries.
                if (st[0] != 0xC0 || nl == 0 || (nl + 14) / 15 > nent - 2 ||
                    ld16(set + 2) != exfat_set_checksum(set, nent))
                    return FR_INT_ERR;
                for (UINT i = 0; i < nl; i++) {
                    const BYTE* ne = set + (2 + i / 15) * SZDIRE;
                    if (ne[0] != 0xC1) return FR_INT_ERR;
                    e->name[i] = ld16(ne + 2 + 2 * (i % 15));
                }
                e->nlen = nl;
                e->name[nl] = 0;
                std::memset(e->sfn, 0, sizeof e->sfn);
                e->ntres = 0;
                e->attr = BYTE(ld16(set + 4) & 0x37);
                DWORD tm = ld32(set + 12);
                e->time = WORD(tm);
                e->date = WORD(tm >> 16);
                e->stat = st[1];
                e->valid = ld64(st + 8);
                e->sclust = ld32(st + 20);
                e->size = ld64(st + 24);
                // On exFAT both numbers point at the first entry of the set. On FAT index is the
                // short entry, which comes last, and first is where the long name begins.
                e->first = e->index = first;
                e->nent = nent;
                if (e->valid > e->size) return FR_INT_ERR;
                return FR_OK;
            }
            res = dir_next(fs, dp, false);
            if (res != FR_OK) return res;
        }
    }

    // FAT: long-name entries in reverse order, then the short entry they belong to.
    int ord = -1;  // next expected order; -1 no long name pending
    BYTE sum = 0;
    DWORD first = 0;
    for (;;) {
        if ((res = move_window(fs, dp->sect)) != FR_OK) return res;
        const BYTE* d = dir_ptr(fs, dp);
        BYTE c = d[0];
        if (c == 0) return FR_NO_FILE;
        BYTE attr = d[11] & 0x3F;
        // Skipping "." and ".." here keeps them out of listings and lets dir_is_empty treat a
        // directory holding only these as empty.
        if (c == 0xE5 || (c == '.' && attr != 0x0F)) {
            ord = -1;
        } else if (attr == 0x0F) {
            int o = c & 0x1F;
            // The piece with bit 0x40 comes first on disk and holds the end of the name, so its
            // number gives the count of pieces. Length starts at the most they can hold and is cut
            // at the terminator: a 20-character name has two pieces, starts at 26 and drops to 20
            // at offset 7 of the upper piece.
            if (c & 0x40) {
                if (o == 0 || o > 20) { ord = -1; goto next; }
                ord = o;
                sum = d[13];
                first = dp->index;
                e->nlen = UINT(o) * 13;
            } else if (o != ord || d[13] != sum) {
                ord = -1;
                goto next;
            }
            {
                UINT base = UINT(o - 1) * 13;
                for (UINT k = 0; k < 13; k++) {
                    WCHAR w = ld16(d + LFN_OFS[k]);
                    // Piece 20 reaches past the name buffer, so only a terminator or padding is
                    // accepted there, and nothing is stored.
                    if (base + k >= FF_MAX_LFN + 1) {
                        if (w != 0 && w != 0xFFFF) ord = -1;
                        continue;
                    }
                    e->name[base + k] = w;
                    if (w == 0 && (c & 0x40) && base + k < e->nlen) e->nlen = base + k;
                }
            }
            if (ord > 0) ord--;
        } else if (attr & 0x08) {  // volume label
            if (label && !(attr & 0x10)) {
                fill_from_sfn(e, d);
                UINT n = 11;
                while (n && d[n - 1] == ' ') n--;
                for (UINT i = 0; i < n; i++) e->name[i] = d[i];
                e->nlen = n;
                e->name[n] = 0;
                e->index = e->first = dp->index;
                e->nent = 1;
                return FR_OK;
            }
            ord = -1;
        } else if (!label) {
            fill_from_sfn(e, d);
            // A long name counts only if its pieces ran down to 1 directly before this entry and
            // carry the checksum of this short name. Otherwise they are leftovers, and the short
            // name is shown instead.
            bool lfn_ok = ord == 0 && sfn_checksum(d) == sum && e->nlen > 0 && e->nlen <= FF_MAX_LFN;
            if (lfn_ok) {
                e->name[e->nlen] = 0;
                e->first = first;
            } else {
                e->nlen = sfn_to_wide(d, d[12], e->name);
                e->first = dp->index;
            }
            e->index = dp->index;
            e->nent = e->index - e->first + 1;
            return FR_OK;
        } else {
            ord = -1;
        }
    next:
        res = dir_next(fs, dp, false);
        if (res != FR_OK) return res;
    }
}

FRESULT dir_find(FATFS* fs, const DirRef& d, const WCHAR* name, UINT n, Entry* e) {
    DirPos dp;
    FRESULT res = dir_seek(fs, &dp, d, 0);
    while (res == FR_OK) {
        res = dir_read(fs, &dp, e);
        if (res != FR_OK) break;
        if (name_equal(e->name, e->nlen, name, n)) return FR_OK;
        // A FAT file with a long name can also be reached by its short alias. Its Entry still
        // carries the long name, which follow_path then uses for the canonical path.
        if (fs->fs_type != FS_EXFAT && e->first != e->index) {
            WCHAR sn[13];
            UINT sl = sfn_to_wide(e->sfn, 0, sn);
            if (name_equal(sn, sl, name, n)) return FR_OK;
        }
        res = dir_next(fs, &dp, false);
    }
    return res;
}

// Creates the entry set for e and fills in its position for later dir_update or dir_remove calls.
// It does not look for an existing file of the same name, so the caller must have learned from
// dir_find that the name is free. d may change when the directory grows.
FRESULT dir_register(FATFS* fs, DirRef& d, Entry* e) {
    FRESULT res;
    bool grown = false;
    DWORD start = 0;
    if (fs->fs_type == FS_EXFAT) {
        UINT nn = (e->nlen + 14) / 15;
        UINT nent = 2 + nn;
        if (nent > MAX_SET) return FR_INVALID_NAME;
        if ((res = alloc_entries_impl(fs, d, nent, &start, &grown)) != FR_OK) return res;
        BYTE set[MAX_SET * SZDIRE];
        std::memset(set, 0, sizeof set);
        set[0] = 0x85;
        set[1] = BYTE(nent - 1);
        st16(set + 4, e->attr);
        DWORD ts = DWORD(e->date) << 16 | e->time;
        st32(set + 8, ts);
        st32(set + 12, ts);
        st32(set + 16, ts);
        BYTE* st = set + SZDIRE;
        st[0] = 0xC0;
        st[1] = BYTE(0x01 | (e->stat & ST_CONTIG));
        st[3] = BYTE(e->nlen);
        st16(st + 4, exfat_name_hash(e->name, e->nlen));
        st64(st + 8, e->valid);
        st32(st + 20, e->sclust);
        st64(st + 24, e->size);
        for (UINT i = 0; i < nn; i++) set[(2 + i) * SZDIRE] = 0xC1;
        for (UINT i = 0; i < e->nlen; i++) st16(set + (2 + i / 15) * SZDIRE + 2 + 2 * (i % 15), e->name[i]);
        st16(set + 2, exfat_set_checksum(set, nent));
        if ((res = write_run(fs, d, start, set, nent)) != FR_OK) return res;
        e->first = e->index = start;
        e->nent = nent;
        // The parent's entry is rewritten after the new set is in place, using the d that
        // allocation refreshed.
        if (grown) res = update_dir_size_impl(fs, d);
        return res;
    }

    BYTE sfn[11], ntres;
    bool lossy;
    bool need_lfn = make_sfn(e->name, e->nlen, sfn, &ntres, &lossy);
    // A shortened name can collide with others, so numbered tails are tried until one is free.
    // Each try starts again from the untouched sfn, so tails do not pile up.
    if (lossy) {
        BYTE cand[11];
        DWORD seq = 1;
        for (;; seq++) {
            if (seq > 999999) return FR_DENIED;
            std::memcpy(cand, sfn, 11);
            add_numeric_tail(cand, e->name, e->nlen, seq);
            if (!sfn_exists(fs, d, cand, &res)) break;
            if (res != FR_OK) return res;
        }
        if (res != FR_OK) return res;
        std::memcpy(sfn, cand, 11);
    }
    UINT nlfn = need_lfn ? (e->nlen + 12) / 13 : 0;
    if ((res = alloc_entries_impl(fs, d, nlfn + 1, &start, &grown)) != FR_OK) return res;
    DirPos dp;
    if ((res = dir_seek(fs, &dp, d, start)) != FR_OK) return res;
    BYTE sum = sfn_checksum(sfn);
    // Pieces are stored highest first, as dir_read expects. A 20-character name takes two: piece 2
    // holds characters 13 to 19, a terminator and 0xFFFF padding, then piece 1 holds the first 13.
    // A name of exactly 13 fills its piece and has no terminator.
    for (UINT o = nlfn; o >= 1; o--) {
        if ((res = move_window(fs, dp.sect)) != FR_OK) return res;
        BYTE* p = dir_ptr(fs, &dp);
        std::memset(p, 0, SZDIRE);
        p[0] = BYTE(o | (o == nlfn ? 0x40 : 0));
        p[11] = 0x0F;
        p[13] = sum;
        UINT base = (o - 1) * 13;
        for (UINT k = 0; k < 13; k++) {
            UINT i = base + k;
            WCHAR w = i < e->nlen ? e->name[i] : i == e->nlen ? 0 : 0xFFFF;
            st16(p + LFN_OFS[k], w);
        }
        fs->wflag = 1;
        if ((res = dir_next(fs, &dp, false)) != FR_OK) return res == FR_NO_FILE ? FR_INT_ERR : res;
    }
    if ((res = move_window(fs, dp.sect)) != FR_OK) return res;
    BYTE* p = dir_ptr(fs, &dp);
    std::memset(p, 0, SZDIRE);
    std::memcpy(p, sfn, 11);
    p[11] = e->attr;
    p[12] = ntres;
    st16(p + 14, e->time);
    st16(p + 16, e->date);
    st16(p + 18, e->date);
    st16(p + 20, WORD(e->sclust >> 16));
    st16(p + 22, e->time);
    st16(p + 24, e->date);
    st16(p + 26, WORD(e->sclust));
    st32(p + 28, DWORD(e->size));
    fs->wflag = 1;
    std::memcpy(e->sfn, sfn, 11);
    e->ntres = ntres;
    e->first = start;
    e->index = dp.index;
    e->nent = nlfn + 1;
    return FR_OK;
}

// Marks the set's entries as unused from first through nent entries. The file's clusters are not
// freed here; that is left to the caller. e must describe a set in this same directory.
FRESULT dir_remove(FATFS* fs, const DirRef& d, const Entry* e) {
    DirPos dp;
    FRESULT res = dir_seek(fs, &dp, d, e->first);
    for (DWORD i = e->first; res == FR_OK; i++) {
        if ((res = move_window(fs, dp.sect)) != FR_OK) break;
        BYTE* p = dir_ptr(fs, &dp);
        if (fs->fs_type == FS_EXFAT) p[0] &= 0x7F;
        else p[0] = 0xE5;
        fs->wflag = 1;
        // Tested before dir_next, so a set that ends on the directory's last entry does not turn
        // into an error.
        if (i == e->first + e->nent - 1) break;
        res = dir_next(fs, &dp, false);
    }
    return res == FR_NO_FILE ? FR_INT_ERR : res;
}

// Writes back attributes, times, start cluster and sizes but leaves the name alone, so the exFAT
// name hash and the checksum in FAT long-name pieces stay valid.
FRESULT dir_update(FATFS* fs, const DirRef& d, const Entry* e) {
    FRESULT res;
    if (fs->fs_type == FS_EXFAT) {
        BYTE set[MAX_SET * SZDIRE];
        if ((res = read_run(fs, d, e->index, set, 1)) != FR_OK) return res;
        UINT nent = set[1] + 1u;
        if (nent < 3 || nent > MAX_SET) return FR_INT_ERR;
        if ((res = read_run(fs, d, e->index, set, nent)) != FR_OK) return res;
        if (set[0] != 0x85 || set[SZDIRE] != 0xC0) return FR_INT_ERR;
        st16(set + 4, e->attr);
        st32(set + 12, DWORD(e->date) << 16 | e->time);
        // The fine part of the modification time is cleared, since Entry has no such value and an
        // old one would no longer match the new time.
        set[21] = 0;
        BYTE* st = set + SZDIRE;
        st[1] = BYTE(0x01 | (e->sclust ? (e->stat & ST_CONTIG) : 0));
        st64(st + 8, e->valid);
        st32(st + 20, e->sclust);
        st64(st + 24, e->size);
        st16(set + 2, exfat_set_checksum(set, nent));
        return write_run(fs, d, e->index, set, nent);
    }
    DirPos dp;
    if ((res = dir_seek(fs, &dp, d, e->index)) != FR_OK) return res;
    if ((res = move_window(fs, dp.sect)) != FR_OK) return res;
    BYTE* p = dir_ptr(fs, &dp);
    p[11] = e->attr;
    st16(p + 20, WORD(e->sclust >> 16));
    st16(p + 26, WORD(e->sclust));
    st32(p + 28, DWORD(e->size));
    st16(p + 22, e->time);
    st16(p + 24, e->date);
    st16(p + 18, e->date);
    fs->wflag = 1;
    return FR_OK;
}

// False means either "not empty" or an error, so the caller has to look at *res as well. A damaged
// exFAT set counts as an error and not as empty.
bool dir_is_empty(FATFS* fs, const DirRef& d, FRESULT* res) {
    DirPos dp;
    Entry e;
    *res = dir_seek(fs, &dp, d, 0);
    if (*res != FR_OK) return false;
    *res = dir_read(fs, &dp, &e);
    if (*res == FR_NO_FILE) {
        *res = FR_OK;
        return true;
    }
    return false;
}

// Resolves a path in two passes: first the text is cut into components, then each is looked up
// from the root. A missing last component is FR_OK with found false, leaving parent and last ready
// for creating it; a missing or non-directory component before it is FR_NO_PATH. For the root
// itself e is not filled in, so is_root must be checked first.
FRESULT follow_path(FATFS* fs, const char* path, PathResult* pr, char* canon, UINT canon_len) {
    struct Comp { const char* p; WORD n; };
    constexpr UINT MAXC = 128;
    Comp comps[MAXC];
    UINT nc = 0;
    auto push = [&](const char* s) -> FRESULT {
        while (*s) {
            while (*s == '/') s++;
            if (!*s) break;
            const char* b = s;
            while (*s && *s != '/') s++;
            size_t n = size_t(s - b);
            if (n == 1 && b[0] == '.') continue;
            if (n == 2 && b[0] == '.' && b[1] == '.') {
                // ".." is settled on the text alone, without asking the disk, and stays at the
                // root when nothing is left to drop. With cwd "/a/b", the path "../c" becomes a,
                // c.
                if (nc) nc--;
                continue;
            }
            if (nc == MAXC || n > 0xFFFF) return FR_INVALID_NAME;
            // Components point into the caller's path or fs->cwd, so neither may change until the
            // lookup is done.
            comps[nc++] = Comp{b, WORD(n)};
        }
        return FR_OK;
    };
    FRESULT res = FR_OK;
    if (path[0] != '/') res = push(fs->cwd);
    if (res == FR_OK) res = push(path);
    if (res != FR_OK) return res;

    pr->parent = root_ref(fs);
    pr->found = true;
    pr->is_root = nc == 0;
    pr->nlast = 0;
    UINT co = 0;
    if (canon) {
        if (canon_len < 2) return FR_NOT_ENOUGH_CORE;
        canon[0] = '/';
        canon[1] = 0;
        co = 1;
    }
    DirRef dir = root_ref(fs);
    for (UINT i = 0; i < nc; i++) {
        UINT n;
        if (!utf8_to_utf16(comps[i].p, comps[i].n, pr->last, &n)) return FR_INVALID_NAME;
        for (UINT k = 0; k < n; k++) {
            WCHAR c = pr->last[k];
            // The c < 0x80 test guards strchr, which compares a single char: U+012A would
            // otherwise be cut to 0x2A and mistaken for '*'.
            if (c < 0x20 || c == 0x7F || (c < 0x80 && std::strchr("\"*:<>?|\\", int(c)))) return FR_INVALID_NAME;
        }
        while (n && (pr->last[n - 1] == ' ' || pr->last[n - 1] == '.')) n--;
        // A component made up only of dots and spaces, such as "...", is empty after trimming and
        // names nothing.
        if (n == 0) return FR_INVALID_NAME;
        pr->last[n] = 0;
        pr->nlast = n;
        pr->parent = dir;
        res = dir_find(fs, dir, pr->last, n, &pr->e);
        bool last = i + 1 == nc;
        if (res == FR_NO_FILE) {
            if (!last) return FR_NO_PATH;
            pr->found = false;
            return FR_OK;
        }
        if (res != FR_OK) return res;
        if (!last) {
            if (!(pr->e.attr & AM_DIR)) return FR_NO_PATH;
            dir = child_ref(fs, dir, &pr->e);
        }
        // Built from the names stored on disk instead of the caller's spelling. If the last
        // component is missing, canon holds just the path of the existing parent.
        if (canon) {
            if (co > 1) {
                if (co + 2 > canon_len) return FR_NOT_ENOUGH_CORE;
                canon[co++] = '/';
            }
            if (!utf16_to_utf8(pr->e.name, pr->e.nlen, canon + co, canon_len - co)) return FR_NOT_ENOUGH_CORE;
            co += UINT(std::strlen(canon + co));
        }
    }
    return FR_OK;
}

}  // namespace fatint
