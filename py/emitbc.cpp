// The bytecode emitter and its passes.
//
// Pass 1 writes nothing. Pass 2 counts with every jump at 3 bytes and measures the
// stack. Pass 3 counts with jump sizes chosen from the labels of the previous pass and
// allocates the function data. Pass 4 writes, and is repeated by the compiler until
// the sizes no longer change. Labels only move down from pass to pass, and a jump that
// was short stays short, so sizes only shrink and the repetition ends.
#include <cstring>

#include "py/emit.h"
#include "py/emitglue.h"
#include "py/malloc.h"
#include "py/messages.h"
#include "py/runtime_raise.h"

// The optimisation level (0..3) is the compiler's; this default stands in for
// programs built without it.
[[gnu::weak]] uint8_t zv_compile_opt_level = 0;

namespace {

// Marks a label that no code has placed yet. Being the largest size_t, it also passes the "labels
// only move down" test, since no offset can exceed it.
constexpr size_t kLabelUnset = ~size_t(0);

[[noreturn]] void internal_error() {
    // A compiler fault, never bad input: fail the compilation rather than emit wrong code.
    zv_raise_msg(&zv_type_RuntimeError, ZV_ERROR_TEXT("compiler internal error"));
}

[[noreturn]] void limit_error(zv_rom_error_text_t msg) { zv_raise_msg(&zv_type_SyntaxError, msg); }

// --- code info (prelude) ---------------------------------------------------------------------

byte *code_info_room(emit_t *emit, size_t n) {
    // The counting passes, and an emit pass that has run past its block, write here, so callers
    // can fill in their bytes without asking which pass is running. The n bytes must therefore fit
    // in scratch.
    byte *p = emit->scratch;
    // Writes stay inside the block sized by the previous pass; a pass whose code info
    // grows is rejected at its end.
    if (emit->pass == ZV_PASS_EMIT && emit->code_info_offset + n <= emit->code_info_size) {
        p = emit->code_base + emit->code_info_offset;
    }
    // The offset advances even when the bytes went to scratch. That is how the end of the pass
    // learns the real size and sees that it differs from the expected one.
    emit->code_info_offset += n;
    return p;
}

void code_info_bytes(emit_t *emit, const byte *data, size_t n) {
    byte *p = code_info_room(emit, n);
    std::memcpy(p, data, n);
}

void code_info_uint(emit_t *emit, zv_uint_t v) {
    byte buf[ZV_ENCODE_UINT_MAX_BYTES];
    size_t n = zv_encode_uint_bytes(v, buf);
    code_info_bytes(emit, buf, n);
}

// Besides writing the index, this enters the name in the module table, and does so in the counting
// passes too. Later passes find the same index again, so its encoded length does not change.
void code_info_qstr(emit_t *emit, qstr q) { code_info_uint(emit, zv_emit_common_use_qstr(emit->emit_common, q)); }

// --- bytecode -----------------------------------------------------------------------------------

byte *bytecode_room(emit_t *emit, size_t n) {
    if (emit->suppress) {
        return emit->scratch;  // dead code: neither written nor counted
    }
    byte *p = emit->scratch;
    if (emit->pass == ZV_PASS_EMIT && emit->bytecode_offset + n <= emit->bytecode_size) {
        // Bytecode lies directly behind the code info in one block. The border comes from the
        // previous pass, so if the code info changes size in this pass the bytes land in the wrong
        // place and the pass has to be repeated.
        p = emit->code_base + emit->code_info_size + emit->bytecode_offset;
    }
    emit->bytecode_offset += n;
    return p;
}

void bytecode_raw_byte(emit_t *emit, byte b) { *bytecode_room(emit, 1) = b; }

void adjust(emit_t *emit, int delta) { zv_emit_bc_adjust_stack_size(emit, delta); }

void bytecode_byte(emit_t *emit, int stack_adj, byte b) {
    // The stack effect is applied even while suppress is set. Dead code thus keeps its pushes and
    // pops balanced, and the depth is right again when a label makes code live.
    adjust(emit, stack_adj);
    bytecode_raw_byte(emit, b);
}

void bytecode_byte_uint(emit_t *emit, int stack_adj, byte op, zv_uint_t v) {
    adjust(emit, stack_adj);
    byte buf[1 + ZV_ENCODE_UINT_MAX_BYTES];
    buf[0] = op;
    // The operand is encoded into a local buffer first, because its length must be known before
    // room is requested: bytecode_room both advances the offset and checks the bound by n.
    size_t n = 1 + zv_encode_uint_bytes(v, buf + 1);
    std::memcpy(bytecode_room(emit, n), buf, n);
}

void bytecode_byte_sint(emit_t *emit, int stack_adj, byte op, zv_int_t v) {
    adjust(emit, stack_adj);
    byte buf[1 + ZV_ENCODE_SINT_MAX_BYTES + 1];
    buf[0] = op;
    size_t n = 1 + zv_encode_sint_bytes(v, buf + 1);
    std::memcpy(bytecode_room(emit, n), buf, n);
}

void bytecode_byte_qstr(emit_t *emit, int stack_adj, byte op, qstr q) {
    // The scope pass must not touch the name table, so it leaves before the lookup. In later
    // passes a name used in dead code still gets its table entry, although no bytecode is written
    // for it.
    if (emit->pass < ZV_PASS_STACK_SIZE) {
        adjust(emit, stack_adj);
        return;
    }
    bytecode_byte_uint(emit, stack_adj, op, zv_emit_common_use_qstr(emit->emit_common, q));
}

// Depends on the opcodes from UNWIND_JUMP to POP_JUMP_IF_FALSE being numbered consecutively. Jumps
// in this range may go backwards; the others can reach later labels only, which doubles their
// forward range.
bool is_signed_jump(byte op) { return op >= ZV_BC_UNWIND_JUMP && op <= ZV_BC_POP_JUMP_IF_FALSE; }

// A jump to label: 1 or 2 offset bytes, relative to the end of the operand.
void bytecode_byte_label(emit_t *emit, int stack_adj, byte op, size_t label) {
    adjust(emit, stack_adj);
    // Jumps in dead code are not numbered. Each pass must therefore see the same code as dead, or
    // the entries of jump_was_short would belong to different jumps.
    if (emit->pass == ZV_PASS_SCOPE || emit->suppress) {
        return;
    }
    if (label >= emit->max_num_labels) {
        internal_error();
    }
    // Forward labels have no offset yet in this pass, so the long form is assumed and the jump is
    // merely counted. This makes the offsets of the pass an upper bound for the later ones.
    if (emit->pass == ZV_PASS_STACK_SIZE) {
        emit->n_jumps += 1;
        bytecode_room(emit, 3);
        return;
    }
    size_t j = emit->cur_jump++;
    if (j >= emit->n_jumps) {
        internal_error();  // the passes saw different code
    }
    size_t target = emit->label_offsets[label];
    if (target == kLabelUnset) {
        internal_error();
    }
    bool sig = is_signed_jump(op);
    // Forward targets come from the previous pass, backward ones from this one.
    zv_int_t off = zv_int_t(target) - zv_int_t(emit->bytecode_offset) - 2;
    // off is measured from the end of the two-byte form. Example for a forward-only jump at 100,
    // long until now, with its label at 230: off is 128 and fit_off 127, so it turns short. The
    // byte written now is wrong, but in the next pass the label is at 229 or lower and the offset
    // fits exactly.
    zv_int_t fit_off = off;
    if (target > emit->bytecode_offset && !emit->jump_was_short[j]) {
        // A forward target of the previous pass includes this jump's own long form;
        // the short form moves it down by that byte, so it fits from one byte further.
        // (The pass that writes such a change is never the last one.)
        fit_off -= 1;
    }
    bool fits = sig ? (fit_off >= -64 && fit_off <= 63) : (fit_off >= 0 && fit_off <= 127);
    bool short_form = fits;
    // A forward estimate can only be too large: this jump's own position has already moved down by
    // what shrank before it, while the label still has its offset from the previous pass.
    if (!fits && emit->jump_was_short[j]) {
        // Its real distance has not grown; only the estimate did. Keep it short so no
        // size grows; the pass cannot be the last one.
        short_form = true;
        emit->short_jump_misfit = true;
    }
    if (!sig && off < 0) {
        internal_error();  // forward-only jump to an earlier label
    }
    emit->jump_was_short[j] = short_form;
    byte *p;
    if (short_form) {
        p = bytecode_room(emit, 2);
        p[0] = op;
        // The short operand keeps its top bit clear, which tells it from the long form. Signed
        // offsets are stored with 64 added, so -64 becomes 0 and 63 becomes 127.
        p[1] = byte((sig ? off + 64 : off) & 0x7f);
    } else {
        // The long form holds 15 bits: the low seven beside the marker bit, then eight more. A
        // signed jump at 200 back to 20 has off -182 and v -183, which becomes 16201 after the
        // bias of 0x4000. The bytes are then 0xC9 and 0x7E.
        zv_int_t v = off - 1;  // the instruction is one byte longer
        if (sig) {
            v += 0x4000;
        }
        if (v < 0 || v > 0x7fff) {
            // Recorded instead of raised, because the distance may still be an estimate that a
            // later pass shrinks. The flag is cleared at the start of each pass and tested once
            // the sizes are stable.
            emit->overflow = true;
            v = 0;
        }
        p = bytecode_room(emit, 3);
        p[0] = op;
        p[1] = byte(0x80 | (v & 0x7f));
        p[2] = byte((v >> 7) & 0xff);
    }
}

size_t next_child(emit_t *emit, scope_t *scope) {
    zv_emit_common_t *ec = emit->emit_common;
    // The index is taken even in dead code and in the counting passes, so a child has the same
    // index in each pass as long as the compiler makes its calls in the same order. The pointer
    // itself is stored in the emit pass, when the child's raw code must already be set.
    size_t idx = ec->ct_cur_child++;
    if (emit->pass == ZV_PASS_EMIT) {
        if (idx >= ec->ct_num_children) {
            internal_error();
        }
        ec->children[idx] = scope->raw_code;
    }
    return idx;
}

void check_arg_counts(size_t n_positional, size_t n_keyword) {
    // Both counts share one operand, positional in the low byte and keyword from bit 8 up. A
    // positional count of 256 would read as one keyword argument.
    if (n_positional > 0xff || n_keyword > 0xff) {
        limit_error(ZV_ERROR_TEXT("too many arguments"));
    }
}

}  // namespace

