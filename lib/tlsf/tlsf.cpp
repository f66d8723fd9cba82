// Two-level segregated fit: free blocks sit in lists indexed by a first level (power of
// two) and a second level (32 linear steps within it); two bitmaps find a non-empty list
// in constant time. Neighbouring free blocks are always merged.
#include "tlsf/tlsf.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Carves caller-given memory into blocks and serves requests from segregated free lists without
// searching them. An allocation turns its size into a list position, takes the first block of the
// first non-empty list at or above it, and returns any surplus to the lists. Freeing goes the
// other way: the block is joined with free neighbours through the physical chain and then listed
// again. The Control at the start of the memory holds the bitmaps and list heads. A block's list
// follows from its size, so a block must leave its list before its size changes.
constexpr size_t kAlignLog2 = 3;
constexpr size_t kAlign = size_t{1} << kAlignLog2;
constexpr unsigned kSlLog2 = 5;
constexpr unsigned kSlCount = 1u << kSlLog2;
// 5 + 3 = 8, so sizes below 256 share first level 0 and kFlCount comes to 30 - 8 + 1 = 23.
constexpr unsigned kFlShift = kSlLog2 + kAlignLog2;  // below 1 << kFlShift: one linear class
constexpr size_t kSmallBlock = size_t{1} << kFlShift;
constexpr unsigned kFlMax = 30;  // payloads below 1 GiB
constexpr unsigned kFlCount = kFlMax - kFlShift + 1;
constexpr size_t kBlockMax = size_t{1} << kFlMax;

constexpr size_t kFlagFree = 1;
constexpr size_t kSizeMask = ~(kAlign - 1);

// Every block starts with this header; the free-list links use the first payload bytes
// and exist only while the block is free. prev_phys is kept valid for every block.
struct Block {
  Block* prev_phys;
  size_t size;  // payload bytes | flags
  Block* next_free;
  Block* prev_free;
};
constexpr size_t kHeader = 2 * sizeof(void*);
constexpr size_t kMinPayload = 2 * sizeof(void*);
static_assert(kHeader % kAlign == 0 && kMinPayload % kAlign == 0);

// A bit in sl_bitmap is set exactly while its list is non-empty, and a bit in fl_bitmap exactly
// while that row of sl_bitmap is non-zero; the search relies on both.
struct Control {
  uint32_t fl_bitmap;
  uint32_t sl_bitmap[kFlCount];
  Block* blocks[kFlCount][kSlCount];
  size_t max_pool;
};
constexpr size_t kControlSize = (sizeof(Control) + kAlign - 1) & ~(kAlign - 1);

inline unsigned fls(size_t x) { return 31u - static_cast<unsigned>(__builtin_clz(static_cast<uint32_t>(x))); }
inline unsigned ffs_(uint32_t x) { return static_cast<unsigned>(__builtin_ctz(x)); }

inline size_t block_size(const Block* b) { return b->size & kSizeMask; }
inline bool block_is_free(const Block* b) { return (b->size & kFlagFree) != 0; }
inline void block_set_size(Block* b, size_t s) { b->size = s | (b->size & kFlagFree); }
inline void block_set_free(Block* b, bool f) { b->size = (b->size & kSizeMask) | (f ? kFlagFree : 0); }
inline void* block_payload(Block* b) { return reinterpret_cast<char*>(b) + kHeader; }
inline Block* block_from_payload(const void* p) {
  return reinterpret_cast<Block*>(const_cast<char*>(static_cast<const char*>(p)) - kHeader);
}
inline Block* block_next(Block* b) {
  return reinterpret_cast<Block*>(reinterpret_cast<char*>(b) + kHeader + block_size(b));
}

inline size_t align_up(size_t x) { return (x + kAlign - 1) & ~(kAlign - 1); }

