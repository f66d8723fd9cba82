#!/usr/bin/env python3
"""Independent checker for compiled bytecode, written from the format alone.

Input (a file or '-' for stdin) is the dump the disassembler prints with its hex option;
only these lines are read, every other line is ignored:

    zvbc qstrs=<n> consts=<n>               sizes of the module's qstr and constant tables
    code <path> children=<n> bytes=<n>      one function ("0" is the module, "0.2" its third child)
    hex <hex digits>                        the function data, continued over several lines

For every function it decodes the signature, the size header, the source info (name,
parameter names, line-number table) and the cell list, then checks every instruction:
the opcode is assigned, operands lie inside the code, qstr/constant/child indexes are in
range, local slots are inside the state, and jump targets land on instruction boundaries.
A flow analysis over the code then follows the stack depth and the open exception blocks
and checks them against the state size and exception-stack size of the signature.

Exit status 0 when everything checks out, 1 with one line per problem otherwise.
With --prelude it only prints each function's decoded prelude, one line per function.
"""

import sys

# --- opcode table -----------------------------------------------------------------------

QSTR, UINT, SINT, OBJ, CHILD, CHILD_BYTE, JS, JU, JSB, NONE = range(10)

OPS = {}


def op(code, name, kind):
    OPS[code] = (name, kind)


for i, n in enumerate(['LOAD_CONST_STRING', 'LOAD_NAME', 'LOAD_GLOBAL', 'LOAD_ATTR', 'LOAD_METHOD',
                       'LOAD_SUPER_METHOD', 'STORE_NAME', 'STORE_GLOBAL', 'STORE_ATTR', 'DELETE_NAME',
                       'DELETE_GLOBAL', 'IMPORT_NAME', 'IMPORT_FROM']):
    op(0x10 + i, n, QSTR)
op(0x20, 'MAKE_CLOSURE', CHILD_BYTE)
op(0x21, 'MAKE_CLOSURE_DEFARGS', CHILD_BYTE)
op(0x22, 'LOAD_CONST_SMALL_INT', SINT)
op(0x23, 'LOAD_CONST_OBJ', OBJ)
for i, n in enumerate(['LOAD_FAST_N', 'LOAD_DEREF', 'STORE_FAST_N', 'STORE_DEREF', 'DELETE_FAST',
                       'DELETE_DEREF', 'BUILD_TUPLE', 'BUILD_LIST', 'BUILD_MAP', 'BUILD_SET',
                       'BUILD_SLICE', 'STORE_COMP', 'UNPACK_SEQUENCE', 'UNPACK_EX']):
    op(0x24 + i, n, UINT)
op(0x32, 'MAKE_FUNCTION', CHILD)
op(0x33, 'MAKE_FUNCTION_DEFARGS', CHILD)
for i, n in enumerate(['CALL_FUNCTION', 'CALL_FUNCTION_VAR_KW', 'CALL_METHOD', 'CALL_METHOD_VAR_KW']):
    op(0x34 + i, n, UINT)
op(0x40, 'UNWIND_JUMP', JSB)
op(0x42, 'JUMP', JS)
op(0x43, 'POP_JUMP_IF_TRUE', JS)
op(0x44, 'POP_JUMP_IF_FALSE', JS)
for i, n in enumerate(['JUMP_IF_TRUE_OR_POP', 'JUMP_IF_FALSE_OR_POP', 'SETUP_WITH', 'SETUP_EXCEPT',
                       'SETUP_FINALLY', 'POP_EXCEPT_JUMP', 'FOR_ITER']):
    op(0x45 + i, n, JU)
for i, n in enumerate(['LOAD_CONST_FALSE', 'LOAD_CONST_NONE', 'LOAD_CONST_TRUE', 'LOAD_NULL',
                       'LOAD_BUILD_CLASS', 'LOAD_SUBSCR', 'STORE_SUBSCR', 'DUP_TOP', 'DUP_TOP_TWO',
                       'POP_TOP', 'ROT_TWO', 'ROT_THREE', 'WITH_CLEANUP', 'END_FINALLY', 'GET_ITER',
                       'GET_ITER_STACK']):
    op(0x50 + i, n, NONE)
