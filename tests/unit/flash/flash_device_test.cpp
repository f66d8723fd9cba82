// The drive as blocks: geometry, the boot record, the page cache, scratch mode, low
// memory, flash errors during a write-out, the dirty flag and the tick.
#include <algorithm>
#include <cstring>
#include <vector>

#include <sim/flash.h>
#include <zephyr/sys/errno_values.h>

#include "flash_support.h"
#include "supervisor/flash.h"

using namespace flashtest;

namespace {

// Takes drive blocks, counted from 0 without the boot record; flash_read_blocks counts disk
// blocks, one higher. A failed read is reported but the buffer is still returned, so a later
// comparison may fail as well.
std::vector<uint8_t> read_drive(uint32_t block, uint32_t count = 1) {
    std::vector<uint8_t> out(count * 512);
    EXPECT_EQ(supervisor_flash_read_blocks(out.data(), block, count), 0u) << "block " << block;
    return out;
}

void write_drive(uint32_t block, const std::vector<uint8_t>& data) {
    ASSERT_EQ(supervisor_flash_write_blocks(data.data(), block, static_cast<uint32_t>(data.size() / 512)), 0u)
        << "block " << block;
}

uint32_t erases_of_page(uint32_t page) { return sim::flash_erase_counts().at(page); }

uint32_t total_erases() {
    uint32_t n = 0;
    for (uint32_t c : sim::flash_erase_counts()) n += c;
    return n;
}

// Fills page `page` of the drive with known blocks (straight writes into erased flash).
void fill_page(uint32_t page, uint32_t seed) {
    // Needs an erased page: a block that already holds data would go through the cache instead.
    // Block i gets block_of(seed + i), which the tests use later as the untouched contents.
    for (uint32_t i = 0; i < kBlocksPerPage; ++i) write_drive(page * kBlocksPerPage + i, block_of(seed + i));
}

using DriveTest = FlashTest;

TEST_F(DriveTest, GeometryAndControlCodes) {
    EXPECT_EQ(supervisor_flash_get_block_size(), 512u);
    int32_t value = -1;
    // Control code 4 asks for the block count, which includes the boot record in front of the
    // drive; 5 asks for the block size.
    EXPECT_TRUE(flash_ioctl(nullptr, 4, 0, &value));
    EXPECT_EQ(value, static_cast<int32_t>(kDriveBlocks + 1));
    EXPECT_TRUE(flash_ioctl(nullptr, 5, 0, &value));
    EXPECT_EQ(value, 512);
    EXPECT_TRUE(flash_ioctl(nullptr, 1, 0, &value));
    EXPECT_EQ(value, 0);
    // Preset to 7, so the 0 afterwards shows that an unsupported code also clears the value.
    value = 7;
    EXPECT_FALSE(flash_ioctl(nullptr, 6, 0, &value));
    EXPECT_EQ(value, 0);
    // The drive stops short of the reserved pages at the end of the chip.
    const std::vector<uint8_t> b = block_of(1);
    EXPECT_EQ(supervisor_flash_write_blocks(b.data(), kDriveBlocks, 1), 1u);
    std::vector<uint8_t> out(512);
    EXPECT_EQ(supervisor_flash_read_blocks(out.data(), kDriveBlocks, 1), 1u);
    EXPECT_EQ(supervisor_flash_write_blocks(b.data(), kDriveBlocks - 1, 1), 0u);
    EXPECT_EQ(read_drive(kDriveBlocks - 1), b);
}

TEST_F(DriveTest, BlockZeroIsTheBootRecord) {
    write_drive(0, block_of(10));
    write_drive(1, block_of(11));
    std::vector<uint8_t> disk(3 * 512);
    ASSERT_EQ(flash_read_blocks(nullptr, disk.data(), 0, 3), 0);
    std::vector<uint8_t> mbr(512, 0);
    // Partition entry in the standard layout: status, first CHS address, type 6, last CHS address,
    // then start sector 1 and the sector count, both little-endian. Only the low 16 bits of the
    // count are filled in, so kDriveBlocks must stay below 65536.
    const uint8_t entry[16] = {0x00, 0xff, 0xff, 0xff, 0x06, 0xff, 0xff, 0xff, 1, 0, 0, 0,
                               static_cast<uint8_t>(kDriveBlocks), static_cast<uint8_t>(kDriveBlocks >> 8), 0, 0};
    std::memcpy(mbr.data() + 446, entry, 16);
    mbr[510] = 0x55;
    mbr[511] = 0xaa;
    EXPECT_EQ(std::vector<uint8_t>(disk.begin(), disk.begin() + 512), mbr);
    EXPECT_EQ(std::vector<uint8_t>(disk.begin() + 512, disk.begin() + 1024), block_of(10));
    EXPECT_EQ(std::vector<uint8_t>(disk.begin() + 1024, disk.end()), block_of(11));
    std::vector<uint8_t> one(512);
    ASSERT_EQ(flash_read_blocks(nullptr, one.data(), 2, 1), 0);
    EXPECT_EQ(one, block_of(11));

    // An empty drive's record has no CHS values and no sectors.
    std::vector<uint8_t> empty(512);
    supervisor_flash_boot_record(empty.data(), 0);
    // The entry starts at byte 446: 447 and 451 are the first bytes of its CHS addresses, 454 the
    // low byte of the start sector, 458 the low byte of the count.
    EXPECT_EQ(empty[447], 0);
    EXPECT_EQ(empty[451], 0);
    EXPECT_EQ(empty[454], 1);
    EXPECT_EQ(empty[458], 0);
    EXPECT_EQ(empty[510], 0x55);
}

TEST_F(DriveTest, WritesToTheBootRecord) {
    const std::vector<uint8_t> two(1024, 0x11);
    const uint64_t ops = sim::flash_operation_count();
    // A write to block 0 alone is accepted and dropped: no flash operation, no dirty flag.
    EXPECT_EQ(flash_write_blocks(nullptr, two.data(), 0, 1), 0);
    EXPECT_EQ(sim::flash_operation_count(), ops);
    EXPECT_FALSE(supervisor_flash_dirty());
    // A write that runs from block 0 into the drive is refused as a whole; drive block 0 stays
    // erased.
    EXPECT_EQ(flash_write_blocks(nullptr, two.data(), 0, 2), 1);
    EXPECT_EQ(sim::flash_operation_count(), ops);
    EXPECT_EQ(read_drive(0), std::vector<uint8_t>(512, 0xff));
    // Block n of the disk is drive block n - 1.
    EXPECT_EQ(flash_write_blocks(nullptr, two.data(), 5, 2), 0);
    EXPECT_EQ(read_drive(4, 2), two);
}

TEST_F(DriveTest, OnePageEraseForTwoWritesInIt) {
    fill_page(3, 100);
    EXPECT_EQ(total_erases(), 0u);  // erased blocks were written straight
    // These blocks hold data, and NOR flash cannot set bits back to 1 without an erase, so both
    // changes wait in the page cache and share one erase at the flush.
    write_drive(3 * kBlocksPerPage + 1, block_of(900));
    write_drive(3 * kBlocksPerPage + 6, block_of(906));
    EXPECT_EQ(erases_of_page(3), 0u);
    // Reads come from the cache before the write-out.
    EXPECT_EQ(read_drive(3 * kBlocksPerPage + 1), block_of(900));
    ASSERT_EQ(port_internal_flash_flush(), 0);
    EXPECT_EQ(erases_of_page(3), 1u);
    for (uint32_t i = 0; i < kBlocksPerPage; ++i) {
        const uint32_t seed = i == 1 ? 900 : i == 6 ? 906 : 100 + i;
        EXPECT_EQ(read_drive(3 * kBlocksPerPage + i), block_of(seed)) << i;
    }
    // A second flush with nothing new erases nothing.
    ASSERT_EQ(port_internal_flash_flush(), 0);
    EXPECT_EQ(erases_of_page(3), 1u);
    // What the file holds is what a fresh start reads.
    reboot();
    for (uint32_t i = 0; i < kBlocksPerPage; ++i) {
        const uint32_t seed = i == 1 ? 900 : i == 6 ? 906 : 100 + i;
        EXPECT_EQ(read_drive(3 * kBlocksPerPage + i), block_of(seed)) << i;
    }
    const std::vector<uint8_t> image = file_bytes(path_, 3 * kPage + 512, 512);
    EXPECT_EQ(image, block_of(900));
    EXPECT_EQ(sim::flash_nor_violations(), 0u);
}

TEST_F(DriveTest, ErasedBlockOutsideTheCachedPageGoesStraightToFlash) {
    fill_page(2, 200);
    write_drive(2 * kBlocksPerPage + 3, block_of(777));  // page 2 now cached and dirty
    const uint64_t ops = sim::flash_operation_count();
    write_drive(40 * kBlocksPerPage + 5, block_of(555));  // erased: one write, no cycle
    EXPECT_EQ(sim::flash_operation_count(), ops + 1);
    EXPECT_EQ(file_bytes(path_, 40 * kPage + 5 * 512, 512), block_of(555));
    EXPECT_EQ(erases_of_page(2), 0u);
    EXPECT_EQ(read_drive(2 * kBlocksPerPage + 3), block_of(777));
    ASSERT_EQ(port_internal_flash_flush(), 0);
    EXPECT_EQ(erases_of_page(2), 1u);
    EXPECT_EQ(file_bytes(path_, 2 * kPage + 3 * 512, 512), block_of(777));
}

TEST_F(DriveTest, SwitchingPagesWritesTheFormerOneOut) {
    fill_page(5, 300);
    fill_page(6, 400);
    write_drive(5 * kBlocksPerPage, block_of(1));
    write_drive(6 * kBlocksPerPage, block_of(2));  // page 5 is put away into the log
    EXPECT_EQ(read_drive(5 * kBlocksPerPage), block_of(1));
    EXPECT_EQ(read_drive(6 * kBlocksPerPage), block_of(2));
    ASSERT_EQ(supervisor_flash_release_cache(), 0);
    EXPECT_EQ(alloc_live(), 1);  // only the row flags stay
    // One erase for each page: parking page 5 in the log must not add a second one.
    EXPECT_EQ(erases_of_page(5), 1u);
    EXPECT_EQ(erases_of_page(6), 1u);
    reboot();
    EXPECT_EQ(read_drive(5 * kBlocksPerPage), block_of(1));
    // Neighbours of the rewritten blocks must survive the erase: block 1 of page 5 still has seed
    // 300 + 1, block 7 of page 6 seed 400 + 7.
    EXPECT_EQ(read_drive(5 * kBlocksPerPage + 1), block_of(301));
    EXPECT_EQ(read_drive(6 * kBlocksPerPage), block_of(2));
    EXPECT_EQ(read_drive(6 * kBlocksPerPage + 7), block_of(407));
}

TEST_F(DriveTest, ScratchModeWithoutRam) {
    fill_page(7, 500);
    // With no allocation possible the page cannot be held in RAM, so changed blocks take the
    // scratch path in flash.
    alloc_fail_all(true);
    // The same block twice in one cycle, other blocks, over several flush cycles.
    for (uint32_t round = 0; round < 4; ++round) {
        write_drive(7 * kBlocksPerPage + 2, block_of(1000 + round));
        write_drive(7 * kBlocksPerPage + 2, block_of(2000 + round));
        // Block 2 gets 2000 + round in each round, and in round 2 also 3002. Blocks 0, 1 and 3 are
        // written once, so they end with 3000, 3001 and 3003, while block 2 ends with 2003 from
        // round 3.
        write_drive(7 * kBlocksPerPage + round, block_of(3000 + round));
        EXPECT_EQ(read_drive(7 * kBlocksPerPage + round), block_of(3000 + round));
        ASSERT_EQ(port_internal_flash_flush(), 0);
    }
    EXPECT_EQ(sim::flash_nor_violations(), 0u);
    // Restored before the reboot, because starting the drive needs memory for the row flags.
    alloc_fail_all(false);
    reboot();
    for (uint32_t i = 0; i < kBlocksPerPage; ++i) {
        uint32_t seed = 500 + i;
        if (i < 4) seed = 3000 + i;
        if (i == 2) seed = 2003;  // the last round wrote it twice
        EXPECT_EQ(read_drive(7 * kBlocksPerPage + i), block_of(seed)) << i;
    }
}

// Which allocation fails: the table, a block, or none; before or after a released cache.
TEST_F(DriveTest, LowMemoryTable) {
    struct Case {
        int fail_nth;  // 1: the table, 2..9: a block
        const char* what;
    };
    for (const Case c : {Case{1, "table"}, Case{2, "first block"}, Case{5, "a middle block"}, Case{9, "last block"}}) {
        SCOPED_TRACE(c.what);
        fill_page(10, 600);
        const int before = alloc_live();
        // Allocation 1 is the table and 2 to 9 are the eight blocks of a page. With 5, the table
        // and three blocks have succeeded and must be freed again. The failure happens once, so
        // the later cycle gets its memory without a reset.
        alloc_fail_nth(c.fail_nth);
        write_drive(10 * kBlocksPerPage + 1, block_of(61));
        EXPECT_EQ(alloc_live(), before);  // partial allocations were given back
        EXPECT_EQ(read_drive(10 * kBlocksPerPage + 1), block_of(61));
        write_drive(10 * kBlocksPerPage + 1, block_of(62));  // scratch slot reused: commits first
        write_drive(10 * kBlocksPerPage + 4, block_of(64));
        EXPECT_EQ(read_drive(10 * kBlocksPerPage + 1), block_of(62));
        ASSERT_EQ(supervisor_flash_release_cache(), 0);
        EXPECT_EQ(read_drive(10 * kBlocksPerPage + 1), block_of(62));
        EXPECT_EQ(read_drive(10 * kBlocksPerPage + 4), block_of(64));
        EXPECT_EQ(read_drive(10 * kBlocksPerPage + 5), block_of(605));
        // Memory back: the next cycle is in RAM again.
        write_drive(10 * kBlocksPerPage + 5, block_of(65));
        EXPECT_EQ(alloc_live(), before + 9);
        ASSERT_EQ(supervisor_flash_release_cache(), 0);
        EXPECT_EQ(alloc_live(), before);
        EXPECT_EQ(read_drive(10 * kBlocksPerPage + 5), block_of(65));
        EXPECT_EQ(sim::flash_nor_violations(), 0u);
        // Start over on an erased page for the next case.
        reboot();
        EXPECT_EQ(read_drive(10 * kBlocksPerPage + 1), block_of(62));
        EXPECT_EQ(read_drive(10 * kBlocksPerPage + 5), block_of(65));
        SetUp();
    }
}

TEST_F(DriveTest, NoRamForRowFlagsMeansNoDrive) {
    supervisor_flash_reset_state();
    // The first allocation during the start is the one for the row flags. Without them the drive
    // reports no blocks, and reads, writes and the flush return errors until another start
    // succeeds.
    alloc_fail_nth(1);
    supervisor_flash_init();
    EXPECT_EQ(supervisor_flash_get_block_count(), 0u);
    std::vector<uint8_t> b(512);
    EXPECT_EQ(supervisor_flash_read_blocks(b.data(), 0, 1), 1u);
    EXPECT_EQ(supervisor_flash_write_blocks(b.data(), 0, 1), 1u);
    EXPECT_EQ(flash_write_blocks(nullptr, b.data(), 1, 1), 1);
    EXPECT_EQ(port_internal_flash_flush(), -Z_ENODEV);
    supervisor_flash_init();  // memory again: found now
    EXPECT_EQ(supervisor_flash_get_block_count(), kDriveBlocks);
}

TEST_F(DriveTest, DirtyFlagHoldsTheTick) {
    const int ticks = tick_subscribers();
    fill_page(12, 700);
    EXPECT_FALSE(supervisor_flash_dirty());
    EXPECT_EQ(tick_subscribers(), ticks);
    const std::vector<uint8_t> b = block_of(71);
    // Disk block 12 * kBlocksPerPage + 1 is the first drive block of page 12. It is filled, so the
    // write stays in the cache and sets the flag.
    ASSERT_EQ(flash_write_blocks(nullptr, b.data(), 12 * kBlocksPerPage + 1, 1), 0);
    ASSERT_EQ(flash_write_blocks(nullptr, b.data(), 12 * kBlocksPerPage + 2, 1), 0);
    EXPECT_TRUE(supervisor_flash_dirty());
    EXPECT_EQ(tick_subscribers(), ticks + 1);  // once, not per write
    int32_t value = -1;
    // Code 3 is the sync request; the return value says the code is known, while `value` carries
    // the flush result.
    ASSERT_TRUE(flash_ioctl(nullptr, 3, 0, &value));
    EXPECT_EQ(value, 0);
    EXPECT_FALSE(supervisor_flash_dirty());
    EXPECT_EQ(tick_subscribers(), ticks);
    // Flushing a clean drive must not give the tick back a second time, which would take the count
    // below where it started.
    EXPECT_EQ(supervisor_flash_flush(), 0);
    EXPECT_EQ(tick_subscribers(), ticks);
    EXPECT_FALSE(tick_underflowed());
}

// A chip failure at each flash operation of a write-out: reported, data kept cached and
// dirty, the tick kept; once the chip works again the next flush gets it all out.
TEST_F(DriveTest, FlashErrorAtEveryOperationOfAFlush) {
    // Two pages in the log and one in RAM: every kind of operation of a write-out.
    fill_page(20, 800);
    fill_page(21, 810);
    fill_page(22, 820);
    ASSERT_EQ(supervisor_flash_flush(), 0);
    // Rewrites one block in each of three pages. For p = 20 that is block 20 % 8 = 4 of the page:
    // drive block 164, disk block 165 because of the boot record. The pages are already filled, so
    // the writes have to go through the cache.
    auto workload = [](uint32_t seed) {
        for (uint32_t p = 20; p < 23; ++p) {
            const std::vector<uint8_t> b = block_of(seed + p);
            ASSERT_EQ(flash_write_blocks(nullptr, b.data(), 1 + p * kBlocksPerPage + p % 8, 1), 0);
        }
    };
    // How many operations a clean write-out takes.
    workload(5000);
    const uint64_t start = sim::flash_operation_count();
    ASSERT_EQ(supervisor_flash_flush(), 0);
    const uint64_t flush_ops = sim::flash_operation_count() - start;
    ASSERT_GT(flush_ops, 6u);
    const int ticks = tick_subscribers();
    for (uint64_t k = 1; k <= flush_ops; ++k) {
        SCOPED_TRACE("failing operation " + std::to_string(k));
        // Seeds 10 apart keep the rounds distinct: round 1 writes 6030 to 6032, round 2 writes
        // 6040 to 6042, so data left from an earlier round fails the comparison.
        const uint32_t seed = 6000 + static_cast<uint32_t>(k) * 10;
        workload(seed);
        EXPECT_EQ(tick_subscribers(), ticks + 1);
        // Faults are addressed by absolute operation number, so this one is armed after the
        // workload to hit the k-th operation of the flush itself.
        sim::flash_fault(sim::FlashFaultKind::Fail, sim::flash_operation_count() + k);
        int32_t value = 0;
        ASSERT_TRUE(flash_ioctl(nullptr, 3, 0, &value));
        sim::flash_fault(sim::FlashFaultKind::None, 0);
        const uint64_t done = sim::flash_operation_count();
        EXPECT_EQ(value, -Z_EIO);
        EXPECT_TRUE(supervisor_flash_dirty());
        EXPECT_EQ(tick_subscribers(), ticks + 1);
        for (uint32_t p = 20; p < 23; ++p) {
            EXPECT_EQ(read_drive(p * kBlocksPerPage + p % 8), block_of(seed + p)) << p;
        }
        ASSERT_EQ(supervisor_flash_flush(), 0);
        EXPECT_GT(sim::flash_operation_count(), done);
        EXPECT_EQ(tick_subscribers(), ticks);
        EXPECT_FALSE(supervisor_flash_dirty());
        reboot();
        for (uint32_t p = 20; p < 23; ++p) {
            EXPECT_EQ(read_drive(p * kBlocksPerPage + p % 8), block_of(seed + p)) << p;
            // The block after the rewritten one must still have its fill seed: for p = 20 block 5
            // has 800 + 5, for p = 22 block 7 has 820 + 7.
            EXPECT_EQ(read_drive(p * kBlocksPerPage + (p + 1) % 8), block_of(800 + (p - 20) * 10 + (p + 1) % 8)) << p;
        }
    }
    EXPECT_EQ(sim::flash_nor_violations(), 0u);
}

TEST_F(DriveTest, ReleaseAfterAFailedFlushKeepsTheData) {
    fill_page(30, 900);
    write_drive(30 * kBlocksPerPage + 3, block_of(93));
    sim::flash_fault(sim::FlashFaultKind::Fail, sim::flash_operation_count() + 1);
    // The release has to keep the cache when the write-out fails, since the new data would
    // otherwise be lost; the second release then succeeds.
    EXPECT_NE(supervisor_flash_release_cache(), 0);
    sim::flash_fault(sim::FlashFaultKind::None, 0);
    EXPECT_EQ(read_drive(30 * kBlocksPerPage + 3), block_of(93));
    ASSERT_EQ(supervisor_flash_release_cache(), 0);
    reboot();
    EXPECT_EQ(read_drive(30 * kBlocksPerPage + 3), block_of(93));
}

TEST_F(DriveTest, FailedStraightWriteIsAnError) {
    sim::flash_fault(sim::FlashFaultKind::Fail, sim::flash_operation_count() + 1);
    const std::vector<uint8_t> b = block_of(3);
    // Disk block 50 is drive block 49. A straight write keeps no cached copy, so the caller gets
    // the error and the block stays erased. The fault is tied to one operation number, so the same
    // write then succeeds without disarming it.
    EXPECT_EQ(flash_write_blocks(nullptr, b.data(), 50, 1), 1);
    EXPECT_EQ(read_drive(49), std::vector<uint8_t>(512, 0xff));
    EXPECT_EQ(flash_write_blocks(nullptr, b.data(), 50, 1), 0);
    EXPECT_EQ(read_drive(49), b);
}

}  // namespace

namespace {

TEST(Writability, TheTableOfFlags) {
    struct Case {
        uint16_t flags;
        bool python, usb;
    };
    // In these rows both sides may write unless 0x20 is set without 0x80. Then only one side may:
    // 0x10 clear gives Python, 0x10 set gives USB. So 0x60 is Python only and 0x70 USB only. The
    // bits 0x40 and 0x0f change nothing.
    const Case cases[] = {
        {0x00, true, true},  {0x10, true, true},   {0x20, true, false}, {0x30, false, true},
        {0x80, true, true},  {0xa0, true, true},   {0xb0, true, true},       {0x70, false, true},
        {0x60, true, false}, {0x0f, true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(filesystem_flags_writable_by_python(c.flags), c.python) << std::hex << c.flags;
        EXPECT_EQ(filesystem_flags_writable_by_usb(c.flags), c.usb) << std::hex << c.flags;
    }
}

}  // namespace