void mapping_insert(size_t size, unsigned* fl, unsigned* sl) {
  if (size < kSmallBlock) {
    *fl = 0;
    *sl = static_cast<unsigned>(size / (kSmallBlock / kSlCount));
  } else {
    // For 1000, f is 9, sl is (1000 >> 4) ^ 32 = 30 and fl is 9 - 7 = 2; that list spans 992 to
    // 1007.
    unsigned f = fls(size);
    *sl = static_cast<unsigned>(size >> (f - kSlLog2)) ^ kSlCount;
    *fl = f - (kFlShift - 1);
  }
}

// Rounds up to the next list start so that every block of the found list fits.
void mapping_search(size_t size, unsigned* fl, unsigned* sl) {
  // A request of 1000 becomes 1015 and lands in the list that starts at 1008. Small sizes need no
  // rounding, as each of their lists holds a single size.
  if (size >= kSmallBlock) size += (size_t{1} << (fls(size) - kSlLog2)) - 1;
  mapping_insert(size, fl, sl);
}

Block* search_suitable(Control* c, unsigned* fl, unsigned* sl) {
  uint32_t sl_map = c->sl_bitmap[*fl] & (~0u << *sl);
  if (!sl_map) {
    // Nothing fits in this first level, so take the lowest higher one, where any block is large
    // enough. The guard avoids an undefined shift by 32.
    uint32_t fl_map = (*fl + 1 < 32) ? (c->fl_bitmap & (~0u << (*fl + 1))) : 0;
    if (!fl_map) return nullptr;
    *fl = ffs_(fl_map);
    sl_map = c->sl_bitmap[*fl];
  }
  *sl = ffs_(sl_map);
  return c->blocks[*fl][*sl];
}

// fl and sl must name the list b is on: they are used to move the head when b was first, and to
// clear the bits when it was alone.
void remove_free(Control* c, Block* b, unsigned fl, unsigned sl) {
  Block* prev = b->prev_free;
  Block* next = b->next_free;
  if (next) next->prev_free = prev;
  if (prev) {
    prev->next_free = next;
  } else {
    c->blocks[fl][sl] = next;
    if (!next) {
      c->sl_bitmap[fl] &= ~(1u << sl);
      if (!c->sl_bitmap[fl]) c->fl_bitmap &= ~(1u << fl);
    }
  }
}

void remove_block(Control* c, Block* b) {
  unsigned fl, sl;
  mapping_insert(block_size(b), &fl, &sl);
  remove_free(c, b, fl, sl);
}

void insert_block(Control* c, Block* b) {
  unsigned fl, sl;
  mapping_insert(block_size(b), &fl, &sl);
  Block* head = c->blocks[fl][sl];
  b->next_free = head;
  b->prev_free = nullptr;
  if (head) head->prev_free = b;
  c->blocks[fl][sl] = b;
  c->fl_bitmap |= 1u << fl;
  c->sl_bitmap[fl] |= 1u << sl;
}

// Absorbs b's free physical successor into b (b is not on a list).
void merge_next(Control* c, Block* b) {
  Block* next = block_next(b);
  if (block_is_free(next)) {
    remove_block(c, next);
    // The block absorbs the neighbour's header as well as its payload; the block after that must
    // then point back to b.
    block_set_size(b, block_size(b) + kHeader + block_size(next));
    block_next(b)->prev_phys = b;
  }
}

// Cuts a used block down to `size` payload bytes, returning the surplus to the lists.
void trim_used(Control* c, Block* b, size_t size) {
  // The surplus must hold a header and both links. With 16-byte headers, cutting 128 bytes to 104
  // would need 136, so the block stays whole.
  if (block_size(b) < size + kHeader + kMinPayload) return;
  Block* rest = reinterpret_cast<Block*>(static_cast<char*>(block_payload(b)) + size);
  rest->prev_phys = b;
  // This uses b's old size, so it has to come before b is shrunk: with 16-byte headers, 256 cut to
  // 104 leaves 256 - 104 - 16 = 136.
  rest->size = (block_size(b) - size - kHeader) | kFlagFree;
  block_set_size(b, size);
  block_next(rest)->prev_phys = rest;
  // Matters when tlsf_realloc shrinks a block whose neighbour is free; otherwise two free blocks
  // would lie side by side.
  merge_next(c, rest);
  insert_block(c, rest);
}