for i, n in enumerate(['STORE_MAP', 'RETURN_VALUE', 'RAISE_LAST', 'RAISE_OBJ', 'RAISE_FROM',
                       'YIELD_VALUE', 'YIELD_FROM', 'IMPORT_STAR']):
    op(0x62 + i, n, NONE)
for c in range(0x70, 0xb0):
    op(c, 'LOAD_CONST_SMALL_INT_MULTI', NONE)
for c in range(0xb0, 0xc0):
    op(c, 'LOAD_FAST_MULTI', NONE)
for c in range(0xc0, 0xd0):
    op(c, 'STORE_FAST_MULTI', NONE)
for c in range(0xd0, 0xd4):
    op(c, 'UNARY_OP_MULTI', NONE)
for c in range(0xd7, 0xfa):
    op(c, 'BINARY_OP_MULTI', NONE)

# (pops, pushes) of the opcodes whose effect does not depend on the operand.
FIXED = {
    'LOAD_CONST_STRING': (0, 1), 'LOAD_NAME': (0, 1), 'LOAD_GLOBAL': (0, 1), 'LOAD_ATTR': (1, 1),
    'LOAD_METHOD': (1, 2), 'LOAD_SUPER_METHOD': (3, 2), 'STORE_NAME': (1, 0), 'STORE_GLOBAL': (1, 0),
    'STORE_ATTR': (2, 0), 'DELETE_NAME': (0, 0), 'DELETE_GLOBAL': (0, 0), 'IMPORT_NAME': (2, 1),
    'IMPORT_FROM': (1, 2), 'LOAD_CONST_SMALL_INT': (0, 1), 'LOAD_CONST_OBJ': (0, 1),
    'LOAD_FAST_N': (0, 1), 'LOAD_DEREF': (0, 1), 'STORE_FAST_N': (1, 0), 'STORE_DEREF': (1, 0),
    'DELETE_FAST': (0, 0), 'DELETE_DEREF': (0, 0), 'BUILD_MAP': (0, 1),
    'MAKE_FUNCTION': (0, 1), 'MAKE_FUNCTION_DEFARGS': (2, 1),
    'LOAD_CONST_FALSE': (0, 1), 'LOAD_CONST_NONE': (0, 1), 'LOAD_CONST_TRUE': (0, 1),
    'LOAD_NULL': (0, 1), 'LOAD_BUILD_CLASS': (0, 1), 'LOAD_SUBSCR': (2, 1), 'STORE_SUBSCR': (3, 0),
    'DUP_TOP': (1, 2), 'DUP_TOP_TWO': (2, 4), 'POP_TOP': (1, 0), 'ROT_TWO': (2, 2),
    'ROT_THREE': (3, 3), 'GET_ITER': (1, 1), 'GET_ITER_STACK': (1, 4), 'STORE_MAP': (3, 1),
    'YIELD_VALUE': (1, 1), 'YIELD_FROM': (2, 1), 'IMPORT_STAR': (1, 0),
    'LOAD_CONST_SMALL_INT_MULTI': (0, 1), 'LOAD_FAST_MULTI': (0, 1), 'STORE_FAST_MULTI': (1, 0),
    'UNARY_OP_MULTI': (1, 1), 'BINARY_OP_MULTI': (2, 1),
    'RETURN_VALUE': (1, 0), 'RAISE_LAST': (0, 0), 'RAISE_OBJ': (1, 0), 'RAISE_FROM': (2, 0),
}
TERMINATORS = {'RETURN_VALUE', 'RAISE_LAST', 'RAISE_OBJ', 'RAISE_FROM', 'JUMP', 'UNWIND_JUMP',
               'POP_EXCEPT_JUMP'}

EXCEPT, FINALLY, WITH = 'except', 'finally', 'with'


class Bad(Exception):
    pass


class Reader:
    def __init__(self, data, pos=0, end=None):
        self.data = data
        self.pos = pos
        self.end = len(data) if end is None else end

    def byte(self, what):
        if self.pos >= self.end:
            raise Bad('%s runs past its end at byte %d' % (what, self.pos))
        b = self.data[self.pos]
        self.pos += 1
        return b

    def uint(self, what):
        v = 0
        while True:
            b = self.byte(what)
            v = (v << 7) | (b & 0x7f)
            if not b & 0x80:
                return v

    def sint(self, what):
        first = True
        v = 0
        while True:
            b = self.byte(what)
            if first:
                v = -1 if b & 0x40 else 0
                first = False
            v = (v << 7) | (b & 0x7f)
            if not b & 0x80:
                return v


