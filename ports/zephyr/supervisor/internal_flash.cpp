// The user drive on the board's NOR flash: 512-byte blocks over large erase pages.
//
// The end of the flash area is reserved: kLogPages log pages and one journal page. A
// page whose blocks change is never erased in place before a complete copy of its new
// content sits in a log page and a commit record in the journal names it; start-up
// replays a commit record that has no done mark. Pages put away between two syncs stay
// in the log until the sync, so one sync's changes reach their places together (as long
// as they fit in the log). Without RAM for the page cache, a log page takes the role of
// the scratch page: writes go into its slots and the page is completed at the cycle's end.
#include "supervisor/flash.h"

#include <zephyr/drivers/flash.h>
#include <zephyr/kernel.h>
#include <zephyr/storage/flash_map.h>
#include <zephyr/sys/errno_values.h>
#include <zephyr/sys/printk.h>

#include <string.h>

#include <array>

#include "supervisor/port.h"

namespace {

constexpr uint32_t kBlockSize = 512;
constexpr uint32_t kMinDrive = 65536;

// Row flags.
constexpr uint8_t kCached = 0x01;  // current content is in the cache (RAM or scratch slot)
constexpr uint8_t kDirty = 0x02;   // written since the page was last put away
constexpr uint8_t kErased = 0x04;  // fully erased, not written after an erase

constexpr uint32_t kLogPages = 6;
constexpr uint32_t kMaxPage = 65536;

// Journal records: 32 words. A commit record lists (log slot, target page, CRC) triples;
// a format record marks a drive being created. The done word is cleared once the
// record has taken effect.
constexpr uint32_t kRecordWords = 32;
constexpr uint32_t kRecordSize = kRecordWords * 4;
constexpr uint32_t kRecordMagic = 0x474f4c45;
constexpr uint32_t kRecCommit = 1;
constexpr uint32_t kRecFormat = 2;
constexpr uint32_t kRecEntries = 3;  // first entry word
constexpr uint32_t kRecCheck = kRecEntries + 3 * kLogPages;
constexpr uint32_t kRecDone = kRecCheck + 1;
static_assert(kRecDone < kRecordWords);

struct Record {
    uint32_t w[kRecordWords];
};

const flash_area* filesystem_area;
flash_area _dynamic_area;
uint32_t _page_size;
uint32_t _blocks_per_page;
uint32_t _page_mask;
uint8_t _erase_value = 0xff;
uint32_t _log_address;      // first log page, relative to the area
uint32_t _journal_address;  // the journal page
uint32_t _block_count;
int32_t _current_page_address = -1;
int32_t _cycle_slot = -1;  // scratch mode: the log slot of the cached page
uint8_t* _row_flags;
uint8_t** flash_cache_table;
K_MUTEX_DEFINE(_mutex);

std::array<int32_t, kLogPages> _log_target;  // page staged in each slot, or -1
std::array<bool, kLogPages> _log_clean;      // the slot is known to be erased
uint32_t _journal_next;                       // offset of the next free record
int32_t _pending_record = -1;                 // a commit record without its done mark
int32_t _format_record = -1;                  // the open format record
bool _format_active;
bool _format_interrupted;

alignas(4) uint8_t _buf[kBlockSize];
alignas(4) uint8_t _buf2[kBlockSize];

void lock() { k_mutex_lock(&_mutex, K_FOREVER); }
void unlock() { k_mutex_unlock(&_mutex); }

constexpr std::array<uint32_t, 256> make_crc_table() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}
constexpr auto kCrcTable = make_crc_table();

uint32_t crc32(uint32_t crc, const uint8_t* p, size_t n) {
    crc = ~crc;
    while (n--) crc = kCrcTable[(crc ^ *p++) & 0xff] ^ (crc >> 8);
    return ~crc;
}

bool is_erased(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (p[i] != _erase_value) return false;
    }
    return true;
}

int area_read(uint32_t off, void* dst, size_t len) {
    const int r = flash_area_read(filesystem_area, static_cast<off_t>(off), dst, len);
    if (r != 0) printk("flash read failed: %d\n  address %x length %d\n", r, off, static_cast<int>(len));
    return r;
}

