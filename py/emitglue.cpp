// The raw-code record.
#include "py/emitglue.h"

#include "py/malloc.h"
#include "py/scope.h"

zv_raw_code_t *zv_emit_glue_new_raw_code() {
    zv_raw_code_t *rc = m_new_obj<zv_raw_code_t>();
    rc->proto_fun_indicator = 0;
    rc->kind = ZV_CODE_RESERVED;
    return rc;
}

void zv_emit_glue_assign_bytecode(zv_raw_code_t *rc, const byte *code, size_t len, zv_raw_code_t **children,
    size_t n_children, uint16_t scope_flags) {
    rc->kind = ZV_CODE_BYTECODE;
    rc->is_generator = (scope_flags & ZV_SCOPE_FLAG_GENERATOR) != 0;
    // The comparison yields 0 or 1; the async flag 0x10 stored directly in a one-bit field would
    // be cut to 0.
    rc->is_async = (scope_flags & ZV_SCOPE_FLAG_ASYNC) != 0;
    // Only the pointers are kept, so the bytecode and the children array must outlive the record's
    // use of them.
    rc->fun_data = code;
    rc->fun_data_len = len;
    rc->children = children;
    rc->n_children = uint16_t(n_children);
}