def decode_signature(r):
    z = r.byte('signature')
    S = (z >> 3) & 0xf
    E = (z >> 2) & 1
    F = 0
    A = z & 3
    K = 0
    D = 0
    n = 0
    while z & 0x80:
        z = r.byte('signature')
        F |= ((z >> 6) & 1) << n
        S |= ((z >> 4) & 3) << (4 + 2 * n)
        K |= ((z >> 3) & 1) << n
        A |= ((z >> 2) & 1) << (2 + n)
        E |= ((z >> 1) & 1) << (1 + n)
        D |= (z & 1) << n
        n += 1
    return dict(n_state=S + 1, n_exc_stack=E, scope_flags=F, n_pos_args=A, n_kwonly_args=K,
                n_def_pos_args=D)


def decode_size(r):
    I = N = 0
    n = 0
    while True:
        z = r.byte('size header')
        I |= ((z >> 1) & 0x3f) << (6 * n)
        N |= (z & 1) << n
        n += 1
        if not z & 0x80:
            return I, N


def decode_line_table(data, pos, end):
    """[(bytecode offset, line)] after each entry; an entry must not cross the end."""
    out = []
    off, line = 0, 1
    while pos < end:
        z = data[pos]
        if z & 0x80:
            if pos + 2 > end:
                raise Bad('line table entry crosses the end of the source info')
            b = z & 0xf
            l = (((z >> 4) & 7) << 8) | data[pos + 1]
            pos += 2
        else:
            b = z & 0x1f
            l = (z >> 5) & 3
            pos += 1
        off += b
        line += l
        out.append((off, line))
    return out


def describe_prelude(data):
    """The decoded prelude as one line of key=value fields."""
    r = Reader(data)
    sig = decode_signature(r)
    n_info, n_cell = decode_size(r)
    info_end = r.pos + n_info
    ri = Reader(data, r.pos, info_end)
    name = ri.uint('simple name')
    args = [ri.uint('parameter names') for _ in range(sig['n_pos_args'] + sig['n_kwonly_args'])]
    lines = decode_line_table(data, ri.pos, info_end)
    cells = list(data[info_end:info_end + n_cell])
    fields = ['%s=%d' % (k, sig[k]) for k in ('n_state', 'n_exc_stack', 'scope_flags', 'n_pos_args',
                                               'n_kwonly_args', 'n_def_pos_args')]
    fields += ['n_info=%d' % n_info, 'n_cell=%d' % n_cell, 'name=%d' % name,
               'args=%s' % ','.join(map(str, args)),
               'lines=%s' % ','.join('%d:%d' % e for e in lines),
               'cells=%s' % ','.join(map(str, cells)), 'code=%s' % data[info_end + n_cell:].hex()]
    return ' '.join(fields)


