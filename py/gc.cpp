// The garbage-collected heap. Per block, the allocation table (ATB) holds 2 bits
// (FREE, HEAD, TAIL, MARK); the finaliser (FTB) and scan (CTB) tables 1 bit each.
#include "py/gc.h"

#include <cstdlib>
#include <cstring>

#include "py/gchelper.h"
#include "py/nlr.h"
#include "py/obj.h"
#include "py/print.h"
#include "supervisor/shared/safe_mode.h"

zv_state_ctx_t zv_state_ctx;

namespace {

constexpr unsigned AT_FREE = 0;
constexpr unsigned AT_HEAD = 1;
constexpr unsigned AT_TAIL = 2;
constexpr unsigned AT_MARK = 3;

// Bits per ATB byte: 8 of its own, 4 + 4 in the FTB/CTB, 4 blocks of pool.
constexpr size_t kBitsPerAtbByte = 8 + 4 + 4 + GC_BLOCKS_PER_ATB * GC_BYTES_PER_BLOCK * 8;

// A broken internal invariant: the heap cannot be trusted any more.
[[noreturn]] void gc_fatal() { std::abort(); }
#define GC_CHECK(cond) \
  do {                 \
    if (!(cond)) gc_fatal(); \
  } while (0)

// In a collection, objects whose finaliser ran are kept (with what they refer to) until
// the next one, so a finaliser that stored `self` somewhere reachable leaves no dangling
// reference. Only gc_sweep_all, which ends the heap, frees them at once.
bool sweeping_all = false;

inline size_t area_blocks(const zv_state_mem_area_t* a) {
  return a->gc_alloc_table_byte_len * GC_BLOCKS_PER_ATB;
}

inline unsigned atb_get(const zv_state_mem_area_t* a, size_t block) {
  return (a->gc_alloc_table_start[block / GC_BLOCKS_PER_ATB] >> (2 * (block % GC_BLOCKS_PER_ATB))) & 3;
}
inline void atb_set(zv_state_mem_area_t* a, size_t block, unsigned state) {
  uint8_t& byte = a->gc_alloc_table_start[block / GC_BLOCKS_PER_ATB];
  unsigned shift = 2 * (block % GC_BLOCKS_PER_ATB);
  byte = static_cast<uint8_t>((byte & ~(3u << shift)) | (state << shift));
}

// A stretch of table bytes [lo, hi) of one area known to hold no free entry, so that
// searches for several blocks, which start at the same hint again and again, step over
// it at once. Allocation only fills entries; anything that frees one forgets it.
struct PackedStretch {
  const zv_state_mem_area_t* area;
  size_t lo, hi;
};
PackedStretch packed_stretch = {nullptr, 0, 0};
inline void forget_packed_stretch() { packed_stretch.area = nullptr; }
// Blocks [from, to) of area a become free: the stretch holds only if they lie outside it.
inline void free_in_packed_stretch(const zv_state_mem_area_t* a, size_t from, size_t to) {
  if (packed_stretch.area == a && from < packed_stretch.hi * GC_BLOCKS_PER_ATB &&
      to > packed_stretch.lo * GC_BLOCKS_PER_ATB) {
    forget_packed_stretch();
  }
}

// Blocks [from, to) set to one state: whole table bytes at once between partial ends.
void atb_set_range(zv_state_mem_area_t* a, size_t from, size_t to, unsigned state) {
  if (state == AT_FREE) free_in_packed_stretch(a, from, to);
  for (; from < to && from % GC_BLOCKS_PER_ATB != 0; ++from) atb_set(a, from, state);
  size_t whole = (to - from) / GC_BLOCKS_PER_ATB;
  if (whole != 0) {
    std::memset(a->gc_alloc_table_start + from / GC_BLOCKS_PER_ATB, int(state * 0x55u), whole);
    from += whole * GC_BLOCKS_PER_ATB;
  }
  for (; from < to; ++from) atb_set(a, from, state);
}

inline bool bit_get(const uint8_t* table, size_t block) { return (table[block / 8] >> (block % 8)) & 1; }
inline void bit_set(uint8_t* table, size_t block) { table[block / 8] |= static_cast<uint8_t>(1u << (block % 8)); }
inline void bit_clear(uint8_t* table, size_t block) { table[block / 8] &= static_cast<uint8_t>(~(1u << (block % 8))); }

inline size_t block_of(const zv_state_mem_area_t* a, const void* ptr) {
  return static_cast<size_t>(static_cast<const uint8_t*>(ptr) - a->gc_pool_start) / GC_BYTES_PER_BLOCK;
}
inline uint8_t* ptr_of(const zv_state_mem_area_t* a, size_t block) {
  return a->gc_pool_start + block * GC_BYTES_PER_BLOCK;
}

// Blocks of a live allocation (head plus tails), never past the end of its area.
size_t alloc_blocks(const zv_state_mem_area_t* a, size_t head) {
  size_t end = area_blocks(a);
  size_t n = 1;
  while (head + n < end && (head + n) % GC_BLOCKS_PER_ATB != 0 && atb_get(a, head + n) == AT_TAIL) ++n;
  // whole bytes of tails at a time
  while (head + n + GC_BLOCKS_PER_ATB <= end && a->gc_alloc_table_start[(head + n) / GC_BLOCKS_PER_ATB] == 0xaa) {
    n += GC_BLOCKS_PER_ATB;
  }
  while (head + n < end && atb_get(a, head + n) == AT_TAIL) ++n;
  return n;
}

// ceil(n_bytes / 16) without overflowing near SIZE_MAX.
inline size_t blocks_for(size_t n_bytes) {
  return n_bytes / GC_BYTES_PER_BLOCK + (n_bytes % GC_BYTES_PER_BLOCK != 0);
}

void area_init(zv_state_mem_area_t* a, uint8_t* start, uint8_t* end) {
  forget_packed_stretch();
  std::memset(a, 0, sizeof(*a));
  end = reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(end) & ~uintptr_t{GC_BYTES_PER_BLOCK - 1});
  if (end <= start) {
    // Too small for any pool: an area without blocks.
    a->gc_alloc_table_start = a->gc_finaliser_table_start = a->gc_collect_table_start = start;
    a->gc_pool_start = a->gc_pool_end = start;
    return;
  }
  size_t total = static_cast<size_t>(end - start);
  size_t len = ((total - 1) * 8) / kBitsPerAtbByte;
  // The rounding up of the bit tables can cost a byte more than the formula allows for:
  // shrink until the tables fit in front of the pool.
  auto tables = [](size_t l) { return l + 1 + 2 * ((l * GC_BLOCKS_PER_ATB + 7) / 8); };
  while (len > 0 && tables(len) + len * GC_BLOCKS_PER_ATB * GC_BYTES_PER_BLOCK > total) --len;
  size_t ftb_len = (len * GC_BLOCKS_PER_ATB + GC_BLOCKS_PER_FTB - 1) / GC_BLOCKS_PER_FTB;
  a->gc_alloc_table_start = start;
  a->gc_alloc_table_byte_len = len;
  a->gc_finaliser_table_start = start + len + 1;
  a->gc_collect_table_start = a->gc_finaliser_table_start + ftb_len;
  a->gc_pool_start = end - len * GC_BLOCKS_PER_ATB * GC_BYTES_PER_BLOCK;
  a->gc_pool_end = end;
  GC_CHECK(a->gc_collect_table_start + ftb_len <= a->gc_pool_start);
  std::memset(start, 0, static_cast<size_t>(a->gc_collect_table_start + ftb_len - start));
}

