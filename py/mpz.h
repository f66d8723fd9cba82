// Arbitrary-precision integers on 16-bit digits, least significant first. Digit
// products and sums stay within 32-bit arithmetic, which the Cortex-M core does in one
// instruction. Digit storage lives on the Python heap (not scanned by the collector);
// a fixed mpz uses caller-owned storage and never reallocates it.
#pragma once
#include <cstddef>
#include <cstdint>

typedef uint16_t mpz_dig_t;
typedef uint32_t mpz_dbl_dig_t;
typedef int32_t mpz_dbl_dig_signed_t;
constexpr unsigned MPZ_DIG_SIZE = 16;
constexpr mpz_dbl_dig_t MPZ_DIG_MASK = 0xffff;

struct mpz_t {
    size_t neg : 1;
    size_t fixed_dig : 1;
    size_t alloc : 30;
    size_t len;  // digits in use; 0 is the value 0, never negative
    mpz_dig_t *dig;
};
static_assert(sizeof(mpz_t) == 12, "the record is three words on the chip");

// Digits needed for a machine word and for 64 bits.
constexpr size_t MPZ_NUM_DIG_FOR_INT = 2;
constexpr size_t MPZ_NUM_DIG_FOR_LL = 4;

void mpz_init_zero(mpz_t *z);
void mpz_init_from_int(mpz_t *z, int32_t val);
// A temporary over caller storage (at least MPZ_NUM_DIG_FOR_INT digits).
void mpz_init_fixed_from_int(mpz_t *z, mpz_dig_t *dig, size_t nalloc, int32_t val);
void mpz_init_fixed_from_ll(mpz_t *z, mpz_dig_t *dig, size_t nalloc, long long val);
void mpz_deinit(mpz_t *z);

void mpz_set(mpz_t *dest, const mpz_t *src);
void mpz_set_from_int(mpz_t *z, int32_t val);
void mpz_set_from_ll(mpz_t *z, long long val);
void mpz_set_from_ull(mpz_t *z, unsigned long long val, bool neg);
// Truncates toward zero; the caller rejects NaN and infinities.
void mpz_set_from_float(mpz_t *z, double f);
// Digits of base 2..36 (either letter case); stops at the first other byte and
// returns how many bytes it consumed.
size_t mpz_set_from_str(mpz_t *z, const char *str, size_t len, bool neg, unsigned base);
// Unsigned magnitude from bytes.
void mpz_set_from_bytes(mpz_t *z, bool big_endian, size_t len, const uint8_t *buf);

inline bool mpz_is_zero(const mpz_t *z) { return z->len == 0; }
inline bool mpz_is_neg(const mpz_t *z) { return z->neg != 0; }
int mpz_cmp(const mpz_t *a, const mpz_t *b);  // -1, 0, 1
size_t mpz_bit_length(const mpz_t *z);         // of the magnitude

// Operations writing dest (which may be one of the operands).
void mpz_neg_inpl(mpz_t *dest, const mpz_t *z);
void mpz_abs_inpl(mpz_t *dest, const mpz_t *z);
void mpz_not_inpl(mpz_t *dest, const mpz_t *z);  // -z - 1
void mpz_shl_inpl(mpz_t *dest, const mpz_t *z, size_t n);
void mpz_shr_inpl(mpz_t *dest, const mpz_t *z, size_t n);  // floor
void mpz_add_inpl(mpz_t *dest, const mpz_t *a, const mpz_t *b);
void mpz_sub_inpl(mpz_t *dest, const mpz_t *a, const mpz_t *b);
void mpz_mul_inpl(mpz_t *dest, const mpz_t *a, const mpz_t *b);
void mpz_and_inpl(mpz_t *dest, const mpz_t *a, const mpz_t *b);
void mpz_or_inpl(mpz_t *dest, const mpz_t *a, const mpz_t *b);
void mpz_xor_inpl(mpz_t *dest, const mpz_t *a, const mpz_t *b);
// exp >= 0.
void mpz_pow_inpl(mpz_t *dest, const mpz_t *base, const mpz_t *exp);
// base ** exp % mod with exp >= 0 and mod != 0; the result takes mod's sign.
void mpz_pow3_inpl(mpz_t *dest, const mpz_t *base, const mpz_t *exp, const mpz_t *mod);
// Floor division: rem has the divisor's sign. rhs must be non-zero; quo and rem are
// distinct from each other and may be null when not wanted.
void mpz_divmod_inpl(mpz_t *quo, mpz_t *rem, const mpz_t *lhs, const mpz_t *rhs);

// Low 32 bits of the magnitude, negated when negative.
int32_t mpz_hash(const mpz_t *z);
bool mpz_as_int_checked(const mpz_t *z, int32_t *value);
bool mpz_as_ll_checked(const mpz_t *z, long long *value);
uint32_t mpz_as_uint_truncated(const mpz_t *z);  // two's complement low word
// Two's complement into exactly len bytes; false if the value does not fit (as signed
// when is_signed, else as unsigned, negative values never fitting unsigned).
bool mpz_as_bytes(const mpz_t *z, bool big_endian, bool is_signed, size_t len, uint8_t *buf);
// Nearest double; |z| beyond the double range gives an infinity.
double mpz_as_float(const mpz_t *z);
// Rounded to nearest (ties to even) at mant_bits significant bits: 24 for a float.
double mpz_as_float_rounded(const mpz_t *z, unsigned mant_bits);

// Text: bytes needed (including a terminating NUL) and the conversion. Grouping puts
// `comma` (0 for none) every 3 digits in base 10 and every 4 in other bases; prefix
// (may be null) comes after the sign. Returns the length without the NUL.
size_t mpz_as_str_size(const mpz_t *z, unsigned base, const char *prefix, char comma);
size_t mpz_as_str_inpl(const mpz_t *z, unsigned base, const char *prefix, char base_char, char comma, char *str);