int area_write(uint32_t off, const void* src, size_t len) {
    const int r = flash_area_write(filesystem_area, static_cast<off_t>(off), src, len);
    if (r != 0) printk("flash write failed: %d\n  address %x length %d\n", r, off, static_cast<int>(len));
    return r;
}

int area_erase(uint32_t off) {
    const int r = flash_area_erase(filesystem_area, static_cast<off_t>(off), _page_size);
    if (r != 0) printk("Erase of %d failed: %d\n", static_cast<int>(off), r);
    return r;
}

uint32_t slot_address(uint32_t slot) { return _log_address + slot * _page_size; }

int32_t staged_slot(uint32_t page) {
    for (uint32_t i = 0; i < kLogPages; ++i) {
        if (_log_target[i] == static_cast<int32_t>(page)) return static_cast<int32_t>(i);
    }
    return -1;
}

// Where block idx of page lives outside the cache: its staged copy or its place.
uint32_t backing_address(uint32_t page, uint32_t idx) {
    const int32_t slot = staged_slot(page);
    return (slot >= 0 ? slot_address(static_cast<uint32_t>(slot)) : page) + idx * kBlockSize;
}

void clear_flags() {
    if (_row_flags != nullptr) memset(_row_flags, 0, _blocks_per_page);
}

void forget_page() {
    _current_page_address = -1;
    _cycle_slot = -1;
    clear_flags();
}

void free_ram_cache() {
    if (flash_cache_table == nullptr) return;
    for (uint32_t i = 0; i < _blocks_per_page; ++i) port_free(flash_cache_table[i]);
    port_free(flash_cache_table);
    flash_cache_table = nullptr;
}

bool allocate_ram_cache() {
    auto** table = static_cast<uint8_t**>(port_malloc(_blocks_per_page * sizeof(uint8_t*), false));
    if (table == nullptr) {
        printk("Unable to allocate ram cache table\n");
        return false;
    }
    for (uint32_t i = 0; i < _blocks_per_page; ++i) {
        table[i] = static_cast<uint8_t*>(port_malloc(kBlockSize, false));
        if (table[i] == nullptr) {
            printk("Unable to allocate ram cache pages\n");
            for (uint32_t j = 0; j < i; ++j) port_free(table[j]);
            port_free(table);
            return false;
        }
    }
    flash_cache_table = table;
    return true;
}

// Copies a page's blocks from one place to another, leaving erased blocks alone (the
// target must be erased).
int copy_page(uint32_t from, uint32_t to) {
    for (uint32_t i = 0; i < _blocks_per_page; ++i) {
        int r = area_read(from + i * kBlockSize, _buf, kBlockSize);
        if (r == 0 && !is_erased(_buf, kBlockSize)) r = area_write(to + i * kBlockSize, _buf, kBlockSize);
        if (r != 0) return r;
    }
    return 0;
}

int page_crc(uint32_t addr, uint32_t* crc) {
    uint32_t c = 0;
    for (uint32_t i = 0; i < _blocks_per_page; ++i) {
        const int r = area_read(addr + i * kBlockSize, _buf, kBlockSize);
        if (r != 0) return r;
        c = crc32(c, _buf, kBlockSize);
    }
    *crc = c;
    return 0;
}

// 1 when the two pages hold the same bytes, 0 when not, negative on a read failure.
int pages_equal(uint32_t a, uint32_t b) {
    for (uint32_t i = 0; i < _blocks_per_page; ++i) {
        int r = area_read(a + i * kBlockSize, _buf, kBlockSize);
        if (r == 0) r = area_read(b + i * kBlockSize, _buf2, kBlockSize);
        if (r != 0) return r;
        if (memcmp(_buf, _buf2, kBlockSize) != 0) return 0;
    }
    return 1;
}

uint32_t record_check(const Record& rec) {
    return crc32(0, reinterpret_cast<const uint8_t*>(rec.w), kRecCheck * 4);
}

