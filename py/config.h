// Compile-time switches of the core. Every one can be overridden with -D.
#pragma once

// Interned strings: one-byte hash and length; the pool order is fixed elsewhere.
#ifndef ZORVIN_QSTR_BYTES_IN_HASH
#define ZORVIN_QSTR_BYTES_IN_HASH (1)
#endif
#ifndef ZORVIN_QSTR_BYTES_IN_LEN
#define ZORVIN_QSTR_BYTES_IN_LEN (1)
#endif
// Smallest text chunk a run-time string is packed into.
#ifndef ZORVIN_ALLOC_QSTR_CHUNK_INIT
#define ZORVIN_ALLOC_QSTR_CHUNK_INIT (128)
#endif
// `alloc` recorded in the built-in pools: the first run-time pool gets twice this.
#ifndef ZORVIN_ALLOC_QSTR_ENTRIES_INIT
#define ZORVIN_ALLOC_QSTR_ENTRIES_INIT (10)
#endif

// Ordered maps grow by this many entries at a time.
#ifndef ZORVIN_MAP_ORDERED_GROW
#define ZORVIN_MAP_ORDERED_GROW (4)
#endif

// Stack buffer for expanding a message inside the formatter (messages are <= 255 bytes).
#ifndef ZORVIN_MESSAGE_EXPAND_BUF
#define ZORVIN_MESSAGE_EXPAND_BUF (256)
#endif

// Floats are single precision, boxed into the object word.
#ifndef ZORVIN_FLOAT_IN_WORD
#define ZORVIN_FLOAT_IN_WORD (1)
#endif
