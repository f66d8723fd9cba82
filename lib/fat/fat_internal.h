// Shared between the engine's parts; not for the engine's users.
#pragma once

#include "fat/fat_engine.h"

#include <cstring>

namespace fatint {

inline WORD ld16(const BYTE* p) { return WORD(p[0] | p[1] << 8); }
inline DWORD ld32(const BYTE* p) { return DWORD(p[0]) | DWORD(p[1]) << 8 | DWORD(p[2]) << 16 | DWORD(p[3]) << 24; }
inline QWORD ld64(const BYTE* p) { return QWORD(ld32(p)) | QWORD(ld32(p + 4)) << 32; }
inline void st16(BYTE* p, WORD v) { p[0] = BYTE(v); p[1] = BYTE(v >> 8); }
inline void st32(BYTE* p, DWORD v) { for (int i = 0; i < 4; i++) p[i] = BYTE(v >> (8 * i)); }
inline void st64(BYTE* p, QWORD v) { st32(p, DWORD(v)); st32(p + 4, DWORD(v >> 32)); }

constexpr DWORD EOC = 0x0FFFFFFF;  // end-of-chain as answered by get_fat for every type
constexpr DWORD BAD = 0xFFFFFFFF;  // get_fat failure
constexpr UINT SZDIRE = 32;
constexpr DWORD MAX_DIR_FAT = 0x10000;    // entries in one FAT directory
constexpr DWORD MAX_DIR_EX = 0x800000;    // entries in one exFAT directory (256 MiB)

// Internal FIL flags.
constexpr BYTE FA_MODIFIED = 0x40;
constexpr BYTE FA_DIRTY = 0x80;

// exFAT object status bits.
constexpr BYTE ST_CONTIG = 0x02;

// ---- volume (fat_volume.cpp) ----
FRESULT sync_window(FATFS* fs);
FRESULT move_window(FATFS* fs, LBA_t sect);
FRESULT sync_fs(FATFS* fs);
// Mounts on demand; checks write protection when `write`.
FRESULT find_volume(FATFS* fs, bool write);
FRESULT validate(const FFOBJID* obj);
inline LBA_t clst2sect(const FATFS* fs, DWORD clst) {
    clst -= 2;
    if (clst >= fs->n_fatent - 2) return 0;
    return fs->database + LBA_t(clst) * fs->csize;
}

// ---- FAT table and clusters (fat_table.cpp) ----
DWORD get_fat(FATFS* fs, DWORD clst);  // next cluster, EOC, 0 (free) or BAD
FRESULT put_fat(FATFS* fs, DWORD clst, DWORD val);
// Next cluster of an object's chain (contiguous exFAT objects step by one).
DWORD next_cluster(FATFS* fs, const FFOBJID* obj, DWORD clst);
// Appends a cluster after `prev` (0: new chain). Returns the cluster, 0 when full, BAD on error.
DWORD create_chain(FATFS* fs, FFOBJID* obj, DWORD prev);
// Frees the chain from `clst`; `prev` (if non-zero) becomes the end of the chain.
FRESULT remove_chain(FATFS* fs, FFOBJID* obj, DWORD clst, DWORD prev);
FRESULT count_free(FATFS* fs, DWORD* nfree);
FRESULT bitmap_set(FATFS* fs, DWORD clst, DWORD n, bool used);
FRESULT zero_cluster(FATFS* fs, DWORD clst);

// ---- open-object table (fat_volume.cpp) ----
// Registers an object; FR_LOCKED when it clashes with an open one.
FRESULT lock_acquire(FATFS* fs, DWORD dclust, DWORD index, bool write, int* id);
void lock_release(FATFS* fs, int id);
bool lock_held(const FATFS* fs, DWORD dclust, DWORD index);

// ---- names (fat_name.cpp) ----
WCHAR wtoupper(WCHAR c);
// Decodes UTF-8 into UTF-16; false when invalid or longer than FF_MAX_LFN.
bool utf8_to_utf16(const char* s, size_t n, WCHAR* out, UINT* outlen);
// Encodes UTF-16 into UTF-8 (NUL-terminated); false when it does not fit.
bool utf16_to_utf8(const WCHAR* s, UINT n, char* out, UINT cap);
bool name_equal(const WCHAR* a, UINT na, const WCHAR* b, UINT nb);
BYTE sfn_checksum(const BYTE* sfn);
// Builds the 8.3 name for a long name. Returns true when the long name must be stored too;
// `*ntres` gets the lower-case bits when the short name alone represents it.
bool make_sfn(const WCHAR* lfn, UINT n, BYTE* sfn, BYTE* ntres, bool* lossy);
void add_numeric_tail(BYTE* sfn, const WCHAR* lfn, UINT n, DWORD seq);
// Decodes a short entry's name (with the case bits) into UTF-16.
UINT sfn_to_wide(const BYTE* sfn, BYTE ntres, WCHAR* out);
WORD exfat_name_hash(const WCHAR* name, UINT n);

// ---- directories (fat_dir.cpp) ----
struct DirRef {       // a directory to walk
    DWORD sclust = 0;  // 0: FAT12/16 fixed root
    BYTE stat = 0;
    FSIZE_t size = 0;  // exFAT: bytes in the directory
    // exFAT: where the directory's own entry is, so growing it can update its size.
    bool has_entry = false;
    DWORD c_scl = 0;
    BYTE c_stat = 0;
    FSIZE_t c_size = 0;
    DWORD c_index = 0;
};

struct DirPos {
    DirRef dir;
    DWORD index = 0;
    DWORD clust = 0;
    LBA_t sect = 0;
};

struct Entry {
    WCHAR name[FF_MAX_LFN + 1];
    UINT nlen;
    BYTE sfn[11];
    BYTE ntres;
    BYTE attr;
    DWORD sclust;
    FSIZE_t size;
    FSIZE_t valid;
    WORD date, time;
    BYTE stat;       // exFAT flags from the stream entry
    DWORD first;     // index of the set's first entry
    DWORD index;     // index of the main entry
    UINT nent;       // entries in the set
};

FRESULT dir_seek(FATFS* fs, DirPos* dp, const DirRef& d, DWORD index);
// Steps to the next entry; with `stretch` the directory grows at its end (FR_DENIED when it cannot).
FRESULT dir_next(FATFS* fs, DirPos* dp, bool stretch, bool* grown = nullptr);
inline BYTE* dir_ptr(FATFS* fs, const DirPos* dp) { return fs->win + (dp->index % (FF_SS / SZDIRE)) * SZDIRE; }
// Reads the next visible entry set at or after dp->index; FR_NO_FILE at the end.
FRESULT dir_read(FATFS* fs, DirPos* dp, Entry* e, bool label = false);
FRESULT dir_find(FATFS* fs, const DirRef& d, const WCHAR* name, UINT n, Entry* e);
// Registers a new entry set for `e` (name, attr, sclust, size, date/time) in `d`.
FRESULT dir_register(FATFS* fs, DirRef& d, Entry* e);
FRESULT dir_remove(FATFS* fs, const DirRef& d, const Entry* e);
// Rewrites the main entry (attributes, cluster, size, times) of an existing set.
FRESULT dir_update(FATFS* fs, const DirRef& d, const Entry* e);
FRESULT dir_alloc(FATFS* fs, DirRef& d, UINT n, DWORD* start, bool* grown);
// exFAT: records a grown directory's new size in its own entry.
FRESULT dir_update_size(FATFS* fs, const DirRef& d);
bool dir_is_empty(FATFS* fs, const DirRef& d, FRESULT* res);
DirRef root_ref(const FATFS* fs);
DirRef child_ref(const FATFS* fs, const DirRef& parent, const Entry* e);
FFOBJID dir_obj(FATFS* fs, const DirRef& d);

// Path resolution: the path joined to the current directory, with . and .. folded.
struct PathResult {
    DirRef parent;   // directory holding the last component
    Entry e;         // the last component's entry (valid when found && !is_root)
    bool found;
    bool is_root;
    WCHAR last[FF_MAX_LFN + 1];  // last component's name
    UINT nlast;
};
FRESULT follow_path(FATFS* fs, const char* path, PathResult* pr, char* canon = nullptr, UINT canon_len = 0);

// ---- exFAT specifics (fat_exfat.cpp) ----
WORD exfat_set_checksum(const BYTE* set, UINT nent);
DWORD exfat_boot_checksum(const BYTE* sect, UINT idx, DWORD sum);
// The compressed up-case table we write: bytes [from, from + cap) go to `out`; returns
// the table's whole size.
UINT exfat_upcase_table(BYTE* out, UINT from, UINT cap, DWORD* checksum);

}  // namespace fatint