int append_record(Record& rec, int32_t* at) {
    rec.w[0] = kRecordMagic;
    rec.w[kRecCheck] = record_check(rec);
    rec.w[kRecDone] = 0xffffffffu;
    for (uint32_t i = kRecDone + 1; i < kRecordWords; ++i) rec.w[i] = 0xffffffffu;
    if (_journal_next + kRecordSize > _page_size) {
        // Only ever with no record open: every commit is done before the next one.
        const int r = area_erase(_journal_address);
        if (r != 0) return r;
        _journal_next = 0;
    }
    const uint32_t off = _journal_next;
    _journal_next += kRecordSize;  // a failed write leaves a slot not to be reused
    const int r = area_write(_journal_address + off, rec.w, kRecordSize);
    if (r != 0) return r;
    *at = static_cast<int32_t>(off);
    return 0;
}

int mark_done(int32_t at) {
    static const uint32_t zero = 0;
    return area_write(_journal_address + static_cast<uint32_t>(at) + kRecDone * 4, &zero, 4);
}

// Carries out the commit record at `at`: every listed log page is copied to its place
// (skipped when the place already holds it), then the record is marked done.
int finish_commit(int32_t at) {
    Record rec;
    int r = area_read(_journal_address + static_cast<uint32_t>(at), rec.w, kRecordSize);
    if (r != 0) return r;
    const uint32_t n = rec.w[2];
    bool intact = n <= kLogPages;
    for (uint32_t i = 0; intact && i < n; ++i) {
        const uint32_t slot = rec.w[kRecEntries + 3 * i];
        const uint32_t target = rec.w[kRecEntries + 3 * i + 1];
        if (slot >= kLogPages || target % _page_size != 0 || target >= _log_address) {
            intact = false;
            break;
        }
        uint32_t crc;
        r = page_crc(slot_address(slot), &crc);
        if (r != 0) return r;
        if (crc != rec.w[kRecEntries + 3 * i + 2]) intact = false;
    }
    if (!intact) {
        // Cannot happen unless the log page decayed: apply none of it.
        printk("flash log record at %d does not match its pages\n", at);
    } else {
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t from = slot_address(rec.w[kRecEntries + 3 * i]);
            const uint32_t target = rec.w[kRecEntries + 3 * i + 1];
            r = pages_equal(from, target);
            if (r < 0) return r;
            if (r == 1) continue;
            r = area_erase(target);
            if (r == 0) r = copy_page(from, target);
            if (r != 0) return r;
        }
    }
    r = mark_done(at);
    if (r != 0) return r;
    _pending_record = -1;
    for (uint32_t i = 0; i < kLogPages; ++i) {
        if (_log_target[i] >= 0) _log_clean[i] = false;
        _log_target[i] = -1;
    }
    return 0;
}

int finish_pending() { return _pending_record >= 0 ? finish_commit(_pending_record) : 0; }

// Commits everything staged in the log to its places.
int commit_log() {
    int r = finish_pending();
    if (r != 0) return r;
    Record rec{};
    rec.w[1] = kRecCommit;
    uint32_t n = 0;
    for (uint32_t i = 0; i < kLogPages; ++i) {
        if (_log_target[i] < 0) continue;
        uint32_t crc;
        r = page_crc(slot_address(i), &crc);
        if (r != 0) return r;
        rec.w[kRecEntries + 3 * n] = i;
        rec.w[kRecEntries + 3 * n + 1] = static_cast<uint32_t>(_log_target[i]);
        rec.w[kRecEntries + 3 * n + 2] = crc;
        ++n;
    }
    if (n == 0) return 0;
    rec.w[2] = n;
    int32_t at;
    r = append_record(rec, &at);
    if (r != 0) return r;
    _pending_record = at;
    return finish_commit(at);
}

// An erased log slot not in use; commits the log when every slot holds a staged page.
int take_slot(uint32_t* out) {
    for (int pass = 0; pass < 2; ++pass) {
        for (uint32_t i = 0; i < kLogPages; ++i) {
            if (_log_target[i] >= 0 || static_cast<int32_t>(i) == _cycle_slot) continue;
            if (!_log_clean[i]) {
                const int r = area_erase(slot_address(i));
                if (r != 0) return r;
                _log_clean[i] = true;
            }
            *out = i;
            return 0;
        }
        const int r = commit_log();
        if (r != 0) return r;
    }
    return -Z_ENOSPC;
}

