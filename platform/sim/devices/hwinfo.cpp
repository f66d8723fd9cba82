// The chip's identity and its random number source. Both come from the board
// configuration so that a run can be repeated exactly.
#include <zephyr/drivers/hwinfo.h>
#include <zephyr/random/random.h>

#include <cstring>
#include <mutex>
#include <sim/board.h>

namespace {

// xoshiro256** seeded through splitmix64: fast, statistically strong, reproducible.
struct Generator {
    uint64_t s[4] = {0, 0, 0, 0};
    bool seeded = false;
    uint64_t seed_value = 0;

    static uint64_t splitmix(uint64_t& x) {
        uint64_t z = (x += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

    void seed(uint64_t value) {
        seed_value = value;
        for (uint64_t& word : s) word = splitmix(value);
        seeded = true;
    }
    uint64_t next() {
        const uint64_t result = rotl(s[1] * 5, 7) * 9;
        const uint64_t t = s[1] << 17;
        s[2] ^= s[0];
        s[3] ^= s[1];
        s[1] ^= s[2];
        s[0] ^= s[3];
        s[2] ^= t;
        s[3] = rotl(s[3], 45);
        return result;
    }
};

std::mutex g_mutex;
Generator g_gen;

void fill(void* dst, size_t len) {
    std::lock_guard lock(g_mutex);
    // A new seed in the board configuration starts its stream afresh (like a new chip).
    const uint64_t seed = sim::board_config().entropy_seed;
    if (!g_gen.seeded || g_gen.seed_value != seed) g_gen.seed(seed);
    auto* out = static_cast<uint8_t*>(dst);
    while (len > 0) {
        const uint64_t word = g_gen.next();
        const size_t n = len < sizeof word ? len : sizeof word;
        std::memcpy(out, &word, n);
        out += n;
        len -= n;
    }
}

}  // namespace

extern "C" ssize_t hwinfo_get_device_id(uint8_t* buffer, size_t length) {
    const auto& id = sim::board_config().device_id;
    const size_t n = length < sizeof id ? length : sizeof id;
    std::memcpy(buffer, id, n);
    return static_cast<ssize_t>(n);
}

extern "C" int sys_csrand_get(void* dst, size_t len) {
    fill(dst, len);
    return 0;
}

extern "C" void sys_rand_get(void* dst, size_t len) { fill(dst, len); }

extern "C" uint32_t sys_rand32_get(void) {
    uint32_t v;
    fill(&v, sizeof v);
    return v;
}
