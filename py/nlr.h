// Non-local return: how Python exceptions leave native code.
//
// A handler is an nlr_buf_t in the frame of the code that catches. The pattern:
//
//   nlr_buf_t nlr;
//   if (nlr_push(&nlr) == 0) {
//     ... protected code ...
//     nlr_pop();
//   } else {
//     ... handle nlr.ret_val (the exception object) ...
//   }
//
// Locals changed inside the protected code and read by the handler must be
// volatile: the jump restores the registers saved at nlr_push.
#pragma once

#include <setjmp.h>

#include <cstddef>
#include <cstdint>

#include "py/state.h"

typedef struct nlr_buf_t nlr_buf_t;
struct nlr_buf_t {
  nlr_buf_t* prev;   // next outer handler
  void* ret_val;     // the exception object delivered by a jump (a zv_obj_t word)
  jmp_buf jmpbuf;    // saved context: return point, callee-saved registers, stack pointer
  uint8_t* pystack;  // Python-stack top when the handler was set
};

typedef struct nlr_jump_callback_node_t nlr_jump_callback_node_t;
typedef void (*nlr_jump_callback_fun_t)(void* node);
struct nlr_jump_callback_node_t {
  nlr_jump_callback_node_t* prev;
  nlr_jump_callback_fun_t fun;  // called with the node itself
};

// Links buf into the chain (prev, pystack, nlr_top). Used by nlr_push; not for direct use.
// Inline, as every bytecode call installs a handler.
inline void nlr_push_tail(nlr_buf_t* buf) {
  buf->prev = ZV_STATE_THREAD(nlr_top);
  buf->ret_val = nullptr;
  buf->pystack = ZV_STATE_THREAD(pystack_cur);
  ZV_STATE_THREAD(nlr_top) = buf;
}

// The jump buffer must be filled in the protecting frame itself, so this is a macro:
// 0 when installed, 1 again when a jump arrives (buf->ret_val holds the exception).
#define nlr_push(buf) (nlr_push_tail(buf), _setjmp((buf)->jmpbuf))

// Unlinks the innermost handler; once on every normal exit from the protected region.
inline void nlr_pop(void) { ZV_STATE_THREAD(nlr_top) = ZV_STATE_THREAD(nlr_top)->prev; }

// Delivers val to the innermost handler; never returns. With no handler installed
// this is a fatal fault (nlr_jump_fail).
[[noreturn]] void nlr_jump(void* val);

// No handler for a jump: restart into the NLR safe mode.
[[noreturn]] void nlr_jump_fail(void* val);

// Jump callbacks undo partial work when an exception passes through their owner.
void nlr_push_jump_callback(nlr_jump_callback_node_t* node, nlr_jump_callback_fun_t fun);
void nlr_pop_jump_callback(bool run_callback);
// Runs (and pops) every callback registered deeper than buf (below it on the
// descending machine stack).
void nlr_call_jump_callbacks(nlr_buf_t* buf);

// Raise helper with the object word type kept opaque here.
#define nlr_raise(val) nlr_jump((void*)(uintptr_t)(val))