// --- shared state ------------------------------------------------------------------------------

void zv_emit_common_init(zv_emit_common_t *ec, qstr source_file) {
    std::memset(ec, 0, sizeof(*ec));
    zv_map_init(&ec->qstr_map, 0);
    // Has to come before any other name is used: an index is the map's fill count minus one, so
    // the first name entered gets 1 - 1 = 0.
    zv_emit_common_use_qstr(ec, source_file);
}

void zv_emit_common_deinit(zv_emit_common_t *ec) {
    // The child table is not released here, because a finished emit pass hands it over with the
    // bytecode and clears the pointer.
    zv_map_deinit(&ec->qstr_map);
    m_free(ec->const_obj_list.items);
    ec->const_obj_list = {};
    m_free(ec->const_index);
    ec->const_index = nullptr;
    ec->const_index_alloc = 0;
}

uint16_t zv_emit_common_use_qstr(zv_emit_common_t *ec, qstr qst) {
    // Keyed by the qstr's number: qstr objects hash by their one-byte text hash, which
    // would crowd a module's thousands of names into 256 probe chains.
    zv_map_elem_t *elem =
        zv_map_lookup(&ec->qstr_map, zv_obj_new_small_int(zv_int_t(qst)), ZV_MAP_LOOKUP_ADD_IF_NOT_FOUND);
    // A null value means the lookup has just added the key. The map's count already includes it,
    // so the third distinct name finds used == 3 and gets index 2. Known names keep the index they
    // have.
    if (elem->value == ZV_OBJ_NULL) {
        size_t idx = ec->qstr_map.used - 1;
        if (idx >= 0xffff) {  // the table's length is a uint16 too
            limit_error(ZV_ERROR_TEXT("too many names"));
        }
        elem->value = zv_obj_new_small_int(zv_int_t(idx));
    }
    return uint16_t(zv_obj_small_int_value(elem->value));
}

size_t zv_emit_common_num_qstrs(const zv_emit_common_t *ec) { return ec->qstr_map.used; }

void zv_emit_common_fill_qstr_table(const zv_emit_common_t *ec, uint16_t *table) {
    // Walks the map in slot order but places each name by its stored index, so the result is in
    // order of first use. The table must have room for zv_emit_common_num_qstrs entries; the
    // indices run from 0 without gaps, so each one is filled.
    for (size_t i = 0; i < ec->qstr_map.alloc; ++i) {
        if (zv_map_slot_is_filled(&ec->qstr_map, i)) {
            const zv_map_elem_t &e = ec->qstr_map.table[i];
            table[zv_obj_small_int_value(e.value)] = qstr_to_u16(qstr(zv_obj_small_int_value(e.key)));
        }
    }
}