def check_function(path, data, n_qstr, n_obj, n_children, errors):
    def err(msg):
        errors.append('%s: %s' % (path, msg))

    try:
        r = Reader(data)
        sig = decode_signature(r)
        n_info, n_cell = decode_size(r)
        info_start = r.pos
        info_end = info_start + n_info
        if info_end + n_cell > len(data):
            raise Bad('source info (%d) and cells (%d) run past the data (%d bytes)'
                      % (n_info, n_cell, len(data)))
        ri = Reader(data, info_start, info_end)
        name = ri.uint('simple name')
        if name >= n_qstr:
            err('simple name index %d outside the qstr table (%d)' % (name, n_qstr))
        for i in range(sig['n_pos_args'] + sig['n_kwonly_args']):
            a = ri.uint('parameter names')
            if a >= n_qstr:
                err('parameter %d name index %d outside the qstr table (%d)' % (i, a, n_qstr))
        lines = decode_line_table(data, ri.pos, info_end)
        cells = list(data[info_end:info_end + n_cell])
        code_start = info_end + n_cell
        code = data[code_start:]
    except Bad as e:
        err(str(e))
        return
    n_state = sig['n_state']
    for c in cells:
        if c >= n_state:
            err('cell slot %d outside the state (%d)' % (c, n_state))
    if lines and lines[-1][0] > len(code):
        err('line table reaches offset %d past the bytecode (%d bytes)' % (lines[-1][0], len(code)))

    # Linear decode: every instruction, its operands and successors.
    insns = {}  # offset -> (name, operand dict, next offset)
    max_slot = -1
    r = Reader(code)
    while r.pos < len(code):
        at = r.pos
        opc = r.byte('opcode')
        if opc not in OPS:
            err('offset %d: unassigned opcode 0x%02x' % (at, opc))
            return
        name, kind = OPS[opc]
        arg = {}
        try:
            if kind == QSTR:
                q = r.uint('qstr operand')
                if q >= n_qstr:
                    err('offset %d: %s qstr index %d outside the table (%d)' % (at, name, q, n_qstr))
            elif kind == UINT:
                arg['n'] = r.uint('operand')
            elif kind == SINT:
                arg['n'] = r.sint('operand')
            elif kind == OBJ:
                o = r.uint('constant operand')
                if o >= n_obj:
                    err('offset %d: %s constant index %d outside the table (%d)' % (at, name, o, n_obj))
            elif kind in (CHILD, CHILD_BYTE):
                c = r.uint('child operand')
                if c >= n_children:
                    err('offset %d: %s child index %d outside the child table (%d)'
                        % (at, name, c, n_children))
                if kind == CHILD_BYTE:
                    arg['n'] = r.byte('closed-over count')
            elif kind in (JS, JU, JSB):
                b0 = r.byte('jump operand')
                if b0 & 0x80:
                    v = (b0 & 0x7f) | (r.byte('jump operand') << 7)
                    if kind != JU:
                        v -= 0x4000
                else:
                    v = b0 - 0x40 if kind != JU else b0
                arg['target'] = r.pos + v
                if kind == JSB:
                    arg['unwind'] = r.byte('unwind count')
        except Bad as e:
            err('offset %d: %s' % (at, e))
            return
        if name in ('LOAD_FAST_N', 'STORE_FAST_N', 'DELETE_FAST', 'LOAD_DEREF', 'STORE_DEREF',
                    'DELETE_DEREF'):
            slot = arg['n']
        elif name in ('LOAD_FAST_MULTI',):
            slot = opc - 0xb0
        elif name in ('STORE_FAST_MULTI',):
            slot = opc - 0xc0
        else:
            slot = -1
        if slot >= 0:
            max_slot = max(max_slot, slot)
            if slot >= n_state:
                err('offset %d: %s slot %d outside the state (%d)' % (at, name, slot, n_state))
        if name == 'BUILD_SLICE' and arg['n'] not in (2, 3):
            err('offset %d: BUILD_SLICE of %d' % (at, arg['n']))
        if name == 'STORE_COMP' and arg['n'] & 3 == 3:
            err('offset %d: STORE_COMP kind 3' % at)
        if name == 'UNWIND_JUMP' and arg['unwind'] & 0x7f == 0:
            err('offset %d: UNWIND_JUMP leaves no block' % at)
        insns[at] = (name, arg, r.pos)
    bad_target = False
    for at, (name, arg, nxt) in insns.items():
        if 'target' in arg and arg['target'] not in insns:
            err('offset %d: %s target %d is not an instruction boundary' % (at, name, arg['target']))
            bad_target = True
    if bad_target:
        return

    # Flow analysis. State: (depth, blocks); a block is (kind, depth at entry).
    n_args = sig['n_pos_args'] + sig['n_kwonly_args']
    n_args += (1 if sig['scope_flags'] & 0x04 else 0) + (1 if sig['scope_flags'] & 0x02 else 0)
    locals_min = max(n_args, max_slot + 1, max(cells) + 1 if cells else 0)
    states = {}
    work = []
    max_depth = 0
    max_blocks = 0

    def reach(at, depth, blocks, src):
        nonlocal max_depth, max_blocks
        if at >= len(code):
            err('offset %d: execution runs off the end of the code' % src)
            return
        if depth < 0:
            err('offset %d: stack underflow' % src)
            return
        st = (depth, blocks)
        if at in states:
            if states[at] != st:
                err('offset %d: reached with stack depth %d and blocks %s, earlier with %d and %s'
                    % (at, depth, list(blocks), states[at][0], list(states[at][1])))
            return
        states[at] = st
        max_depth = max(max_depth, depth)
        max_blocks = max(max_blocks, len(blocks))
        work.append(at)

    if insns:
        reach(0, 0, (), 0)
    # A finally-kind handler may run with words the interpreter pushed for a return or
    # an unwind in progress; underflow is only reported below that allowance.
    while work:
        at = work.pop()
        depth, blocks = states[at]
        name, arg, nxt = insns[at]
        slack = 2 if any(k != EXCEPT for k, _ in blocks) else 0
        n = arg.get('n', 0)
        if name in FIXED:
            pops, pushes = FIXED[name]
        elif name in ('BUILD_TUPLE', 'BUILD_LIST', 'BUILD_SET', 'BUILD_SLICE'):
            pops, pushes = n, 1
        elif name == 'STORE_COMP':
            pops, pushes = (2 if n & 3 == 1 else 1), 0
        elif name == 'UNPACK_SEQUENCE':
            pops, pushes = 1, n
        elif name == 'UNPACK_EX':
            pops, pushes = 1, (n & 0xff) + (n >> 8) + 1
        elif name == 'MAKE_CLOSURE':
            pops, pushes = n, 1
        elif name == 'MAKE_CLOSURE_DEFARGS':
            pops, pushes = n + 2, 1
        elif name.startswith('CALL_'):
            p, k = n & 0xff, n >> 8
            pops = 1 + p + 2 * k + (1 if 'METHOD' in name else 0) + (1 if name.endswith('VAR_KW') else 0)
            pushes = 1
        else:
            pops = pushes = None
        if pops is not None:
            if pops > depth + slack:
                err('offset %d: %s needs %d stack entries, has %d' % (at, name, pops, depth))
                continue
            nd = depth - pops + pushes
            max_depth = max(max_depth, depth + (2 if name == 'WITH_CLEANUP' else 0))
            if name not in TERMINATORS:
                reach(nxt, nd, blocks, at)
            continue
        t = arg.get('target')
        if name == 'JUMP':
            reach(t, depth, blocks, at)
        elif name in ('POP_JUMP_IF_TRUE', 'POP_JUMP_IF_FALSE'):
            reach(t, depth - 1, blocks, at)
            reach(nxt, depth - 1, blocks, at)
        elif name in ('JUMP_IF_TRUE_OR_POP', 'JUMP_IF_FALSE_OR_POP'):
            if depth < 1:
                err('offset %d: %s on an empty stack' % (at, name))
                continue
            reach(t, depth, blocks, at)
            reach(nxt, depth - 1, blocks, at)
        elif name in ('SETUP_EXCEPT', 'SETUP_FINALLY'):
            kind = EXCEPT if name == 'SETUP_EXCEPT' else FINALLY
            nb = blocks + ((kind, depth),)
            reach(nxt, depth, nb, at)
            reach(t, depth + 1, nb, at)  # the exception (or None) on top
        elif name == 'SETUP_WITH':
            if depth < 1:
                err('offset %d: SETUP_WITH without a context manager' % at)
                continue
            entry = depth + 1  # __exit__ and self replace the manager
            nb = blocks + ((WITH, entry),)
            reach(nxt, depth + 2, nb, at)
            reach(t, entry + 1, nb, at)
        elif name == 'POP_EXCEPT_JUMP':
            if not blocks:
                err('offset %d: POP_EXCEPT_JUMP with no open block' % at)
                continue
            reach(t, depth, blocks[:-1], at)
        elif name == 'END_FINALLY':
            if not blocks:
                err('offset %d: END_FINALLY with no open block' % at)
                continue
            if depth < 1:
                err('offset %d: END_FINALLY on an empty stack' % at)
                continue
            reach(nxt, depth - 1, blocks[:-1], at)
        elif name == 'WITH_CLEANUP':
            if depth + slack < 3:
                err('offset %d: WITH_CLEANUP needs 3 stack entries, has %d' % (at, depth))
                continue
            max_depth = max(max_depth, depth + 2)
            reach(nxt, depth - 2, blocks, at)
        elif name == 'FOR_ITER':
            if depth < 4:
                err('offset %d: FOR_ITER without a four-slot iterator' % at)
                continue
            reach(nxt, depth + 1, blocks, at)
            reach(t, depth - 4, blocks, at)
        elif name == 'UNWIND_JUMP':
            count = arg['unwind'] & 0x7f
            if count > len(blocks):
                err('offset %d: UNWIND_JUMP leaves %d blocks, %d open' % (at, count, len(blocks)))
                continue
            kind, entry = blocks[len(blocks) - count]
            base = entry - 2 if kind == WITH else entry  # a with block's handler drops __exit__ and self
            if arg['unwind'] & 0x80:
                base -= 4
            reach(t, base, blocks[:len(blocks) - count], at)
        else:
            err('offset %d: %s not understood by the checker' % (at, name))

    if max_depth + locals_min > n_state:
        err('stack depth %d plus at least %d locals exceeds the state size %d'
            % (max_depth, locals_min, n_state))
    if max_blocks > sig['n_exc_stack']:
        err('%d nested exception blocks exceed the exception stack size %d'
            % (max_blocks, sig['n_exc_stack']))