inline zv_state_mem_area_t* first_area() { return &ZV_STATE_MEM(area); }

// The block pushes of a subtree mark: MARK now, contents scanned when popped.
inline void mark_push(zv_state_mem_area_t* a, size_t block, size_t* sp) {
  atb_set(a, block, AT_MARK);
  if (*sp < ZV_GC_STACK_SIZE) {
    ZV_STATE_MEM(gc_block_stack)[*sp] = block;
    ZV_STATE_MEM(gc_area_stack)[*sp] = a;
    ++*sp;
  } else {
    ZV_STATE_MEM(gc_stack_overflow) = 1;  // found again by the rescan in gc_collect_end
  }
}

// Scans the contents of a marked block and everything reachable from it.
void mark_subtree(zv_state_mem_area_t* area, size_t block) {
  size_t sp = 0;
  for (;;) {
    size_t n = alloc_blocks(area, block);
    if (bit_get(area->gc_collect_table_start, block)) {
      auto* words = reinterpret_cast<void**>(ptr_of(area, block));
      size_t n_words = n * GC_BYTES_PER_BLOCK / sizeof(void*);
      for (size_t i = 0; i < n_words; ++i) {
        zv_state_mem_area_t* a2 = gc_get_ptr_area(words[i]);
        if (a2) {
          size_t b2 = block_of(a2, words[i]);
          if (atb_get(a2, b2) == AT_HEAD) mark_push(a2, b2, &sp);
        }
      }
    }
    if (sp == 0) break;
    --sp;
    block = ZV_STATE_MEM(gc_block_stack)[sp];
    area = ZV_STATE_MEM(gc_area_stack)[sp];
  }
}