bool zv_emit_const_obj_strictly_equal(zv_obj_t a, zv_obj_t b) {
    if (a == b) {
        return true;
    }
    // Floats live in the word: equal bits are the same word, so 0.0 and -0.0 (and two
    // NaNs that compare unequal) are decided above.
    if (zv_obj_is_float(a) || zv_obj_is_float(b)) {
        return false;
    }
    // Python equality crosses types, as in 1 == True. Comparing the types first keeps such
    // constants from sharing one entry, which would change the type a program sees.
    if (zv_obj_get_type(a) != zv_obj_get_type(b)) {
        return false;
    }
    if (zv_obj_is_exact_type(a, &zv_type_tuple)) {
        auto *ta = zv_obj_to_ptr<zv_obj_tuple_t>(a);
        auto *tb = zv_obj_to_ptr<zv_obj_tuple_t>(b);
        if (ta->len != tb->len) {
            return false;
        }
        // The elements are compared by this same strict rule, not by tuple equality. Otherwise
        // (0.0,) and (-0.0,) would be merged.
        for (size_t i = 0; i < ta->len; ++i) {
            if (!zv_emit_const_obj_strictly_equal(ta->items[i], tb->items[i])) {
                return false;
            }
        }
        return true;
    }
    // Reached by two distinct objects of the same type that are neither floats nor tuples, where
    // equal value is enough to share an entry.
    return zv_obj_equal(a, b);
}

namespace {

// A hash on which strictly equal constants agree. False for objects it does not know
// (they are compared against the whole list).
bool strict_hash(zv_obj_t o, size_t *h) {
    // Strings hash by their text and not by their word, so an interned string and a separate
    // string object with the same text start at the same place in the index.
    if (zv_obj_is_qstr(o) || zv_obj_is_exact_type(o, &zv_type_str) || zv_obj_is_exact_type(o, &zv_type_bytes)) {
        size_t len;
        const byte *data = zv_obj_str_get_data(o, &len);
        *h = qstr_compute_hash(data, len) * 31 + (zv_obj_is_exact_type(o, &zv_type_bytes) ? 1 : 0);
        return true;
    }
    if (!zv_obj_is_obj(o)) {
        // Small ints, floats and immediates: the word is the value.
        *h = zv_obj_word(o) * 2654435761u;
        return true;
    }
    if (zv_obj_is_exact_type(o, &zv_type_tuple)) {
        auto *t = zv_obj_to_ptr<zv_obj_tuple_t>(o);
        size_t acc = 0x345678 + t->len;
        for (size_t i = 0; i < t->len; ++i) {
            size_t e;
            // One element that cannot be hashed makes the whole tuple unhashable, nested tuples
            // included. *h is then left unset and must not be used.
            if (!strict_hash(t->items[i], &e)) {
                return false;
            }
            acc = acc * 1000003u ^ e;
        }
        *h = acc;
        return true;
    }
    return false;
}

void const_index_insert(zv_emit_common_t *ec, size_t h, size_t idx) {
    // The mask works because the index length is a power of two. The probe loop has no other exit
    // than an empty slot, so the caller must make sure that one exists.
    size_t mask = ec->const_index_alloc - 1;
    for (size_t p = h & mask;; p = (p + 1) & mask) {
        if (ec->const_index[p] == 0) {
            ec->const_index[p] = idx + 1;
            return;
        }
    }
}

void const_index_grow(zv_emit_common_t *ec) {
    // Starting at 16 and doubling keeps the length a power of two, as the probing mask requires.
    size_t n = ec->const_index_alloc ? ec->const_index_alloc * 2 : 16;
    m_free(ec->const_index);
    ec->const_index = static_cast<size_t *>(m_malloc_without_collect(n * sizeof(size_t)));
    ec->const_index_alloc = n;
    for (size_t i = 0; i < n; ++i) {
        ec->const_index[i] = 0;
    }
    const zv_emit_const_list_t &l = ec->const_obj_list;
    // Slots hold list positions and no hashes, so the index is rebuilt from the list with the
    // hashes computed again. Constants that cannot be hashed are passed over and remain reachable
    // by the linear scan alone.
    for (size_t i = 0; i < l.len; ++i) {
        size_t h;
        if (strict_hash(l.items[i], &h)) {
            const_index_insert(ec, h, i);
        }
    }
}

}  // namespace

size_t zv_emit_common_use_const_obj(zv_emit_common_t *ec, zv_obj_t obj) {
    zv_emit_const_list_t &l = ec->const_obj_list;
    size_t h;
    bool hashed = strict_hash(obj, &h);
    // An empty index means that no hashable constant has been stored yet. Nothing needs to be
    // searched then, because a strictly equal constant would have been hashable as well.
    if (hashed && ec->const_index_alloc != 0) {
        size_t mask = ec->const_index_alloc - 1;
        for (size_t p = h & mask; ec->const_index[p] != 0; p = (p + 1) & mask) {
            size_t i = ec->const_index[p] - 1;
            if (zv_emit_const_obj_strictly_equal(l.items[i], obj)) {
                return i;
            }
        }
    } else if (!hashed) {
        for (size_t i = 0; i < l.len; ++i) {
            if (zv_emit_const_obj_strictly_equal(l.items[i], obj)) {
                return i;
            }
        }
    }
    // The list grows to 4, 8, 16 and so on. Growing may move the items, but callers hold indices
    // and not pointers, so nothing they keep goes stale.
    if (l.len == l.alloc) {
        size_t n = l.alloc ? l.alloc * 2 : 4;
        l.items = static_cast<zv_obj_t *>(m_realloc(l.items, n * sizeof(zv_obj_t)));
        l.alloc = n;
    }
    l.items[l.len] = obj;
    size_t idx = l.len++;
    if (hashed) {
        // Keeps the index at most half full, so probing finds an empty slot. If all constants are
        // hashable, the first one creates 16 slots and the ninth, with 2 * 9 > 16, raises that to
        // 32.
        if (2 * l.len > ec->const_index_alloc) {
            const_index_grow(ec);  // re-inserts everything, this one included
        } else {
            const_index_insert(ec, h, idx);
        }
    }
    return idx;
}

// --- lifecycle -----------------------------------------------------------------------------------