def parse_dump(lines):
    n_qstr = n_obj = None
    funcs = []
    cur = None
    for ln, line in enumerate(lines, 1):
        parts = line.split()
        if not parts:
            continue
        if parts[0] == 'zvbc':
            kv = dict(p.split('=', 1) for p in parts[1:])
            n_qstr, n_obj = int(kv['qstrs']), int(kv['consts'])
        elif parts[0] == 'code' and len(parts) == 4 and parts[2].startswith('children='):
            kv = dict(p.split('=', 1) for p in parts[2:])
            cur = {'path': parts[1], 'children': int(kv['children']), 'bytes': int(kv['bytes']),
                   'hex': [], 'line': ln}
            funcs.append(cur)
        elif parts[0] == 'hex' and len(parts) == 2:
            if cur is None:
                raise Bad('line %d: hex before any code line' % ln)
            cur['hex'].append(parts[1])
    if n_qstr is None:
        raise Bad('no zvbc header line')
    return n_qstr, n_obj, funcs


def check_dump(text):
    """All problems found in a dump (empty list: it checks out) and the function count."""
    errors = []
    try:
        n_qstr, n_obj, funcs = parse_dump(text.splitlines())
    except (Bad, ValueError, KeyError) as e:
        return ['dump: %s' % e], 0
    if not funcs:
        return ['dump: no functions'], 0
    paths = {f['path'] for f in funcs}
    for f in funcs:
        try:
            data = bytes.fromhex(''.join(f['hex']))
        except ValueError:
            errors.append('%s: hex data is not hex' % f['path'])
            continue
        if len(data) != f['bytes']:
            errors.append('%s: %d bytes of data, header says %d' % (f['path'], len(data), f['bytes']))
            continue
        for i in range(f['children']):
            if '%s.%d' % (f['path'], i) not in paths:
                errors.append('%s: child %d missing from the dump' % (f['path'], i))
        check_function(f['path'], data, n_qstr, n_obj, f['children'], errors)
    return errors, len(funcs)


def main(argv):
    show = len(argv) == 3 and argv[1] == '--prelude'
    if show:
        argv = argv[:1] + argv[2:]
    if len(argv) != 2:
        print('usage: check_bytecode.py [--prelude] DUMP|-', file=sys.stderr)
        return 2
    text = sys.stdin.read() if argv[1] == '-' else open(argv[1], encoding='utf-8', errors='replace').read()
    if show:
        # The decoded preludes, for comparing this decoder with another encoder.
        try:
            _, _, funcs = parse_dump(text.splitlines())
            for f in funcs:
                print(f['path'], describe_prelude(bytes.fromhex(''.join(f['hex']))))
        except (Bad, ValueError, KeyError) as e:
            print('dump: %s' % e)
            return 1
        return 0
    errors, n = check_dump(text)
    for e in errors:
        print(e)
    if errors:
        return 1
    print('ok: %d functions' % n)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