void rescan_marked() {
  while (ZV_STATE_MEM(gc_stack_overflow)) {
    ZV_STATE_MEM(gc_stack_overflow) = 0;
    for (zv_state_mem_area_t* a = first_area(); a; a = a->next) {
      size_t end = area_blocks(a);
      for (size_t b = 0; b < end && b <= a->gc_last_used_block; ++b) {
        if (atb_get(a, b) == AT_MARK) mark_subtree(a, b);
      }
    }
  }
}

// A finaliser that raises must not leave the collection half done (heap locked, marks
// in the table): the exception is reported on the console and the sweep goes on.
void report_finaliser_exception(void* exc) {
  zv_print_str(&zv_plat_print, "Exception ignored in finaliser: ");
  nlr_buf_t nlr;
  if (nlr_push(&nlr) == 0) {
    zv_obj_print_helper(&zv_plat_print, static_cast<zv_obj_t>(exc), PRINT_EXC);
    nlr_pop();
  } else {
    zv_print_str(&zv_plat_print, "(unprintable)");
  }
  zv_print_str(&zv_plat_print, "\n");
}

// Out of line: the handler's frame must not share registers with the finaliser loop.
[[gnu::noinline]] void call_finaliser(zv_obj_t o) {
  nlr_buf_t nlr;
  if (nlr_push(&nlr) == 0) {
    zv_obj_finalise(o);
    nlr_pop();
  } else {
    report_finaliser_exception(nlr.ret_val);
  }
}

void run_finalisers() {
  bool any = false;
  for (zv_state_mem_area_t* a = first_area(); a; a = a->next) {
    GC_CHECK(a->gc_last_used_block <= area_blocks(a));
    size_t end = area_blocks(a);
    for (size_t i = 0; i <= a->gc_last_used_block / GC_BLOCKS_PER_FTB; ++i) {
      uint8_t bits = a->gc_finaliser_table_start[i];
      for (size_t j = 0; bits && j < GC_BLOCKS_PER_FTB; ++j, bits >>= 1) {
        size_t b = i * GC_BLOCKS_PER_FTB + j;
        if (!(bits & 1) || b >= end || atb_get(a, b) != AT_HEAD) continue;
        bit_clear(a->gc_finaliser_table_start, b);
        auto* base = reinterpret_cast<zv_obj_base_t*>(ptr_of(a, b));
        if (base->type != nullptr) call_finaliser(static_cast<zv_obj_t>(base));
        if (!sweeping_all) {
          // Kept (with what it refers to) for one more cycle; its finaliser is done.
          atb_set(a, b, AT_MARK);
          any = true;
        }
      }
    }
  }
  if (any) {
    ZV_STATE_MEM(gc_stack_overflow) = 1;
    rescan_marked();
  }
}

void sweep() {
  forget_packed_stretch();
  zv_state_mem_area_t* prev = nullptr;
  for (zv_state_mem_area_t* a = first_area(); a;) {
    size_t end = area_blocks(a);
    size_t last_used = 0;
    bool any_used = false;
    bool free_tails = false;
    size_t limit = a->gc_last_used_block + 1 < end ? a->gc_last_used_block + 1 : end;
    for (size_t b = 0; b < limit; ++b) {
      if (b % GC_BLOCKS_PER_ATB == 0 && b + GC_BLOCKS_PER_ATB <= limit) {
        // whole table bytes of free blocks or of tails, the bulk of a large heap
        uint8_t& byte = a->gc_alloc_table_start[b / GC_BLOCKS_PER_ATB];
        if (byte == 0) {
          free_tails = false;
          b += GC_BLOCKS_PER_ATB - 1;
          continue;
        }
        if (byte == 0xaa) {
          if (free_tails) {
            byte = 0;
          } else {
            last_used = b + GC_BLOCKS_PER_ATB - 1;
          }
          b += GC_BLOCKS_PER_ATB - 1;
          continue;
        }
      }
      switch (atb_get(a, b)) {
        case AT_HEAD:
          atb_set(a, b, AT_FREE);
          free_tails = true;
          break;
        case AT_MARK:
          atb_set(a, b, AT_HEAD);
          free_tails = false;
          last_used = b;
          any_used = true;
          break;
        case AT_TAIL:
          if (free_tails) {
            atb_set(a, b, AT_FREE);
          } else {
            last_used = b;
          }
          break;
        default:
          free_tails = false;
          break;
      }
    }
    a->gc_last_used_block = last_used;
    zv_state_mem_area_t* next = a->next;
    if (!any_used && a != first_area()) {
      prev->next = next;  // the record is the start of the port block
      port_free(a);
    } else {
      prev = a;
    }
    a = next;
  }
}