emit_t *zv_emit_bc_new(zv_emit_common_t *emit_common) {
    emit_t *emit = m_new_obj<emit_t>();
    emit->emit_common = emit_common;
    return emit;
}

void zv_emit_bc_set_max_num_labels(emit_t *emit, size_t max_num_labels) {
    // Label numbers share a word with the for-loop flag.
    if (max_num_labels > ZV_BC_LABEL_FOR_LOOP_FLAG) {
        limit_error(ZV_ERROR_TEXT("too many labels in one block"));
    }
    // The old offsets are dropped and the new ones are not set here. The stack-size pass fills
    // them with the unset mark, so it has to run before label offsets are read.
    m_free(emit->label_offsets);
    emit->label_offsets = static_cast<size_t *>(m_malloc_without_collect((max_num_labels ? max_num_labels : 1) * sizeof(size_t)));
    emit->max_num_labels = max_num_labels;
}

void zv_emit_bc_free(emit_t *emit) {
    // The shared emit_common is borrowed and stays alive; it has its own deinit function.
    m_free(emit->label_offsets);
    m_free(emit->jump_was_short);
    m_free(emit);
}

// --- passes --------------------------------------------------------------------------------------

void zv_emit_bc_start_pass(emit_t *emit, pass_kind_t pass, scope_t *scope) {
    zv_emit_common_t *ec = emit->emit_common;
    emit->pass = pass;
    emit->scope = scope;
    emit->stack_size = 0;
    emit->suppress = false;
    emit->overflow = false;
    emit->short_jump_misfit = false;
    emit->last_source_line = 1;
    emit->last_source_line_offset = 0;
    emit->code_info_offset = 0;
    emit->bytecode_offset = 0;
    emit->cur_jump = 0;
    ec->pass = pass;
    ec->ct_cur_child = 0;
    // The scope pass has no prelude. Leaving here also keeps it from entering names in the module
    // table and from needing a label table.
    if (pass == ZV_PASS_SCOPE) {
        return;
    }
    if (pass == ZV_PASS_STACK_SIZE) {
        // Done in this pass alone. Later passes need the offsets left by the one before, and an
        // unset mark that survives exposes a jump to a label that was never placed.
        for (size_t i = 0; i < emit->max_num_labels; ++i) {
            emit->label_offsets[i] = kLabelUnset;
        }
        emit->n_jumps = 0;
        emit->code_base = nullptr;
        emit->code_alloc = 0;
        ec->children = nullptr;
    } else if (pass == ZV_PASS_CODE_SIZE) {
        // Pass 2 counted everything as long: nothing starts out short.
        m_free(emit->jump_was_short);
        emit->jump_was_short = static_cast<uint8_t *>(m_malloc_without_collect(emit->n_jumps ? emit->n_jumps : 1));
        ec->children = ec->ct_num_children
            ? static_cast<zv_raw_code_t **>(m_malloc(ec->ct_num_children * sizeof(zv_raw_code_t *)))
            : nullptr;
    }

    // The frame needs a slot for each local plus the deepest stack. The stack-size pass is still
    // measuring that depth, so the signature counted there may come out shorter than the final
    // one; from the code-size pass on the depth is known.
    zv_bc_signature_t sig;
    sig.n_state = size_t(scope->num_locals) + scope->stack_size;
    if (sig.n_state == 0) {
        sig.n_state = 1;
    }
    sig.n_exc_stack = scope->exc_stack_size;
    // The prelude carries just the low five flag bits. The full set goes to the raw code
    // separately at the end of the emit pass.
    sig.scope_flags = scope->scope_flags & 0x1f;
    sig.n_pos_args = scope->num_pos_args;
    sig.n_kwonly_args = scope->num_kwonly_args;
    sig.n_def_pos_args = scope->num_def_pos_args;
    byte buf[ZV_BC_SIGNATURE_MAX_BYTES];
    code_info_bytes(emit, buf, zv_bc_encode_signature(&sig, buf));

    // These sizes stand in front of the data they describe, so they have to come from the previous
    // pass. The stack-size pass has no measurement yet and leaves the field out, so its code-info
    // total is not final.
    if (pass >= ZV_PASS_CODE_SIZE) {
        code_info_bytes(emit, buf, zv_bc_encode_size(emit->n_info, emit->n_cell, buf));
    }

    emit->source_info_start = emit->code_info_offset;
    code_info_qstr(emit, scope->simple_name);
    size_t n_args = size_t(scope->num_pos_args) + scope->num_kwonly_args;
    for (size_t i = 0; i < n_args; ++i) {
        // Parameters are matched by local slot, because id_info need not be in argument order. A
        // slot without a named parameter keeps this placeholder, so the list still has n_args
        // entries.
        qstr q = ZV_QSTR__star_;
        for (size_t j = 0; j < scope->id_info_len; ++j) {
            const id_info_t &id = scope->id_info[j];
            if ((id.flags & ID_FLAG_IS_PARAM) && id.local_num == i) {
                q = id.qst;
                break;
            }
        }
        code_info_qstr(emit, q);
    }
}

