// Non-local return over _setjmp/_longjmp: the handler chain follows the machine stack.
#include "py/nlr.h"

#include "py/state.h"
#include "supervisor/shared/safe_mode.h"

void nlr_jump(void* val) {
  nlr_buf_t* top = ZV_STATE_THREAD(nlr_top);
  if (top == nullptr) nlr_jump_fail(val);
  top->ret_val = val;
  nlr_call_jump_callbacks(top);
  // Frames of the interrupted calls vanish with the jump, and so does their Python stack.
  ZV_STATE_THREAD(pystack_cur) = top->pystack;
  ZV_STATE_THREAD(nlr_top) = top->prev;
  _longjmp(top->jmpbuf, 1);
}

void nlr_jump_fail(void* val) {
  (void)val;
  reset_into_safe_mode(SAFE_MODE_NLR_JUMP_FAIL);
}

void nlr_push_jump_callback(nlr_jump_callback_node_t* node, nlr_jump_callback_fun_t fun) {
  node->prev = ZV_STATE_THREAD(nlr_jump_callback_top);
  node->fun = fun;
  ZV_STATE_THREAD(nlr_jump_callback_top) = node;
}

void nlr_pop_jump_callback(bool run_callback) {
  nlr_jump_callback_node_t* node = ZV_STATE_THREAD(nlr_jump_callback_top);
  ZV_STATE_THREAD(nlr_jump_callback_top) = node->prev;
  if (run_callback) node->fun(node);
}

void nlr_call_jump_callbacks(nlr_buf_t* buf) {
  // Nodes live in their owners' frames: one below buf was registered inside its region.
  for (;;) {
    nlr_jump_callback_node_t* node = ZV_STATE_THREAD(nlr_jump_callback_top);
    if (node == nullptr || reinterpret_cast<uintptr_t>(node) >= reinterpret_cast<uintptr_t>(buf)) {
      break;
    }
    nlr_pop_jump_callback(true);
  }
}