// The page now holds what `slot` holds: staged for the next commit, or during a format
// copied to its place at once (a cut there leads to a new format anyway).
int stage(uint32_t page, uint32_t slot) {
    _log_clean[slot] = false;
    if (_format_active) {
        int r = area_erase(page);
        if (r == 0) r = copy_page(slot_address(slot), page);
        return r;
    }
    const int32_t old = staged_slot(page);
    if (old >= 0) _log_target[static_cast<uint32_t>(old)] = -1;
    _log_target[slot] = static_cast<int32_t>(page);
    return 0;
}

// Ends the cache cycle of the cached page: its new content moves into the log.
int put_away() {
    if (_current_page_address < 0) return 0;
    const auto page = static_cast<uint32_t>(_current_page_address);
    int r = finish_pending();
    if (r != 0) return r;
    if (flash_cache_table != nullptr) {
        bool dirty = false;
        for (uint32_t i = 0; i < _blocks_per_page; ++i) dirty = dirty || (_row_flags[i] & kDirty);
        if (!dirty) return 0;
        for (uint32_t i = 0; i < _blocks_per_page; ++i) {
            if (!(_row_flags[i] & kCached)) {
                // A read failure abandons the write-out; everything stays cached.
                r = area_read(backing_address(page, i), flash_cache_table[i], kBlockSize);
                if (r != 0) return r;
                _row_flags[i] |= kCached;
            }
            if (is_erased(flash_cache_table[i], kBlockSize)) _row_flags[i] |= kErased;
            else _row_flags[i] &= static_cast<uint8_t>(~kErased);
        }
        uint32_t slot;
        r = take_slot(&slot);
        if (r != 0) return r;
        _log_clean[slot] = false;
        for (uint32_t i = 0; i < _blocks_per_page; ++i) {
            if (_row_flags[i] & kErased) continue;
            r = area_write(slot_address(slot) + i * kBlockSize, flash_cache_table[i], kBlockSize);
            if (r != 0) return r;
        }
        r = stage(page, slot);
        if (r != 0) return r;
        for (uint32_t i = 0; i < _blocks_per_page; ++i) _row_flags[i] &= static_cast<uint8_t>(~kDirty);
        return 0;
    }
    // Scratch mode: complete the slot with the blocks not written in this cycle.
    const auto slot = static_cast<uint32_t>(_cycle_slot);
    for (uint32_t i = 0; i < _blocks_per_page; ++i) {
        if (_row_flags[i] & kCached) continue;
        r = area_read(backing_address(page, i), _buf2, kBlockSize);
        if (r == 0 && !is_erased(_buf2, kBlockSize)) r = area_write(slot_address(slot) + i * kBlockSize, _buf2, kBlockSize);
        if (r != 0) return r;  // the blocks copied so far stay marked: their slots are used
        _row_flags[i] |= kCached;
    }
    r = stage(page, slot);
    if (r != 0) return r;
    forget_page();
    return 0;
}

int flush_keep_cache(bool keep_cache) {
    if (filesystem_area == nullptr) return -Z_ENODEV;
    int r = put_away();
    if (r == 0) r = commit_log();
    if (r != 0) return -Z_EIO;
    if (!keep_cache) {
        free_ram_cache();
        forget_page();
    }
    return 0;
}

// Starts a cache cycle for page: in RAM if it can be had, else in a log slot.
int start_cycle(uint32_t page) {
    int r = put_away();
    if (r != 0) return r;
    if (flash_cache_table == nullptr && !allocate_ram_cache()) {
        forget_page();
        uint32_t slot;
        r = take_slot(&slot);
        if (r != 0) return r;
        _cycle_slot = static_cast<int32_t>(slot);
        _log_clean[slot] = false;
    } else {
        _cycle_slot = -1;
    }
    _current_page_address = static_cast<int32_t>(page);
    clear_flags();
    return 0;
}