bool zv_emit_bc_end_pass(emit_t *emit) {
    if (emit->pass == ZV_PASS_SCOPE) {
        return true;
    }
    // Each push of the function body must have been matched by a pop. A wrong stack delta anywhere
    // in the emitter or the compiler shows up here.
    if (emit->stack_size != 0) {
        internal_error();
    }
    scope_t *scope = emit->scope;
    zv_emit_common_t *ec = emit->emit_common;
    // Taken before the cell bytes are appended, so it covers the names and line entries but
    // neither the signature in front nor the cells behind.
    size_t n_info = emit->code_info_offset - emit->source_info_start;
    size_t n_cell = 0;
    for (size_t j = 0; j < scope->id_info_len; ++j) {
        const id_info_t &id = scope->id_info[j];
        if (id.kind == ID_INFO_KIND_CELL) {
            // Each cell is listed by its slot number in a single byte, so a captured variable has
            // to sit in one of the slots 0 to 255.
            if (id.local_num > 0xff) {
                limit_error(ZV_ERROR_TEXT("too many local variables"));
            }
            byte b = byte(id.local_num);
            code_info_bytes(emit, &b, 1);
            ++n_cell;
        }
    }
    size_t code_info_size = emit->code_info_offset;
    size_t bytecode_size = emit->bytecode_offset;

    if (emit->pass == ZV_PASS_STACK_SIZE) {
        ec->ct_num_children = ec->ct_cur_child;
    } else if (emit->pass == ZV_PASS_CODE_SIZE) {
        if (ec->ct_cur_child != ec->ct_num_children || emit->cur_jump != emit->n_jumps) {
            internal_error();
        }
        // The largest size the emit passes may need. They write into this one block again on each
        // repetition, without allocating anew.
        emit->code_alloc = code_info_size + bytecode_size;
        emit->code_base = static_cast<byte *>(m_malloc_without_collect(emit->code_alloc ? emit->code_alloc : 1));
    } else {
        if (ec->ct_cur_child != ec->ct_num_children || emit->cur_jump != emit->n_jumps) {
            internal_error();
        }
        // All four must match, not just the total. The two sizes fix where bytecode and labels
        // lie, and the two counts are themselves written in the prelude; a change in any of them
        // means the bytes just written describe another layout.
        bool stable = code_info_size == emit->code_info_size && bytecode_size == emit->bytecode_size &&
                      n_info == emit->n_info && n_cell == emit->n_cell;
        if (!stable) {
            if (code_info_size + bytecode_size > emit->code_alloc) {
                internal_error();  // sizes only shrink
            }
            // The measured sizes become the layout of the next attempt, which overwrites the same
            // block from its start.
            emit->n_info = n_info;
            emit->n_cell = n_cell;
            emit->code_info_size = code_info_size;
            emit->bytecode_size = bytecode_size;
            return false;
        }
        if (emit->short_jump_misfit) {
            internal_error();  // stable sizes mean exact labels: every short jump fits
        }
        if (emit->overflow) {
            zv_raise_msg(&zv_type_RuntimeError, ZV_ERROR_TEXT("bytecode overflow"));
        }
        size_t len = code_info_size + bytecode_size;
        byte *code = emit->code_base;
        if (len < emit->code_alloc) {
            // Gives back the tail left over from the code-size estimate. A null result is no
            // failure: the larger block is still valid and is used as it is.
            byte *shrunk = static_cast<byte *>(m_realloc_maybe(code, len ? len : 1, false));
            if (shrunk != nullptr) {
                code = shrunk;
            }
        }
        zv_emit_glue_assign_bytecode(scope->raw_code, code, len, ec->children, ec->ct_num_children,
            scope->scope_flags);
        // The block and the child table now belong to the raw code. Clearing the pointers keeps
        // the next scope from writing into finished code.
        emit->code_base = nullptr;
        emit->code_alloc = 0;
        ec->children = nullptr;
        ec->ct_num_children = 0;
        m_free(emit->jump_was_short);
        emit->jump_was_short = nullptr;
        return true;
    }
    // The two counting passes end here and leave their sizes for the next pass, which uses them
    // for the prelude and, when emitting, for the bounds of its writes.
    emit->n_info = n_info;
    emit->n_cell = n_cell;
    emit->code_info_size = code_info_size;
    emit->bytecode_size = bytecode_size;
    return true;
}

void zv_emit_bc_adjust_stack_size(emit_t *emit, int delta) {
    if (emit->pass == ZV_PASS_SCOPE) {
        return;
    }
    emit->stack_size += delta;
    if (emit->stack_size < 0) {
        internal_error();
    }
    // scope->stack_size keeps the highest depth reached. Two loads and a binary operator go
    // through depths 1, 2 and 1, so it becomes 2. It is a 16-bit field, hence the limit.
    if (emit->stack_size > emit->scope->stack_size) {
        if (emit->stack_size > 0xffff) {
            limit_error(ZV_ERROR_TEXT("expression too complex"));
        }
        emit->scope->stack_size = uint16_t(emit->stack_size);
    }
}

void zv_emit_bc_set_source_line(emit_t *emit, size_t line) {
    // A line equal to or before the last one adds no entry, so its code counts as belonging to the
    // line recorded last. Entries can only move forward.
    if (emit->pass == ZV_PASS_SCOPE || zv_compile_opt_level >= 3 || line <= emit->last_source_line) {
        return;
    }
    size_t bytes = emit->bytecode_offset - emit->last_source_line_offset;
    size_t lines = line - emit->last_source_line;
    // One entry holds a limited step; the encoder lowers both counters by what it took, and a long
    // distance is spread over several entries.
    while (bytes > 0 || lines > 0) {
        byte buf[2];
        size_t n = zv_bc_encode_line_step(&bytes, &lines, buf);
        code_info_bytes(emit, buf, n);
    }
    emit->last_source_line_offset = emit->bytecode_offset;
    emit->last_source_line = line;
}

void zv_emit_bc_label_assign(emit_t *emit, size_t label) {
    if (emit->pass == ZV_PASS_SCOPE) {
        return;
    }
    if (label >= emit->max_num_labels) {
        internal_error();
    }
    // A jump may arrive here, so code counts as live again even after a return or raise. This must
    // happen before the next instruction is emitted, or that would be dropped.
    emit->suppress = false;
    if (emit->pass > ZV_PASS_STACK_SIZE && emit->bytecode_offset > emit->label_offsets[label]) {
        internal_error();  // labels only move down
    }
    emit->label_offsets[label] = emit->bytecode_offset;
}

// --- loads and stores ------------------------------------------------------------------------------

void zv_emit_bc_load_const_tok(emit_t *emit, zv_token_kind_t tok) {
    switch (tok) {
        case ZV_TOKEN_KW_FALSE: bytecode_byte(emit, 1, ZV_BC_LOAD_CONST_FALSE); break;
        case ZV_TOKEN_KW_NONE: bytecode_byte(emit, 1, ZV_BC_LOAD_CONST_NONE); break;
        case ZV_TOKEN_KW_TRUE: bytecode_byte(emit, 1, ZV_BC_LOAD_CONST_TRUE); break;
        // Goes through the constant table, unlike the other three, which are a single opcode
        // without operand.
        case ZV_TOKEN_ELLIPSIS: zv_emit_bc_load_const_obj(emit, zv_const_ellipsis); break;
        default: internal_error();
    }
}

void zv_emit_bc_load_const_small_int(emit_t *emit, zv_int_t v) {
    if (v >= ZV_BC_SMALL_INT_MULTI_MIN && v <= ZV_BC_SMALL_INT_MULTI_MAX) {
        // The value is part of the opcode, so small numbers take one byte: within the range, 1 is
        // written as 0x81.
        bytecode_byte(emit, 1, byte(0x80 + v));
    } else {
        // An integer outside the small-int range has to arrive as an object through
        // zv_emit_bc_load_const_obj.
        if (!zv_small_int_fits(v)) {
            internal_error();
        }
        bytecode_byte_sint(emit, 1, ZV_BC_LOAD_CONST_SMALL_INT, v);
    }
}