// An ATB byte (or each byte of a word) with all four entries in use: no entry is 00.
constexpr uint32_t kLowBits = 0x55555555u;
inline bool atb_word_full(uint32_t w) { return ((w | (w >> 1)) & kLowBits) == kLowBits; }

// Free runs of each ATB byte value: from block 0 up (continuing the previous byte's
// run), from block 3 down (continued by the next byte), and the longest anywhere.
struct AtbRuns {
  uint8_t lead[256], trail[256], longest[256];
};
constexpr AtbRuns make_atb_runs() {
  AtbRuns r{};
  for (unsigned v = 0; v < 256; ++v) {
    unsigned lead = 0, trail = 0, run = 0, longest = 0;
    while (lead < 4 && ((v >> (2 * lead)) & 3) == AT_FREE) ++lead;
    while (trail < 4 && ((v >> (2 * (3 - trail))) & 3) == AT_FREE) ++trail;
    for (unsigned j = 0; j < 4; ++j) {
      run = ((v >> (2 * j)) & 3) == AT_FREE ? run + 1 : 0;
      if (run > longest) longest = run;
    }
    r.lead[v] = uint8_t(lead);
    r.trail[v] = uint8_t(trail);
    r.longest[v] = uint8_t(longest);
  }
  return r;
}
constexpr AtbRuns kAtbRuns = make_atb_runs();

inline bool has_multi_hint(const zv_state_mem_area_t* a, size_t n_blocks) {
  return a == &ZV_STATE_MEM(area) && n_blocks >= 2 && n_blocks <= ZV_GC_MULTI_HINTS + 1;
}

// Blocks [first, end) were just freed. Only the free run around them is new: lower the
// hints of the lengths it can hold to where it starts. Looking back further than the
// longest hinted length is not needed: a longer run in front was already there, so the
// hints do not lie past it.
void note_freed_run(zv_state_mem_area_t* a, size_t first, size_t end) {
  if (a != &ZV_STATE_MEM(area)) return;
  constexpr size_t kLongest = ZV_GC_MULTI_HINTS + 1;
  size_t start = first;
  while (start > 0 && first - start < kLongest && atb_get(a, start - 1) == AT_FREE) --start;
  size_t limit = area_blocks(a);
  while (end < limit && end - start < kLongest && atb_get(a, end) == AT_FREE) ++end;
  size_t at = start / GC_BLOCKS_PER_ATB;
  for (size_t n = 2; n <= kLongest && n <= end - start; ++n) {
    if (at < ZV_STATE_MEM(gc_multi_free_atb_index)[n - 2]) ZV_STATE_MEM(gc_multi_free_atb_index)[n - 2] = at;
  }
}