// 0 for a request no block can satisfy.
size_t adjust_request(size_t bytes) {
  if (bytes == 0 || bytes >= kBlockMax) return 0;
  size_t a = align_up(bytes);
  return a < kMinPayload ? kMinPayload : a;
}

}  // namespace

size_t tlsf_size(void) { return kControlSize; }
size_t tlsf_pool_overhead(void) { return 2 * kHeader; }
size_t tlsf_alloc_overhead(void) { return kHeader; }

pool_t tlsf_add_pool(tlsf_t tlsf, void* mem, size_t bytes) {
  auto* c = static_cast<Control*>(tlsf);
  uintptr_t start = reinterpret_cast<uintptr_t>(mem);
  uintptr_t aligned = (start + kAlign - 1) & ~(uintptr_t{kAlign} - 1);
  if (bytes < aligned - start) return nullptr;
  bytes = (bytes - (aligned - start)) & kSizeMask;
  if (c->max_pool && bytes > c->max_pool) return nullptr;
  if (bytes < 2 * kHeader + kMinPayload) return nullptr;
  size_t payload = bytes - 2 * kHeader;
  if (payload >= kBlockMax) return nullptr;

  auto* b = reinterpret_cast<Block*>(aligned);
  b->prev_phys = nullptr;
  b->size = payload | kFlagFree;
  // A used zero-size sentinel ends the pool, so no merge runs off its end.
  Block* end = block_next(b);
  end->prev_phys = b;
  end->size = 0;
  insert_block(c, b);
  return b;
}

tlsf_t tlsf_create_with_pool(void* mem, size_t bytes, size_t max_bytes) {
  uintptr_t start = reinterpret_cast<uintptr_t>(mem);
  uintptr_t aligned = (start + kAlign - 1) & ~(uintptr_t{kAlign} - 1);
  if (bytes < aligned - start + kControlSize) return nullptr;
  auto* c = reinterpret_cast<Control*>(aligned);
  std::memset(c, 0, sizeof(Control));
  c->max_pool = max_bytes;
  size_t rest = bytes - (aligned - start) - kControlSize;
  if (!tlsf_add_pool(c, reinterpret_cast<char*>(c) + kControlSize, rest)) return nullptr;
  return c;
}

pool_t tlsf_get_pool(tlsf_t tlsf) { return static_cast<char*>(tlsf) + kControlSize; }

void tlsf_remove_pool(tlsf_t tlsf, pool_t pool) {
  auto* b = static_cast<Block*>(pool);
  if (!block_is_free(b) || block_size(block_next(b)) != 0) std::abort();  // blocks in use
  remove_block(static_cast<Control*>(tlsf), b);
}

void* tlsf_malloc(tlsf_t tlsf, size_t bytes) {
  auto* c = static_cast<Control*>(tlsf);
  size_t size = adjust_request(bytes);
  if (!size) return nullptr;
  unsigned fl, sl;
  mapping_search(size, &fl, &sl);
  // Rounding up a request just below 1 GiB can carry it to first level 23, one past the last row.
  if (fl >= kFlCount) return nullptr;
  Block* b = search_suitable(c, &fl, &sl);
  if (!b) return nullptr;
  remove_free(c, b, fl, sl);
  block_set_free(b, false);
  trim_used(c, b, size);
  return block_payload(b);
}

void tlsf_free(tlsf_t tlsf, void* ptr) {
  if (!ptr) return;
  auto* c = static_cast<Control*>(tlsf);
  Block* b = block_from_payload(ptr);
  if (block_is_free(b)) std::abort();  // double free
  block_set_free(b, true);
  // prev_phys leads straight to the lower neighbour. If free, it leaves its list under its old
  // size, grows over b and takes b's place.
  Block* prev = b->prev_phys;
  if (prev && block_is_free(prev)) {
    remove_block(c, prev);
    block_set_size(prev, block_size(prev) + kHeader + block_size(b));
    block_next(prev)->prev_phys = prev;
    b = prev;
  }
  merge_next(c, b);
  insert_block(c, b);
}