void zv_emit_bc_load_const_str(emit_t *emit, qstr qst) { bytecode_byte_qstr(emit, 1, ZV_BC_LOAD_CONST_STRING, qst); }

void zv_emit_bc_load_const_obj(emit_t *emit, zv_obj_t obj) {
    // The scope pass must not collect constants. From the next pass on, a constant in dead code
    // still enters the list, although its load is dropped.
    if (emit->pass < ZV_PASS_STACK_SIZE) {
        return;
    }
    bytecode_byte_uint(emit, 1, ZV_BC_LOAD_CONST_OBJ, zv_emit_common_use_const_obj(emit->emit_common, obj));
}

void zv_emit_bc_load_null(emit_t *emit) { bytecode_byte(emit, 1, ZV_BC_LOAD_NULL); }

void zv_emit_bc_load_local(emit_t *emit, qstr, size_t local_num, int kind) {
    if (kind == 0) {
        // The first locals have the slot number folded into the opcode and take one byte; later
        // ones need an operand.
        if (local_num < ZV_BC_FAST_MULTI_NUM) {
            bytecode_byte(emit, 1, byte(ZV_BC_LOAD_FAST_MULTI + local_num));
        } else {
            bytecode_byte_uint(emit, 1, ZV_BC_LOAD_FAST_N, local_num);
        }
    } else {
        bytecode_byte_uint(emit, 1, ZV_BC_LOAD_DEREF, local_num);
    }
}

void zv_emit_bc_store_local(emit_t *emit, qstr, size_t local_num, int kind) {
    if (kind == 0) {
        if (local_num < ZV_BC_FAST_MULTI_NUM) {
            bytecode_byte(emit, -1, byte(ZV_BC_STORE_FAST_MULTI + local_num));
        } else {
            bytecode_byte_uint(emit, -1, ZV_BC_STORE_FAST_N, local_num);
        }
    } else {
        bytecode_byte_uint(emit, -1, ZV_BC_STORE_DEREF, local_num);
    }
}

void zv_emit_bc_delete_local(emit_t *emit, qstr, size_t local_num, int kind) {
    bytecode_byte_uint(emit, 0, kind == 0 ? ZV_BC_DELETE_FAST : ZV_BC_DELETE_DEREF, local_num);
}

void zv_emit_bc_load_global(emit_t *emit, qstr qst, int kind) {
    bytecode_byte_qstr(emit, 1, kind == 0 ? ZV_BC_LOAD_NAME : ZV_BC_LOAD_GLOBAL, qst);
}

void zv_emit_bc_store_global(emit_t *emit, qstr qst, int kind) {
    bytecode_byte_qstr(emit, -1, kind == 0 ? ZV_BC_STORE_NAME : ZV_BC_STORE_GLOBAL, qst);
}

void zv_emit_bc_delete_global(emit_t *emit, qstr qst, int kind) {
    bytecode_byte_qstr(emit, 0, kind == 0 ? ZV_BC_DELETE_NAME : ZV_BC_DELETE_GLOBAL, qst);
}

void zv_emit_bc_load_method(emit_t *emit, qstr qst, bool is_super) {
    // The plain form turns one object into two slots, which a method call later removes along with
    // the arguments. The super form uses up more inputs, so the depth falls by one.
    bytecode_byte_qstr(emit, is_super ? -1 : 1, is_super ? ZV_BC_LOAD_SUPER_METHOD : ZV_BC_LOAD_METHOD, qst);
}

void zv_emit_bc_load_build_class(emit_t *emit) { bytecode_byte(emit, 1, ZV_BC_LOAD_BUILD_CLASS); }

void zv_emit_bc_attr(emit_t *emit, qstr qst, int kind) {
    if (kind == ZV_EMIT_ATTR_LOAD) {
        bytecode_byte_qstr(emit, 0, ZV_BC_LOAD_ATTR, qst);
        return;
    }
    // Deleting is storing null. The stack goes from [obj] to [obj, null], then [null, obj], the
    // order STORE_ATTR expects with the value below; net effect -1.
    if (kind == ZV_EMIT_ATTR_DELETE) {
        zv_emit_bc_load_null(emit);
        zv_emit_bc_rot_two(emit);
    }
    bytecode_byte_qstr(emit, -2, ZV_BC_STORE_ATTR, qst);
}

void zv_emit_bc_subscr(emit_t *emit, int kind) {
    if (kind == ZV_EMIT_SUBSCR_LOAD) {
        bytecode_byte(emit, -1, ZV_BC_LOAD_SUBSCR);
        return;
    }
    // As for attributes, but with an index: [obj, index, null] is rotated to [null, obj, index]
    // before the store takes all three.
    if (kind == ZV_EMIT_SUBSCR_DELETE) {
        zv_emit_bc_load_null(emit);
        zv_emit_bc_rot_three(emit);
    }
    bytecode_byte(emit, -3, ZV_BC_STORE_SUBSCR);
}

void zv_emit_bc_import(emit_t *emit, qstr qst, int kind) {
    switch (kind) {
        case ZV_EMIT_IMPORT_NAME: bytecode_byte_qstr(emit, -1, ZV_BC_IMPORT_NAME, qst); break;
        case ZV_EMIT_IMPORT_FROM: bytecode_byte_qstr(emit, 1, ZV_BC_IMPORT_FROM, qst); break;
        default: bytecode_byte(emit, -1, ZV_BC_IMPORT_STAR); break;
    }
}

// --- stack -------------------------------------------------------------------------------------------

void zv_emit_bc_dup_top(emit_t *emit) { bytecode_byte(emit, 1, ZV_BC_DUP_TOP); }
void zv_emit_bc_dup_top_two(emit_t *emit) { bytecode_byte(emit, 2, ZV_BC_DUP_TOP_TWO); }
void zv_emit_bc_pop_top(emit_t *emit) { bytecode_byte(emit, -1, ZV_BC_POP_TOP); }
void zv_emit_bc_rot_two(emit_t *emit) { bytecode_byte(emit, 0, ZV_BC_ROT_TWO); }
void zv_emit_bc_rot_three(emit_t *emit) { bytecode_byte(emit, 0, ZV_BC_ROT_THREE); }

// --- control -----------------------------------------------------------------------------------------

void zv_emit_bc_jump(emit_t *emit, size_t label) {
    bytecode_byte_label(emit, 0, ZV_BC_JUMP, label);
    // Set after the jump has been emitted, or the jump itself would be dropped. What follows is
    // unreachable until a label is assigned.
    emit->suppress = true;
}

