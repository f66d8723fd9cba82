// The runtime state record: everything the Python runtime keeps between calls, in one
// place so the collector can scan its root words.
//
// Layout: the memory part (heap, stacks, non-local return) first, then the object and
// runtime part. Every word of zv_state_roots_t is scanned as a GC root; fields that
// hold heap pointers belong there, fields that do not belong elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct nlr_buf_t nlr_buf_t;
typedef struct nlr_jump_callback_node_t nlr_jump_callback_node_t;

// ---------------------------------------------------------------------------------
// Memory part
// ---------------------------------------------------------------------------------

constexpr size_t ZV_GC_STACK_SIZE = 64;  // entries of the mark stack

#define ZV_GC_MULTI_HINTS 7

// One heap area: tables in front of a pool of 16-byte blocks.
typedef struct zv_state_mem_area_t zv_state_mem_area_t;
struct zv_state_mem_area_t {
  zv_state_mem_area_t* next;
  uint8_t* gc_alloc_table_start;     // ATB: 2 bits per block
  size_t gc_alloc_table_byte_len;    // the area has 4 x this many blocks
  uint8_t* gc_finaliser_table_start;  // FTB: 1 bit per block
  uint8_t* gc_collect_table_start;    // CTB: 1 bit per block
  uint8_t* gc_pool_start;
  uint8_t* gc_pool_end;
  size_t gc_last_free_atb_index;     // where the next search starts
  size_t gc_last_used_block;         // bounds the finaliser pass and the sweep
};

typedef struct {
  zv_state_mem_area_t area;  // the first area, embedded
  int gc_stack_overflow;
  size_t gc_block_stack[ZV_GC_STACK_SIZE];
  zv_state_mem_area_t* gc_area_stack[ZV_GC_STACK_SIZE];
  uint16_t gc_auto_collect_enabled;
  zv_state_mem_area_t* gc_last_free_area;  // where the search starts; null before any heap
  // First area only, for runs of 2 .. ZV_GC_MULTI_HINTS + 1 blocks: the ATB byte before
  // which no free run that long starts, so multi-block searches skip a fragmented front.
  size_t gc_multi_free_atb_index[ZV_GC_MULTI_HINTS];
} zv_state_mem_t;

// Per-thread memory state (one Python thread).
typedef struct {
  uint16_t gc_lock_depth;  // bit 0: a collection runs; >= 2: locked
  char* stack_top;         // Python thread's machine-stack top
  size_t stack_limit;      // bytes of machine stack Python may use
  uint8_t* pystack_start;
  uint8_t* pystack_end;
  uint8_t* pystack_cur;
  nlr_buf_t* nlr_top;                             // innermost handler
  nlr_jump_callback_node_t* nlr_jump_callback_top;  // innermost callback node
} zv_state_thread_mem_t;

// ---------------------------------------------------------------------------------
// Object and runtime part (owned by the object model). Every word here is a GC root:
// dicts, the pending exception, the qstr pool chain, loaded modules, sys.argv/path,
// the pre-built exceptions, REPL history, VFS mounts, ... Add fields as the runtime
// grows; keep them word-sized or word-aligned structs of words.
// ---------------------------------------------------------------------------------
typedef struct {
  void* dict_locals;
  void* dict_globals;
  void* pending_exception;
  void* stop_iteration_arg;
  void* qstr_last_pool;
  void* qstr_last_chunk;
  void* reserved[2];
  // Interpreter part: what the runtime keeps between calls.
  void* dict_main;               // __main__ globals of the run
  void* keyboard_interrupt_obj;  // built at start-up: Ctrl-C must not allocate
  void* reload_exception_obj;    // the same for a reload asked for by another thread
  // Virtual file system: volumes mounted from Python (head of the list), the record of
  // the current directory, the current directory as a heap string (null: "/").
  void* vfs_mount_table;
  void* vfs_cur;
  void* cwd_path;
  void* loaded_modules;  // dict of modules imported from files, by name
  // Import and sys: names assigned into builtins, sys.path's slot (null once deleted),
  // sys.argv.
  void* builtins_override;
  void* sys_mutable[1];
  void* sys_argv;
} zv_state_roots_t;

typedef struct {
  zv_state_mem_t mem;
  zv_state_thread_mem_t thread;
  zv_state_roots_t roots;
} zv_state_ctx_t;

extern zv_state_ctx_t zv_state_ctx;

#define ZV_STATE_MEM(x) (zv_state_ctx.mem.x)
#define ZV_STATE_THREAD(x) (zv_state_ctx.thread.x)
#define ZV_STATE_ROOTS(x) (zv_state_ctx.roots.x)

static_assert(sizeof(void*) == 4, "the object word and pointers are 32 bits");
static_assert(sizeof(zv_state_mem_area_t) == 36, "an extra area keeps its record in 36 bytes");
static_assert(sizeof(zv_state_roots_t) % sizeof(void*) == 0, "roots are scanned as words");
