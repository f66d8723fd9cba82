// Compiler helpers the kernel headers and firmware use.
#pragma once

#ifndef __aligned
#define __aligned(x) __attribute__((__aligned__(x)))
#endif
#ifndef __packed
#define __packed __attribute__((__packed__))
#endif
#ifndef FUNC_NORETURN
#define FUNC_NORETURN __attribute__((__noreturn__))
#endif
#ifndef ALWAYS_INLINE
#define ALWAYS_INLINE inline __attribute__((__always_inline__))
#endif
#ifndef ARG_UNUSED
#define ARG_UNUSED(x) (void)(x)
#endif
#ifndef BUILD_ASSERT
#ifdef __cplusplus
// The leading literal joins with the optional message, so the assertion compiles with or without
// one; a message must itself be a string literal.
#define BUILD_ASSERT(expr, ...) static_assert(expr, "" __VA_ARGS__)
#else
// The C keyword form needs no assert.h.
#define BUILD_ASSERT(expr, ...) _Static_assert(expr, "" __VA_ARGS__)
#endif
#endif
