// The drive against a shadow model: random reads, writes, flushes and cache releases
// from two threads (the Python thread and the USB thread on the board), with the
// allocator failing now and then.
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sim/flash.h>

#include "flash_support.h"
#include "supervisor/flash.h"

using namespace flashtest;

namespace {

// Pages the threads share (more than the log holds, so write-outs commit early too).
constexpr uint32_t kFirstPage = 40;
constexpr uint32_t kPages = 10;
constexpr uint32_t kBlocks = kPages * kBlocksPerPage;

struct Worker {
    int id;
    uint32_t seed;
    int iterations;
    std::vector<std::vector<uint8_t>> shadow;  // this thread's blocks (every other one)
    std::string failure;
    bool seen_alloc_failure_mode = false;

    uint32_t block(uint32_t i) const { return kFirstPage * kBlocksPerPage + 2 * i + static_cast<uint32_t>(id); }

    void run() {
        std::mt19937 rng(seed);
        shadow.assign(kBlocks / 2, std::vector<uint8_t>(512, 0xff));
        std::vector<uint8_t> buf(2 * 512);
        for (int n = 0; n < iterations && failure.empty(); ++n) {
            const uint32_t op = rng() % 100;
            const uint32_t i = rng() % (kBlocks / 2);
            if (op < 45) {
                std::vector<uint8_t> data = block_of(rng());
                if (rng() % 16 == 0) data.assign(512, 0xff);  // erased content written back
                if (rng() % 16 == 1) data.assign(512, 0x00);
                if (flash_write_blocks(nullptr, data.data(), 1 + block(i), 1) != 0) {
                    failure = "write failed";
                    break;
                }
                shadow[i] = data;
            } else if (op < 85) {
                if (flash_read_blocks(nullptr, buf.data(), 1 + block(i), 1) != 0) {
                    failure = "read failed";
                    break;
                }
                if (std::vector<uint8_t>(buf.begin(), buf.begin() + 512) != shadow[i]) {
                    failure = "block " + std::to_string(block(i)) + " differs at step " + std::to_string(n);
                }
            } else if (op < 93) {
                int32_t value = -1;
                if (!flash_ioctl(nullptr, 3, 0, &value) || value != 0) failure = "sync failed";
            } else if (op < 97) {
                if (supervisor_flash_release_cache() != 0) failure = "release failed";
            } else {
                // Memory runs short for a while: the next few allocations fail.
                alloc_fail_nth(static_cast<int>(1 + rng() % 9));
                seen_alloc_failure_mode = true;
            }
        }
    }
};

class ModelTest : public FlashTest {
protected:
    // The drive's content of the shared pages, as the workers' shadows say.
    std::vector<std::vector<uint8_t>> expected(const Worker& a, const Worker& b) {
        std::vector<std::vector<uint8_t>> out(kBlocks);
        for (uint32_t i = 0; i < kBlocks / 2; ++i) {
            out[2 * i] = a.shadow[i];
            out[2 * i + 1] = b.shadow[i];
        }
        return out;
    }
    void expect_drive(const std::vector<std::vector<uint8_t>>& want, const char* when) {
        std::vector<uint8_t> got(512);
        for (uint32_t i = 0; i < kBlocks; ++i) {
            ASSERT_EQ(supervisor_flash_read_blocks(got.data(), kFirstPage * kBlocksPerPage + i, 1), 0u);
            ASSERT_EQ(got, want[i]) << when << ": block " << i;
        }
    }
};

TEST_F(ModelTest, TwoThreadsAgainstAShadow) {
    const int ticks = tick_subscribers();
    for (uint32_t round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round > 0) SetUp();
        Worker a{0, 1000 + round, 3000, {}, {}};
        Worker b{1, 2000 + round, 3000, {}, {}};
        std::thread ta([&] { a.run(); });
        std::thread tb([&] { b.run(); });
        ta.join();
        tb.join();
        alloc_fail_nth(0);
        ASSERT_EQ(a.failure, "");
        ASSERT_EQ(b.failure, "");
        const auto want = expected(a, b);
        expect_drive(want, "after the threads");
        // Whatever is cached is flagged dirty and holds the tick; what is not flagged
        // has reached the flash already.
        if (supervisor_flash_dirty()) {
            EXPECT_EQ(tick_subscribers(), ticks + 1);
        } else {
            EXPECT_EQ(tick_subscribers(), ticks);
            reboot();
            expect_drive(want, "unflagged, after a reset");
        }
        ASSERT_EQ(supervisor_flash_flush(), 0);
        EXPECT_EQ(tick_subscribers(), ticks);
        reboot();
        expect_drive(want, "after flush and reset");
        EXPECT_EQ(sim::flash_nor_violations(), 0u);
        EXPECT_FALSE(tick_underflowed());
    }
}

// The same workload on one thread with no RAM for the cache at all: every cycle goes
// through a scratch slot.
TEST_F(ModelTest, ScratchOnlyAgainstAShadow) {
    alloc_fail_all(true);
    Worker a{0, 77, 2500, {}, {}};
    Worker b{1, 78, 2500, {}, {}};
    a.run();
    b.run();
    ASSERT_EQ(a.failure, "");
    ASSERT_EQ(b.failure, "");
    const auto want = expected(a, b);
    expect_drive(want, "scratch mode");
    ASSERT_EQ(supervisor_flash_flush(), 0);
    alloc_fail_all(false);
    reboot();
    expect_drive(want, "scratch mode, after reset");
    EXPECT_EQ(sim::flash_nor_violations(), 0u);
}

}  // namespace