// First fit, as the block-by-block scan would find it, a table byte at a time.
bool search(size_t n_blocks, zv_state_mem_area_t** found_area, size_t* found_end) {
  for (zv_state_mem_area_t* a = ZV_STATE_MEM(gc_last_free_area); a; a = a->next) {
    const uint8_t* atb = a->gc_alloc_table_start;
    size_t len = a->gc_alloc_table_byte_len;
    size_t n_free = 0;
    size_t from = a->gc_last_free_atb_index;
    // A run that starts before the hint is shorter than n_blocks, so starting the count
    // there with nothing carried over finds the same first fit.
    if (has_multi_hint(a, n_blocks) && ZV_STATE_MEM(gc_multi_free_atb_index)[n_blocks - 2] > from) {
      from = ZV_STATE_MEM(gc_multi_free_atb_index)[n_blocks - 2];
    }
    for (size_t i = from; i < len; ++i) {
      uint8_t byte = atb[i];
      size_t lead = kAtbRuns.lead[byte];
      if (n_free + lead >= n_blocks) {
        // the run so far, continued at the bottom of this byte, is long enough
        *found_area = a;
        *found_end = i * GC_BLOCKS_PER_ATB + (n_blocks - n_free - 1);
        if (has_multi_hint(a, n_blocks)) ZV_STATE_MEM(gc_multi_free_atb_index)[n_blocks - 2] = (*found_end + 1 - n_blocks) / GC_BLOCKS_PER_ATB;
        return true;
      }
      if (lead == GC_BLOCKS_PER_ATB) {
        n_free += GC_BLOCKS_PER_ATB;
        continue;
      }
      if (kAtbRuns.longest[byte] >= n_blocks) {
        // a run inside the byte, past its first used block
        size_t run = 0;
        for (size_t j = lead + 1; j < GC_BLOCKS_PER_ATB; ++j) {
          run = ((byte >> (2 * j)) & 3) == AT_FREE ? run + 1 : 0;
          if (run == n_blocks) {
            *found_area = a;
            *found_end = i * GC_BLOCKS_PER_ATB + j;
            if (has_multi_hint(a, n_blocks)) ZV_STATE_MEM(gc_multi_free_atb_index)[n_blocks - 2] = i;
            return true;
          }
        }
      }
      n_free = kAtbRuns.trail[byte];
      if (n_free == 0 && kAtbRuns.lead[byte] == 0 && kAtbRuns.longest[byte] == 0) {
        if (packed_stretch.area == a && i >= packed_stretch.lo && i < packed_stretch.hi) {
          i = packed_stretch.hi - 1;
          continue;
        }
        size_t stretch_lo = i;
        // a packed front of the heap: skip it four words, then a word, of table at a time
        while (i + 1 + 4 * sizeof(uint32_t) <= len) {
          uint32_t w[4];
          std::memcpy(w, atb + i + 1, sizeof(w));
          uint32_t all = ((w[0] | (w[0] >> 1)) & (w[1] | (w[1] >> 1)) & (w[2] | (w[2] >> 1)) & (w[3] | (w[3] >> 1)));
          if ((all & kLowBits) != kLowBits) break;
          i += sizeof(w);
        }
        while (i + 1 + sizeof(uint32_t) <= len) {
          uint32_t w;
          std::memcpy(&w, atb + i + 1, sizeof(w));
          if (!atb_word_full(w)) break;
          i += sizeof(uint32_t);
        }
        if (i + 1 - stretch_lo > sizeof(uint32_t)) packed_stretch = {a, stretch_lo, i + 1};
      }
    }
    if (n_blocks == 1) a->gc_last_free_atb_index = (len + 1) / GC_BLOCKS_PER_ATB;
    if (has_multi_hint(a, n_blocks)) ZV_STATE_MEM(gc_multi_free_atb_index)[n_blocks - 2] = len;
  }
  return false;
}

size_t total_blocks() {
  size_t n = 0;
  for (const zv_state_mem_area_t* a = first_area(); a; a = a->next) n += area_blocks(a);
  return n;
}

// Adds an extra area big enough for n_blocks (or as big as the heap so far); false if
// the port cannot give it.
bool grow(size_t n_blocks) {
  size_t needed = gc_compute_heap_size(n_blocks);
  size_t limit = gc_get_max_new_split();
  if (needed > limit) return false;
  size_t doubling = gc_compute_heap_size(total_blocks());
  size_t size = needed > doubling ? needed : doubling;
  if (size > limit) size = limit;
  auto* block = static_cast<uint8_t*>(port_malloc(size, false));
  if (!block) return false;
  gc_add(block, block + size);
  return true;
}

}  // namespace

size_t gc_get_max_new_split(void) { return port_heap_get_largest_free_size(); }

size_t gc_compute_heap_size(size_t blocks) {
  // Record, spare ATB byte, alignment slack and table rounding: the 68 bytes.
  constexpr size_t kMaxBlocks = (SIZE_MAX - 128) / 17;
  if (blocks > kMaxBlocks) return SIZE_MAX & ~size_t{GC_BYTES_PER_BLOCK - 1};
  size_t b = (blocks + 3) & ~size_t{3};
  size_t bytes = GC_BYTES_PER_BLOCK * b + b / 4 + 2 * ((b + 7) / 8) + 68;
  return bytes & ~size_t{GC_BYTES_PER_BLOCK - 1};
}