void zv_emit_bc_pop_jump_if(emit_t *emit, bool cond, size_t label) {
    bytecode_byte_label(emit, -1, cond ? ZV_BC_POP_JUMP_IF_TRUE : ZV_BC_POP_JUMP_IF_FALSE, label);
}

void zv_emit_bc_jump_if_or_pop(emit_t *emit, bool cond, size_t label) {
    // The -1 holds for the path that falls through. In `a or b` that path then pushes b, so both
    // paths reach the label with one value.
    bytecode_byte_label(emit, -1, cond ? ZV_BC_JUMP_IF_TRUE_OR_POP : ZV_BC_JUMP_IF_FALSE_OR_POP, label);
}

void zv_emit_bc_unwind_jump(emit_t *emit, size_t label, size_t except_depth) {
    bool from_for = (label & ZV_BC_LABEL_FOR_LOOP_FLAG) != 0;
    label &= ~size_t(ZV_BC_LABEL_FOR_LOOP_FLAG);
    if (except_depth == 0) {
        // The pops are raw bytes with no stack accounting, since a break leaves from the middle of
        // the loop while the depth goes on counting for the code after it.
        if (from_for) {
            // Drop the four iterator slots; the loop's exit path has counted them already.
            for (int i = 0; i < 4; ++i) {
                bytecode_raw_byte(emit, ZV_BC_POP_TOP);
            }
        }
        zv_emit_bc_jump(emit, label);
        return;
    }
    // The depth shares its byte with the flag that drops the iterator, which leaves seven bits for
    // it.
    if (except_depth >= 0x80) {
        limit_error(ZV_ERROR_TEXT("too many nested blocks"));
    }
    bytecode_byte_label(emit, 0, ZV_BC_UNWIND_JUMP, label);
    // Comes after the jump operand, so the offset is relative to the position of this byte and not
    // to the next instruction.
    bytecode_raw_byte(emit, byte(except_depth | (from_for ? ZV_BC_UNWIND_POP_ITER : 0)));
    emit->suppress = true;
}

void zv_emit_bc_setup_block(emit_t *emit, size_t label, int kind) {
    switch (kind) {
        case ZV_EMIT_SETUP_BLOCK_WITH: bytecode_byte_label(emit, 2, ZV_BC_SETUP_WITH, label); break;
        case ZV_EMIT_SETUP_BLOCK_EXCEPT: bytecode_byte_label(emit, 0, ZV_BC_SETUP_EXCEPT, label); break;
        default: bytecode_byte_label(emit, 0, ZV_BC_SETUP_FINALLY, label); break;
    }
}

void zv_emit_bc_with_cleanup(emit_t *emit, size_t label) {
    zv_emit_bc_load_const_tok(emit, ZV_TOKEN_KW_NONE);
    zv_emit_bc_label_assign(emit, label);
    bytecode_byte(emit, 2, ZV_BC_WITH_CLEANUP);  // the call to __exit__ needs room
    // Only the peak needed the extra two slots. From depth d the sequence passes d+1 and d+3 and
    // ends at d-1.
    adjust(emit, -4);
}

void zv_emit_bc_end_finally(emit_t *emit) { bytecode_byte(emit, -1, ZV_BC_END_FINALLY); }

void zv_emit_bc_get_iter(emit_t *emit, bool use_stack) {
    if (use_stack) {
        // The iterable's slot grows to four, 1 + 3, the same four that zv_emit_bc_for_iter_end
        // takes off the count. The other form replaces the iterable by its iterator in place.
        bytecode_byte(emit, 3, ZV_BC_GET_ITER_STACK);
    } else {
        bytecode_byte(emit, 0, ZV_BC_GET_ITER);
    }
}

void zv_emit_bc_for_iter(emit_t *emit, size_t label) { bytecode_byte_label(emit, 1, ZV_BC_FOR_ITER, label); }

void zv_emit_bc_for_iter_end(emit_t *emit) { adjust(emit, -4); }

void zv_emit_bc_pop_except_jump(emit_t *emit, size_t label, bool) {
    bytecode_byte_label(emit, 0, ZV_BC_POP_EXCEPT_JUMP, label);
    emit->suppress = true;
}

void zv_emit_bc_start_except_handler(emit_t *emit) {
    // The exception, and room for what an unwinding finally pushes.
    adjust(emit, 4);
}

// Takes back three of the four slots added at the start of the handler. The fourth must be removed
// by another instruction, or the depth check at the end of the pass fails.
void zv_emit_bc_end_except_handler(emit_t *emit) { adjust(emit, -3); }

// --- operations ----------------------------------------------------------------------------------------

void zv_emit_bc_unary_op(emit_t *emit, zv_unary_op_t op) {
    if (op >= ZV_BC_UNARY_OP_MULTI_NUM) {
        internal_error();
    }
    bytecode_byte(emit, 0, byte(unsigned(ZV_BC_UNARY_OP_MULTI) + unsigned(op)));
}

void zv_emit_bc_binary_op(emit_t *emit, zv_binary_op_t op) {
    bool invert = false;
    if (op == ZV_BINARY_OP_NOT_IN) {
        op = ZV_BINARY_OP_IN;
        invert = true;
    } else if (op == ZV_BINARY_OP_IS_NOT) {
        op = ZV_BINARY_OP_IS;
        invert = true;
    }
    // Tested after the rewrite above, so the two negated operators are judged by the plain
    // operator that is actually emitted.
    if (op >= ZV_BC_BINARY_OP_MULTI_NUM) {
        internal_error();
    }
    bytecode_byte(emit, -1, byte(unsigned(ZV_BC_BINARY_OP_MULTI) + unsigned(op)));
    if (invert) {
        bytecode_byte(emit, 0, byte(unsigned(ZV_BC_UNARY_OP_MULTI) + unsigned(ZV_UNARY_OP_NOT)));
    }
}

