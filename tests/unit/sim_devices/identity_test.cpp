// Device id, the entropy source and allocation faults.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <bitset>
#include <cstring>
#include <thread>
#include <vector>
#include <zephyr/drivers/hwinfo.h>
#include <zephyr/random/random.h>
#include <sim/board.h>
#include <sim/faults.h>

namespace {

// Checks three fault and identity services of the simulated board: the hardware id, the seeded
// random generator and the allocation-failure counter. All three keep state for the whole process,
// so the tests either put it back or isolate it. The id test saves and restores the board
// configuration, and the seed tests fork a child so that the generator starts unseeded there. The
// allocation tests drive the counter directly through its query function, without allocating.
TEST(Hwinfo, DeviceIdIsTheBoardsEightBytes) {
    uint8_t id[16];
    std::memset(id, 0xaa, sizeof id);
    ASSERT_EQ(hwinfo_get_device_id(id, sizeof id), 8);
    EXPECT_EQ(std::memcmp(id, sim::board_config().device_id, 8), 0);
    EXPECT_EQ(id[8], 0xaa) << "nothing written past the id";
    // The default is fixed, so runs agree.
    const uint8_t defaults[8] = {0x45, 0x4d, 0x42, 0x52, 0x4c, 0x59, 0x4e, 0x31};
    EXPECT_EQ(std::memcmp(id, defaults, 8), 0);

    // A buffer shorter than the id gets the leading bytes, and the return value is the count
    // written, here 3.
    uint8_t short_id[3] = {};
    ASSERT_EQ(hwinfo_get_device_id(short_id, sizeof short_id), 3);
    EXPECT_EQ(std::memcmp(short_id, defaults, 3), 0);

    // The configuration is a mutable reference shared by the process, so the custom id has to be
    // undone for later tests.
    const sim::BoardConfig saved = sim::board_config();
    const uint8_t custom[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::memcpy(sim::board_config().device_id, custom, 8);
    ASSERT_EQ(hwinfo_get_device_id(id, 8), 8);
    EXPECT_EQ(std::memcmp(id, custom, 8), 0);
    sim::board_config() = saved;
}

// The first bytes a fresh chip's generator gives for a seed (a child process each, since
// the generator is seeded once per chip).
std::vector<uint8_t> fresh_chip_bytes(uint64_t seed, size_t n) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        sim::board_config().entropy_seed = seed;
        std::vector<uint8_t> bytes(n);
        // Mixed request sizes must not change the stream.
        size_t done = 0;
        // The request sizes run 1, 4, 13, 6, 2, 7 and so on, staying within 1 to 17; the last is
        // cut to what remains.
        for (size_t step = 1; done < n; step = step * 3 % 17 + 1) {
            const size_t k = std::min(step, n - done);
            if (sys_csrand_get(bytes.data() + done, k) != 0) _exit(1);
            done += k;
        }
        // _exit leaves without running the test runner's exit handlers, which the child inherited
        // from the fork.
        _exit(write(fds[1], bytes.data(), n) == static_cast<ssize_t>(n) ? 0 : 1);
    }
    // While the parent held a write end open, a child that died early would leave the read loop
    // waiting forever instead of seeing end of file.
    close(fds[1]);
    std::vector<uint8_t> got(n);
    size_t have = 0;
    while (have < n) {
        const ssize_t r = read(fds[0], got.data() + have, n - have);
        if (r <= 0) break;
        have += static_cast<size_t>(r);
    }
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (have != n || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    return got;
}

TEST(Entropy, SameSeedSameBytesOtherSeedOtherBytes) {
    const std::vector<uint8_t> a = fresh_chip_bytes(12345, 256);
    const std::vector<uint8_t> b = fresh_chip_bytes(12345, 256);
    const std::vector<uint8_t> c = fresh_chip_bytes(12346, 256);
    // A failed child yields an empty vector, and two empty vectors compare equal, so the size is
    // checked first.
    ASSERT_EQ(a.size(), 256u);
    EXPECT_EQ(a, b);
    ASSERT_EQ(c.size(), 256u);
    EXPECT_NE(a, c);
    // Whole-word requests give the same stream as the mixed ones in the child.
    const std::vector<uint8_t> d = fresh_chip_bytes(12345, 8);
    EXPECT_EQ(std::vector<uint8_t>(a.begin(), a.begin() + 8), d);
}

TEST(Entropy, BytesLookRandom) {
    std::vector<uint8_t> bytes(1 << 16);
    ASSERT_EQ(sys_csrand_get(bytes.data(), bytes.size()), 0);
    size_t ones = 0;
    std::vector<int> histogram(256);
    for (uint8_t b : bytes) {
        ones += std::bitset<8>(b).count();
        ++histogram[b];
    }
    const double bits = 8.0 * bytes.size();
    // 65536 bytes are 524288 bits, so the tolerance allows about 5243 ones either way.
    EXPECT_NEAR(ones / bits, 0.5, 0.01);
    // Each byte value about 256 times; chi-square with 255 degrees of freedom.
    double chi = 0;
    for (int count : histogram) chi += (count - 256.0) * (count - 256.0) / 256.0;
    // The expected value is 255 with a standard deviation near 22.6, so 350 leaves about four
    // deviations of room.
    EXPECT_LT(chi, 350.0);
    EXPECT_NE(sys_rand32_get(), sys_rand32_get());
}

TEST(MallocFail, CountsDownAndCanFailForever) {
    sim::malloc_fail(0);
    EXPECT_FALSE(sim_malloc_should_fail());
    sim::malloc_fail(2);
    EXPECT_TRUE(sim_malloc_should_fail());
    EXPECT_TRUE(sim_malloc_should_fail());
    EXPECT_FALSE(sim_malloc_should_fail());
    sim::malloc_fail(-1);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(sim_malloc_should_fail());
    sim::malloc_fail(0);
    EXPECT_FALSE(sim_malloc_should_fail());
}

TEST(MallocFail, EachArmedFailureIsTakenOnceAcrossThreads) {
    sim::malloc_fail(1000);
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                if (sim_malloc_should_fail()) ++failed;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    // Four threads make 4000 queries for 1000 armed failures; a lost decrement would push the sum
    // above 1000.
    EXPECT_EQ(failed, 1000);
    EXPECT_FALSE(sim_malloc_should_fail());
}

}  // namespace