void gc_init(void* start, void* end) {
  area_init(first_area(), static_cast<uint8_t*>(start), static_cast<uint8_t*>(end));
  ZV_STATE_THREAD(gc_lock_depth) = 0;
  ZV_STATE_MEM(gc_last_free_area) = first_area();
  std::memset(ZV_STATE_MEM(gc_multi_free_atb_index), 0, sizeof(ZV_STATE_MEM(gc_multi_free_atb_index)));
  ZV_STATE_MEM(gc_auto_collect_enabled) = 1;
  ZV_STATE_MEM(gc_stack_overflow) = 0;
}

void gc_deinit(void) {
  gc_sweep_all();
  std::memset(first_area(), 0, sizeof(zv_state_mem_area_t));
  // Non-null, so a stray allocation between runs finds no memory instead of a missing heap.
  ZV_STATE_MEM(gc_last_free_area) = first_area();
}

void gc_add(void* start, void* end) {
  auto* a = static_cast<zv_state_mem_area_t*>(start);
  area_init(a, static_cast<uint8_t*>(start) + sizeof(zv_state_mem_area_t), static_cast<uint8_t*>(end));
  zv_state_mem_area_t* last = first_area();
  while (last->next) last = last->next;
  last->next = a;
}

bool gc_is_locked(void) { return ZV_STATE_THREAD(gc_lock_depth) != 0; }
void gc_lock(void) { ZV_STATE_THREAD(gc_lock_depth) += 2; }
void gc_unlock(void) {
  GC_CHECK(ZV_STATE_THREAD(gc_lock_depth) >= 2);
  ZV_STATE_THREAD(gc_lock_depth) -= 2;
}
bool gc_alloc_possible(void) { return first_area()->gc_alloc_table_byte_len != 0; }

zv_state_mem_area_t* gc_get_ptr_area(const void* ptr) {
  uintptr_t p = reinterpret_cast<uintptr_t>(ptr);
  if (p % GC_BYTES_PER_BLOCK != 0) return nullptr;
  for (zv_state_mem_area_t* a = first_area(); a; a = a->next) {
    if (p >= reinterpret_cast<uintptr_t>(a->gc_pool_start) && p < reinterpret_cast<uintptr_t>(a->gc_pool_end)) {
      return a;
    }
  }
  return nullptr;
}

bool gc_ptr_on_heap(const void* ptr) {
  for (const zv_state_mem_area_t* a = first_area(); a; a = a->next) {
    if (ptr >= a->gc_pool_start && ptr < a->gc_pool_end) return true;
  }
  return false;
}

void* gc_alloc(size_t n_bytes, unsigned alloc_flags) {
  size_t n_blocks = blocks_for(n_bytes);
  if (n_blocks == 0 || ZV_STATE_THREAD(gc_lock_depth) != 0) return nullptr;
  if (ZV_STATE_MEM(gc_last_free_area) == nullptr) reset_into_safe_mode(SAFE_MODE_GC_ALLOC_OUTSIDE_VM);
  if (!gc_alloc_possible()) return nullptr;  // between runs: no heap to grow either

  bool collected = !ZV_STATE_MEM(gc_auto_collect_enabled);
  bool added = false;
  zv_state_mem_area_t* area;
  size_t end;
  while (!search(n_blocks, &area, &end)) {
    if (!collected) {
      gc_collect();
      collected = true;
    } else if (added || !grow(n_blocks)) {
      return nullptr;
    } else {
      added = true;
    }
  }

  size_t start = end - n_blocks + 1;
  if (n_blocks == 1) {
    ZV_STATE_MEM(gc_last_free_area) = area;
    area->gc_last_free_atb_index = (end + 1) / GC_BLOCKS_PER_ATB;
  }
  if (area->gc_last_used_block < end) area->gc_last_used_block = end;
  atb_set(area, start, AT_HEAD);
  atb_set_range(area, start + 1, end + 1, AT_TAIL);
  uint8_t* p = ptr_of(area, start);
  if (n_blocks == 1) {
    std::memset(p, 0, GC_BYTES_PER_BLOCK);  // the common case, as a few fixed stores
  } else {
    std::memset(p, 0, n_blocks * GC_BYTES_PER_BLOCK);
  }
  if (alloc_flags & GC_ALLOC_FLAG_HAS_FINALISER) {
    bit_set(area->gc_finaliser_table_start, start);
  } else {
    bit_clear(area->gc_finaliser_table_start, start);
  }
  if (alloc_flags & GC_ALLOC_FLAG_DO_NOT_COLLECT) {
    bit_clear(area->gc_collect_table_start, start);
  } else {
    bit_set(area->gc_collect_table_start, start);
  }
  return p;
}