void zv_emit_bc_build(emit_t *emit, size_t n_args, int kind) {
    // n values become one object: three elements give -2, and an empty tuple or list gives +1. A
    // map differs, as it starts with nothing taken from the stack and each later STORE_MAP removes
    // a key and a value.
    int pop = 1 - int(n_args);
    switch (kind) {
        case ZV_EMIT_BUILD_TUPLE: bytecode_byte_uint(emit, pop, ZV_BC_BUILD_TUPLE, n_args); break;
        case ZV_EMIT_BUILD_LIST: bytecode_byte_uint(emit, pop, ZV_BC_BUILD_LIST, n_args); break;
        case ZV_EMIT_BUILD_MAP: bytecode_byte_uint(emit, 1, ZV_BC_BUILD_MAP, n_args); break;
        case ZV_EMIT_BUILD_SET: bytecode_byte_uint(emit, pop, ZV_BC_BUILD_SET, n_args); break;
        default: bytecode_byte_uint(emit, pop, ZV_BC_BUILD_SLICE, n_args); break;
    }
}

void zv_emit_bc_store_map(emit_t *emit) { bytecode_byte(emit, -2, ZV_BC_STORE_MAP); }

void zv_emit_bc_store_comp(emit_t *emit, scope_kind_t kind, size_t collection_stack_index) {
    size_t k;
    int pop = -1;
    if (kind == SCOPE_LIST_COMP) {
        k = 0;
    } else if (kind == SCOPE_DICT_COMP) {
        k = 1;
        pop = -2;
        collection_stack_index += 1;  // key and value lie above it
    } else {
        k = 2;
    }
    // The low two bits carry the kind and the rest the distance to the collection. With index 4, a
    // list gives 16, a set 18 and a dict, moved to 5, gives 21.
    bytecode_byte_uint(emit, pop, ZV_BC_STORE_COMP, (collection_stack_index << 2) | k);
}

void zv_emit_bc_unpack_sequence(emit_t *emit, size_t n_args) {
    bytecode_byte_uint(emit, int(n_args) - 1, ZV_BC_UNPACK_SEQUENCE, n_args);
}

void zv_emit_bc_unpack_ex(emit_t *emit, size_t n_left, size_t n_right) {
    if (n_left > 0xff || n_right > 0xff) {
        limit_error(ZV_ERROR_TEXT("too many targets to unpack"));
    }
    // The sequence is replaced by the left and right items and the list for the starred target, so
    // the net is their sum. `a, *b, c` has one on each side: depth +2, operand 1 | (1 << 8) = 257.
    bytecode_byte_uint(emit, int(n_left + n_right), ZV_BC_UNPACK_EX, n_left | (n_right << 8));
}

// --- functions -------------------------------------------------------------------------------------------

void zv_emit_bc_make_function(emit_t *emit, scope_t *scope, size_t n_pos_defaults, size_t n_kw_defaults) {
    size_t idx = next_child(emit, scope);
    if (n_pos_defaults == 0 && n_kw_defaults == 0) {
        bytecode_byte_uint(emit, 1, ZV_BC_MAKE_FUNCTION, idx);
    } else {
        // The net of -1 is two slots taken and one function pushed. Both default slots must be on
        // the stack even when just one kind of default exists.
        bytecode_byte_uint(emit, -1, ZV_BC_MAKE_FUNCTION_DEFARGS, idx);
    }
}

void zv_emit_bc_make_closure(emit_t *emit, scope_t *scope, size_t n_closed_over, size_t n_pos_defaults,
    size_t n_kw_defaults) {
    if (n_closed_over > 0xff) {
        limit_error(ZV_ERROR_TEXT("too many closed-over variables"));
    }
    size_t idx = next_child(emit, scope);
    if (n_pos_defaults == 0 && n_kw_defaults == 0) {
        // Takes the closed-over cells and pushes one function, so two cells without defaults give
        // -1. With defaults two more slots go.
        bytecode_byte_uint(emit, 1 - int(n_closed_over), ZV_BC_MAKE_CLOSURE, idx);
    } else {
        bytecode_byte_uint(emit, -1 - int(n_closed_over), ZV_BC_MAKE_CLOSURE_DEFARGS, idx);
    }
    bytecode_raw_byte(emit, byte(n_closed_over));
}

void zv_emit_bc_call_function(emit_t *emit, size_t n_positional, size_t n_keyword, size_t star_flags) {
    check_arg_counts(n_positional, n_keyword);
    // A keyword argument takes two slots, name and value, and the result replaces the callable.
    // For f(a, k=1) four slots become one, hence -3. The star form removes the bitmap as well.
    int pop = -int(n_positional) - 2 * int(n_keyword);
    if (star_flags) {
        bytecode_byte_uint(emit, pop - 1, ZV_BC_CALL_FUNCTION_VAR_KW, n_positional | (n_keyword << 8));
    } else {
        bytecode_byte_uint(emit, pop, ZV_BC_CALL_FUNCTION, n_positional | (n_keyword << 8));
    }
}

void zv_emit_bc_call_method(emit_t *emit, size_t n_positional, size_t n_keyword, size_t star_flags) {
    check_arg_counts(n_positional, n_keyword);
    // One more than for a plain call, because LOAD_METHOD left two slots below the arguments. With
    // one positional argument three slots become one.
    int pop = -1 - int(n_positional) - 2 * int(n_keyword);
    if (star_flags) {
        bytecode_byte_uint(emit, pop - 1, ZV_BC_CALL_METHOD_VAR_KW, n_positional | (n_keyword << 8));
    } else {
        bytecode_byte_uint(emit, pop, ZV_BC_CALL_METHOD, n_positional | (n_keyword << 8));
    }
}

void zv_emit_bc_return_value(emit_t *emit) {
    bytecode_byte(emit, -1, ZV_BC_RETURN_VALUE);
    emit->suppress = true;
}

void zv_emit_bc_raise_varargs(emit_t *emit, size_t n_args) {
    if (n_args == 0) {
        bytecode_byte(emit, 0, ZV_BC_RAISE_LAST);
    } else if (n_args == 1) {
        bytecode_byte(emit, -1, ZV_BC_RAISE_OBJ);
    } else {
        bytecode_byte(emit, -2, ZV_BC_RAISE_FROM);
    }
    emit->suppress = true;
}

void zv_emit_bc_yield(emit_t *emit, int kind) {
    // Set in whatever pass runs and in dead code too, so a yield after a return still makes the
    // function a generator. The flag has to be known before the prelude of the next pass is
    // encoded.
    emit->scope->scope_flags |= ZV_SCOPE_FLAG_GENERATOR;
    if (kind == ZV_EMIT_YIELD_VALUE) {
        // The yielded value is replaced by the one sent in, so the depth stays the same. The
        // delegating form has two inputs and leaves one result.
        bytecode_byte(emit, 0, ZV_BC_YIELD_VALUE);
    } else {
        bytecode_byte(emit, -1, ZV_BC_YIELD_FROM);
    }
}