int write_block(const uint8_t* src, uint32_t block) {
    if (block >= _block_count) {
        printk("error writing block %04d\n", static_cast<int>(block));
        return -Z_EINVAL;
    }
    const uint32_t off = block * kBlockSize;
    const uint32_t page = off & _page_mask;
    const uint32_t idx = (off - page) / kBlockSize;
    int r = finish_pending();  // the log is not touched while a commit is open
    if (r != 0) return r;
    for (;;) {
        if (static_cast<int32_t>(page) != _current_page_address) {
            // Writes into erased blocks go straight to flash (or into the staged copy).
            const uint32_t at = backing_address(page, idx);
            r = area_read(at, _buf, 4);
            if (r != 0) return r;
            if (is_erased(_buf, 4)) {
                r = area_read(at, _buf, kBlockSize);
                if (r != 0) return r;
                if (is_erased(_buf, kBlockSize)) return area_write(at, src, kBlockSize);
            }
            r = start_cycle(page);
            if (r != 0) return r;
        }
        if (flash_cache_table != nullptr) {
            memcpy(flash_cache_table[idx], src, kBlockSize);
            _row_flags[idx] = kCached | kDirty;
            return 0;
        }
        if (_row_flags[idx] & kCached) {
            // That slot is programmed already: end this cycle and start a new one.
            r = put_away();
            if (r != 0) return r;
            continue;
        }
        r = area_write(slot_address(static_cast<uint32_t>(_cycle_slot)) + idx * kBlockSize, src, kBlockSize);
        if (r != 0) return r;
        _row_flags[idx] = kCached | kDirty;
        return 0;
    }
}

int read_block(uint8_t* dest, uint32_t block) {
    if (block >= _block_count) {
        printk("error reading block %04d\n", static_cast<int>(block));
        return -Z_EINVAL;
    }
    const uint32_t off = block * kBlockSize;
    const uint32_t page = off & _page_mask;
    const uint32_t idx = (off - page) / kBlockSize;
    if (static_cast<int32_t>(page) == _current_page_address && (_row_flags[idx] & kCached)) {
        if (flash_cache_table != nullptr) {
            memcpy(dest, flash_cache_table[idx], kBlockSize);
            return 0;
        }
        return area_read(slot_address(static_cast<uint32_t>(_cycle_slot)) + idx * kBlockSize, dest, kBlockSize);
    }
    return area_read(backing_address(page, idx), dest, kBlockSize);
}

// Reads the journal: the next free record, an open commit and an open format.
void scan_journal() {
    _journal_next = _page_size;
    int32_t open_commit = -1;
    for (uint32_t off = 0; off + kRecordSize <= _page_size; off += kRecordSize) {
        Record rec;
        if (area_read(_journal_address + off, rec.w, kRecordSize) != 0) break;
        if (is_erased(reinterpret_cast<const uint8_t*>(rec.w), kRecordSize)) {
            _journal_next = off;
            break;
        }
        if (rec.w[0] != kRecordMagic || rec.w[kRecCheck] != record_check(rec)) continue;
        const bool open = rec.w[kRecDone] != 0;
        if (rec.w[1] == kRecCommit) open_commit = open ? static_cast<int32_t>(off) : -1;
        if (rec.w[1] == kRecFormat) _format_interrupted = open;
    }
    if (open_commit >= 0) {
        printk("completing an interrupted flash write-out\n");
        _pending_record = open_commit;
        if (finish_commit(open_commit) != 0) printk("flash write-out still incomplete\n");
    }
}

// --- Discovery ----------------------------------------------------------------------

struct Candidates {
    const device* devs[1];
    bool covered[1];
};

void print_area(const flash_area* fa, void* user) {
    auto* c = static_cast<Candidates*>(user);
    const char* label = flash_area_label(fa);
    printk("%s %p %d dev %p\n", label != nullptr ? label : "-", static_cast<const void*>(fa), fa->fa_id,
           static_cast<const void*>(fa->fa_dev));
    flash_sector sectors[4];
    uint32_t count = 4;
    const int r = flash_area_get_sectors(fa->fa_id, &count, sectors);
    if (r == 0 || r == -Z_ENOMEM) {
        for (uint32_t i = 0; i < count && i < 4; ++i) {
            printk("  0x%lx 0x%x\n", static_cast<long>(sectors[i].fs_off), static_cast<unsigned>(sectors[i].fs_size));
        }
    } else {
        printk("Unable to get sectors\n");
    }
    for (size_t i = 0; i < sizeof c->devs / sizeof c->devs[0]; ++i) {
        if (flash_area_get_device(fa) == c->devs[i]) c->covered[i] = true;
    }
}