void gc_free(void* ptr) {
  if (ZV_STATE_THREAD(gc_lock_depth) >= 2 || ptr == nullptr) return;
  zv_state_mem_area_t* a = gc_get_ptr_area(ptr);
  GC_CHECK(a != nullptr);
  size_t block = block_of(a, ptr);
  unsigned state = atb_get(a, block);
  GC_CHECK(state == AT_HEAD || (state == AT_MARK && (ZV_STATE_THREAD(gc_lock_depth) & 1)));
  bit_clear(a->gc_finaliser_table_start, block);
  if (a != ZV_STATE_MEM(gc_last_free_area)) ZV_STATE_MEM(gc_last_free_area) = first_area();
  if (block / GC_BLOCKS_PER_ATB < a->gc_last_free_atb_index) {
    a->gc_last_free_atb_index = block / GC_BLOCKS_PER_ATB;
  }
  size_t n = alloc_blocks(a, block);
  atb_set_range(a, block, block + n, AT_FREE);
  note_freed_run(a, block, block + n);
}

size_t gc_nbytes(const void* ptr) {
  zv_state_mem_area_t* a = gc_get_ptr_area(ptr);
  if (!a) return 0;
  size_t block = block_of(a, ptr);
  unsigned state = atb_get(a, block);
  if (state != AT_HEAD && state != AT_MARK) return 0;
  return alloc_blocks(a, block) * GC_BYTES_PER_BLOCK;
}

void* gc_realloc(void* ptr, size_t n_bytes, bool allow_move) {
  if (ptr == nullptr) return gc_alloc(n_bytes, 0);
  if (n_bytes == 0) {
    gc_free(ptr);
    return nullptr;
  }
  if (ZV_STATE_THREAD(gc_lock_depth) != 0) return nullptr;
  zv_state_mem_area_t* a = gc_get_ptr_area(ptr);
  GC_CHECK(a != nullptr);
  size_t head = block_of(a, ptr);
  GC_CHECK(atb_get(a, head) == AT_HEAD);

  size_t new_blocks = blocks_for(n_bytes);
  size_t area_end = area_blocks(a);
  size_t n_blocks = 1;
  size_t n_free = 0;
  // Bounded by the end of the area: the blocks past it belong to no table.
  for (size_t b = head + 1; b < area_end && n_blocks + n_free < new_blocks; ++b) {
    unsigned s = atb_get(a, b);
    if (s == AT_TAIL && n_free == 0) {
      ++n_blocks;
    } else if (s == AT_FREE) {
      ++n_free;
    } else {
      break;
    }
  }
  if (n_free == 0) {
    // Count the rest of the allocation if the loop stopped early.
    n_blocks = alloc_blocks(a, head);
  }

  if (new_blocks == n_blocks) return ptr;
  if (new_blocks < n_blocks) {
    atb_set_range(a, head + new_blocks, head + n_blocks, AT_FREE);
    if (a != ZV_STATE_MEM(gc_last_free_area)) ZV_STATE_MEM(gc_last_free_area) = first_area();
    size_t first_freed_atb = (head + new_blocks) / GC_BLOCKS_PER_ATB;
    if (first_freed_atb < a->gc_last_free_atb_index) a->gc_last_free_atb_index = first_freed_atb;
    note_freed_run(a, head + new_blocks, head + n_blocks);
    return ptr;
  }
  if (n_blocks + n_free >= new_blocks) {
    atb_set_range(a, head + n_blocks, head + new_blocks, AT_TAIL);
    if (a->gc_last_used_block < head + new_blocks - 1) a->gc_last_used_block = head + new_blocks - 1;
    std::memset(ptr_of(a, head + n_blocks), 0, (new_blocks - n_blocks) * GC_BYTES_PER_BLOCK);
    return ptr;
  }
  if (!allow_move) return nullptr;

  unsigned flags = 0;
  if (bit_get(a->gc_finaliser_table_start, head)) flags |= GC_ALLOC_FLAG_HAS_FINALISER;
  if (!bit_get(a->gc_collect_table_start, head)) flags |= GC_ALLOC_FLAG_DO_NOT_COLLECT;
  void* p = gc_alloc(n_bytes, flags);
  if (p == nullptr) return nullptr;
  // ptr stayed alive through a collection inside gc_alloc: it is held in this frame.
  std::memcpy(p, ptr, n_blocks * GC_BYTES_PER_BLOCK);
  gc_free(ptr);
  return p;
}

