// Small arithmetic and bit helpers.
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifndef ARRAY_SIZE
// Needs a true array; on a pointer it divides the pointer's own size.
#define ARRAY_SIZE(array) (sizeof(array) / sizeof((array)[0]))
#endif
#ifndef MIN
// Evaluates the chosen argument twice, so arguments must have no side effects.
#define MIN(a, b) (((a) < (b)) ? (a) : (b))
#endif
#ifndef MAX
#define MAX(a, b) (((a) > (b)) ? (a) : (b))
#endif
#ifndef CLAMP
#define CLAMP(val, low, high) (((val) <= (low)) ? (low) : MIN(val, high))
#endif
#ifndef BIT
#define BIT(n) (1UL << (n))
#endif
#ifndef BIT64
#define BIT64(n) (1ULL << (n))
#endif
#ifndef BIT_MASK
// n must stay below the width of unsigned long; BIT_MASK(3) is 8 - 1 = 7.
#define BIT_MASK(n) (BIT(n) - 1UL)
#endif
// For (5, 4) this is 8 / 4 = 2; n + d - 1 must fit the type.
#define DIV_ROUND_UP(n, d) (((n) + (d) - 1) / (d))
#define ROUND_UP(x, align) (DIV_ROUND_UP(x, align) * (align))
#define ROUND_DOWN(x, align) (((x) / (align)) * (align))
#define IS_POWER_OF_TWO(x) (((x) != 0U) && (((x) & ((x) - 1U)) == 0U))
#ifndef CONTAINER_OF
#define CONTAINER_OF(ptr, type, field) ((type*)(((char*)(ptr)) - offsetof(type, field)))
#endif