const flash_area* discover() {
    Candidates c{{DEVICE_DT_GET(DT_NODELABEL(mx25r64))}, {false}};
    flash_area_foreach(print_area, &c);
    for (size_t i = 0; i < sizeof c.devs / sizeof c.devs[0]; ++i) {
        const device* dev = c.devs[i];
        printk("flash %p %s\n", static_cast<const void*>(dev), dev->name);
        if (!device_is_ready(dev)) {
            printk("  not ready\n");
            continue;
        }
        if (c.covered[i]) {
            printk("  covered by flash area\n");
            continue;
        }
        if (dev->api == nullptr) {
            printk("  no api\n");
            continue;
        }
        const size_t pages = flash_get_page_count(dev);
        printk("  %d pages\n", static_cast<int>(pages));
        if (pages == 0) continue;
        flash_pages_info first, last;
        if (flash_get_page_info_by_idx(dev, 0, &first) != 0 ||
            flash_get_page_info_by_idx(dev, static_cast<uint32_t>(pages - 1), &last) != 0) {
            continue;
        }
        printk("  page 0: %lx %x\n", static_cast<long>(first.start_offset), static_cast<unsigned>(first.size));
        printk("  page %d: %lx %x\n", static_cast<int>(pages - 1), static_cast<long>(last.start_offset),
               static_cast<unsigned>(last.size));
        size_t uniform = pages;
        if (first.size != last.size) {
            for (uint32_t p = 1; p < pages; ++p) {
                flash_pages_info info;
                if (flash_get_page_info_by_idx(dev, p, &info) != 0 || info.size != first.size) {
                    uniform = p;
                    break;
                }
            }
        }
        printk("  %d uniform pages\n", static_cast<int>(uniform));
        if (static_cast<uint64_t>(uniform) * first.size < kMinDrive) {
            printk("Uniform region too small\n");
            continue;
        }
        _dynamic_area = flash_area{0, 0, 0, 0, uniform * first.size, dev, nullptr};
        return &_dynamic_area;
    }
    return nullptr;
}

void init_locked() {
    if (filesystem_area != nullptr) return;
    printk("hello from flash init\n");
    const flash_area* area = discover();
    if (area == nullptr) {
        printk("no flash found for filesystem\n");
        return;
    }
    printk("setup flash\n");
    const flash_parameters* params = flash_get_parameters(flash_area_get_device(area));
    _erase_value = params != nullptr ? params->erase_value : 0xff;
    flash_pages_info info;
    if (flash_get_page_info_by_offs(area->fa_dev, area->fa_off, &info) != 0) return;
    _page_size = info.size < kBlockSize ? kBlockSize : static_cast<uint32_t>(info.size);
    printk("  erase page size %d\n", static_cast<int>(_page_size));
    if (_page_size > kMaxPage || _page_size % kBlockSize != 0) return;
    _blocks_per_page = _page_size / kBlockSize;
    printk("  blocks per page %d\n", static_cast<int>(_blocks_per_page));
    _page_mask = ~(_page_size - 1);
    // The page holding the area's last 512 bytes and the pages before it are ours.
    const uint32_t last_page = (static_cast<uint32_t>(area->fa_size) - kBlockSize) & _page_mask;
    if (last_page < kLogPages * _page_size + kMinDrive) {
        printk("Uniform region too small\n");
        return;
    }
    _journal_address = last_page;
    _log_address = last_page - kLogPages * _page_size;
    _row_flags = static_cast<uint8_t*>(port_malloc(_blocks_per_page, false));
    if (_row_flags == nullptr) {
        printk("Unable to allocate row flags (%d bytes)\n", static_cast<int>(_blocks_per_page));
        return;
    }
    memset(_row_flags, 0, _blocks_per_page);
    _block_count = _log_address / kBlockSize;
    filesystem_area = area;
    _current_page_address = -1;
    _cycle_slot = -1;
    _log_target.fill(-1);
    _log_clean.fill(false);
    _pending_record = -1;
    _format_record = -1;
    _format_active = false;
    _format_interrupted = false;
    scan_journal();
}

}  // namespace