void* tlsf_realloc(tlsf_t tlsf, void* ptr, size_t bytes) {
  if (!ptr) return tlsf_malloc(tlsf, bytes);
  if (bytes == 0) {
    tlsf_free(tlsf, ptr);
    return nullptr;
  }
  auto* c = static_cast<Control*>(tlsf);
  size_t size = adjust_request(bytes);
  if (!size) return nullptr;
  Block* b = block_from_payload(ptr);
  size_t cur = block_size(b);
  if (size > cur) {
    Block* next = block_next(b);
    // Growing in place needs the free neighbour's payload plus its header; trim_used then gives
    // back what is too much. Otherwise the data moves, and the old block is freed only after the
    // copy.
    if (block_is_free(next) && cur + kHeader + block_size(next) >= size) {
      merge_next(c, b);
    } else {
      void* p = tlsf_malloc(tlsf, bytes);
      if (!p) return nullptr;
      std::memcpy(p, ptr, cur < bytes ? cur : bytes);
      tlsf_free(tlsf, ptr);
      return p;
    }
  }
  trim_used(c, b, size);
  return ptr;
}

size_t tlsf_block_size(void* ptr) { return ptr ? block_size(block_from_payload(ptr)) : 0; }

void tlsf_walk_pool(pool_t pool, tlsf_walker walker, void* user) {
  // The next block is found after the callback returns, so the walker must leave the pool's blocks
  // as they are.
  for (auto* b = static_cast<Block*>(pool); block_size(b) != 0; b = block_next(b)) {
    walker(block_payload(b), block_size(b), !block_is_free(b), user);
  }
}

size_t tlsf_fit_size(tlsf_t, size_t block_size_) {
  size_t s = block_size_ & kSizeMask;
  if (s < kMinPayload) return 0;
  if (s >= kBlockMax) s = kBlockMax - kAlign;
  if (s < kSmallBlock) return s;
  // A request is served from the lists at or above the one its rounded-up size maps
  // to, so the largest sure request is the start of the block's own list.
  size_t step = size_t{1} << (fls(s) - kSlLog2);
  // A block of 1000 has step 16, giving 992. A request of 992 is searched as 1007, which maps to
  // the same list as 1000.
  return s & ~(step - 1);
}

int tlsf_check(tlsf_t tlsf) {
  auto* c = static_cast<Control*>(tlsf);
  int status = 0;
  for (unsigned i = 0; i < kFlCount; ++i) {
    // Each broken rule lowers status by one, so the result is zero or negative.
    if (((c->fl_bitmap >> i) & 1) != (c->sl_bitmap[i] != 0)) --status;
    for (unsigned j = 0; j < kSlCount; ++j) {
      Block* b = c->blocks[i][j];
      if (((c->sl_bitmap[i] >> j) & 1) != (b != nullptr)) --status;
      Block* prev = nullptr;
      for (; b; prev = b, b = b->next_free) {
        unsigned fl, sl;
        mapping_insert(block_size(b), &fl, &sl);
        if (fl != i || sl != j) --status;
        if (!block_is_free(b) || b->prev_free != prev) --status;
        if (b->prev_phys && block_is_free(b->prev_phys)) --status;  // unmerged
        if (block_is_free(block_next(b))) --status;
        if (block_next(b)->prev_phys != b) --status;
      }
    }
  }
  return status;
}

int tlsf_check_pool(pool_t pool) {
  int status = 0;
  Block* prev = nullptr;
  auto* b = static_cast<Block*>(pool);
  for (;; prev = b, b = block_next(b)) {
    if (b->prev_phys != prev) --status;
    if (prev && block_is_free(prev) && block_is_free(b)) --status;
    // The sentinel ends the walk only after its own back pointer has been checked.
    if (block_size(b) == 0) break;
  }
  return status;
}