// --- collection -----------------------------------------------------------------------

namespace {

void collect_begin() {
  GC_CHECK((ZV_STATE_THREAD(gc_lock_depth) & 1) == 0);
  ZV_STATE_THREAD(gc_lock_depth) |= 1;
  ZV_STATE_MEM(gc_stack_overflow) = 0;
}

void collect_state_roots() {
  gc_collect_root(reinterpret_cast<void**>(&zv_state_ctx.roots), sizeof(zv_state_roots_t) / sizeof(void*));
  uint8_t* ps = ZV_STATE_THREAD(pystack_start);
  uint8_t* pc = ZV_STATE_THREAD(pystack_cur);
  if (ps != nullptr && pc > ps) {
    gc_collect_root(reinterpret_cast<void**>(ps), static_cast<size_t>(pc - ps) / sizeof(void*));
  }
}

}  // namespace

void gc_collect_start(void) {
  collect_begin();
  collect_state_roots();
}

void gc_collect_ptr(void* ptr) {
  zv_state_mem_area_t* a = gc_get_ptr_area(ptr);
  if (!a) return;
  size_t b = block_of(a, ptr);
  if (atb_get(a, b) == AT_HEAD) {
    atb_set(a, b, AT_MARK);
    mark_subtree(a, b);
  }
}

// Reads root words that may sit in the machine stack between the sanitizer's redzones.
[[gnu::no_sanitize_address]] void gc_collect_root(void** ptrs, size_t count) {
  for (size_t i = 0; i < count; ++i) gc_collect_ptr(ptrs[i]);
}

void gc_collect_end(void) {
  rescan_marked();
  run_finalisers();
  sweep();
  ZV_STATE_MEM(gc_last_free_area) = first_area();
  for (zv_state_mem_area_t* a = first_area(); a; a = a->next) {
    a->gc_last_free_atb_index = 0;
  }
  std::memset(ZV_STATE_MEM(gc_multi_free_atb_index), 0, sizeof(ZV_STATE_MEM(gc_multi_free_atb_index)));
  ZV_STATE_THREAD(gc_lock_depth) &= static_cast<uint16_t>(~1u);
}

void gc_collect(void) {
  // A finaliser asking for a collection while one runs: nothing to do.
  if (ZV_STATE_THREAD(gc_lock_depth) & 1) return;
  collect_begin();
  // Registers first, while they still hold the caller's values: once the collector has
  // walked the tables its own registers hold pool addresses that would keep blocks alive.
  gc_helper_collect_regs_and_stack();
  collect_state_roots();
  port_gc_collect();
  gc_collect_end();
}

void gc_sweep_all(void) {
  GC_CHECK((ZV_STATE_THREAD(gc_lock_depth) & 1) == 0);
  ZV_STATE_THREAD(gc_lock_depth) |= 1;
  ZV_STATE_MEM(gc_stack_overflow) = 0;
  sweeping_all = true;
  gc_collect_end();
  sweeping_all = false;
}

void gc_info(gc_info_t* info) {
  std::memset(info, 0, sizeof(*info));
  for (const zv_state_mem_area_t* a = first_area(); a; a = a->next) {
    size_t end = area_blocks(a);
    info->total += end * GC_BYTES_PER_BLOCK;
    size_t run_free = 0;
    size_t run_alloc = 0;
    auto close_alloc = [&]() {
      if (run_alloc == 1) ++info->num_1block;
      if (run_alloc == 2) ++info->num_2block;
      if (run_alloc > info->max_block) info->max_block = run_alloc;
      run_alloc = 0;
    };
    for (size_t b = 0; b < end; ++b) {
      unsigned s = atb_get(a, b);
      if (s == AT_FREE) {
        close_alloc();
        ++info->free;
        if (++run_free > info->max_free) info->max_free = run_free;
      } else {
        run_free = 0;
        ++info->used;
        if (s == AT_TAIL) {
          ++run_alloc;
        } else {
          close_alloc();
          run_alloc = 1;
        }
      }
    }
    close_alloc();
  }
  info->used *= GC_BYTES_PER_BLOCK;
  info->free *= GC_BYTES_PER_BLOCK;
  info->max_new_split = gc_get_max_new_split();
}