void supervisor_flash_init(void) {
    lock();
    init_locked();
    unlock();
}

uint32_t supervisor_flash_get_block_size(void) { return kBlockSize; }

uint32_t supervisor_flash_get_block_count(void) { return filesystem_area != nullptr ? _block_count : 0; }

uint32_t supervisor_flash_read_blocks(uint8_t* dest, uint32_t block, uint32_t count) {
    lock();
    uint32_t result = filesystem_area == nullptr ? 1 : 0;
    for (uint32_t i = 0; result == 0 && i < count; ++i) {
        if (read_block(dest + i * kBlockSize, block + i) != 0) result = 1;
    }
    unlock();
    return result;
}

uint32_t supervisor_flash_write_blocks(const uint8_t* src, uint32_t block, uint32_t count) {
    lock();
    uint32_t result = filesystem_area == nullptr ? 1 : 0;
    for (uint32_t i = 0; result == 0 && i < count; ++i) {
        if (write_block(src + i * kBlockSize, block + i) != 0) result = 1;
    }
    unlock();
    return result;
}

int port_internal_flash_flush(void) {
    lock();
    const int r = flush_keep_cache(true);
    unlock();
    return r;
}

int supervisor_flash_release_cache(void) {
    lock();
    const int r = flush_keep_cache(false);
    unlock();
    return r;
}

void supervisor_flash_lock(void) { k_mutex_lock(&_mutex, K_FOREVER); }

void supervisor_flash_unlock(void) { k_mutex_unlock(&_mutex); }

namespace {

int format_begin_locked() {
    if (filesystem_area == nullptr) return -Z_ENODEV;
    // The format rewrites the volume, so what the cache and the log hold is dropped
    // rather than written out; an open commit is still completed first (a failure
    // there is of no consequence: start-up completes it, then formats again).
    finish_pending();
    _pending_record = -1;
    free_ram_cache();
    forget_page();
    for (uint32_t i = 0; i < kLogPages; ++i) {
        if (_log_target[i] >= 0) _log_clean[i] = false;
        _log_target[i] = -1;
    }
    Record rec{};
    rec.w[1] = kRecFormat;
    int32_t at;
    if (append_record(rec, &at) != 0) return -Z_EIO;
    _format_record = at;
    _format_active = true;
    return 0;
}

int format_end_locked() {
    if (filesystem_area == nullptr) return -Z_ENODEV;
    int r = flush_keep_cache(true);
    if (r != 0) return r;
    if (_format_record >= 0 && mark_done(_format_record) != 0) return -Z_EIO;
    _format_record = -1;
    _format_active = false;
    _format_interrupted = false;
    return 0;
}

bool may_format_locked(bool force) {
    if (filesystem_area == nullptr) return false;
    if (force || _format_interrupted) return true;
    for (uint32_t b = 0; b < _block_count; ++b) {
        if (read_block(_buf2, b) != 0 || !is_erased(_buf2, kBlockSize)) return false;
    }
    return true;
}

}  // namespace

int supervisor_flash_format_begin(void) {
    lock();
    const int r = format_begin_locked();
    unlock();
    return r;
}

int supervisor_flash_format_end(void) {
    lock();
    const int r = format_end_locked();
    unlock();
    return r;
}

bool supervisor_flash_may_format(bool force) {
    lock();
    const bool r = may_format_locked(force);
    unlock();
    return r;
}

bool supervisor_flash_format_interrupted(void) {
    lock();
    const bool r = filesystem_area != nullptr && _format_interrupted;
    unlock();
    return r;
}

void supervisor_flash_reset_state(void) {
    lock();
    free_ram_cache();
    port_free(_row_flags);
    _row_flags = nullptr;
    filesystem_area = nullptr;
    _block_count = 0;
    _current_page_address = -1;
    _cycle_slot = -1;
    _log_target.fill(-1);
    _pending_record = -1;
    _format_record = -1;
    _format_active = false;
    _format_interrupted = false;
    unlock();
}
