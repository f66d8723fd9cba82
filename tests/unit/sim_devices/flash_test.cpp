// The QSPI NOR flash model over its image file, and the flash map.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>
#include <zephyr/drivers/flash.h>
#include <zephyr/storage/flash_map.h>
#include <sim/flash.h>
#include <zephyr/sys/errno_values.h>

namespace {

// Every flash call below goes to this one device, so its operation, violation and erase counters
// carry on from test to test. Tests therefore read a counter first and check the difference, not
// an absolute value.
const device* qspi() { return DEVICE_DT_GET(DT_NODELABEL(mx25r64)); }

// The process id keeps test programs running side by side apart, and the name keeps files within
// one process apart. getpid() differs after fork(), so a path used by both parent and child has to
// be built before the fork.
std::string temp_path(const std::string& name) {
    return testing::TempDir() + "emberlyn_flash_" + std::to_string(getpid()) + "_" + name;
}

// The image as the file holds it, read independently of the model.
std::vector<uint8_t> file_bytes(const std::string& path) {
    // A file that can't be opened gives an empty vector, so callers check the size or compare
    // contents. Data the model still held in its own memory would be missing here, so a match also
    // shows that the flash call had reached the file.
    std::vector<uint8_t> bytes;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        // fread returns fewer bytes near the end of the file and then 0, which ends the loop; a
        // read error ends it the same way.
        uint8_t buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
        std::fclose(f);
    }
    return bytes;
}

class FlashTest : public testing::Test {
protected:
    void SetUp() override {
        path_ = temp_path(testing::UnitTest::GetInstance()->current_test_info()->name());
        // An image left by an earlier aborted run would bring its old contents along. Removing it
        // first makes flash_open start from a new, erased one.
        std::remove(path_.c_str());
        std::string error;
        ASSERT_TRUE(sim::flash_open(path_, &error)) << error;
        // The fault setting lives in the model, not in the fixture, so it is cleared before the
        // test issues any operation.
        sim::flash_fault(sim::FlashFaultKind::None, 0);
    }
    // This runs even when an ASSERT ends the test early, so an armed fault does not reach the next
    // test.
    void TearDown() override {
        sim::flash_fault(sim::FlashFaultKind::None, 0);
        std::remove(path_.c_str());
    }
    std::string path_;
};

TEST_F(FlashTest, NewImageIsErasedAndFullSize) {
    const std::vector<uint8_t> image = file_bytes(path_);
    ASSERT_EQ(image.size(), sim::kFlashSize);
    // Counting 0xff bytes against the full size catches a single programmed byte anywhere in the
    // image.
    EXPECT_EQ(std::count(image.begin(), image.end(), 0xff), static_cast<long>(sim::kFlashSize));
    EXPECT_TRUE(device_is_ready(qspi()));
    uint8_t buf[16];
    // The 16 bytes end exactly at kFlashSize, so this also shows that the last address can be
    // read.
    ASSERT_EQ(flash_read(qspi(), sim::kFlashSize - sizeof buf, buf, sizeof buf), 0);
    for (uint8_t b : buf) EXPECT_EQ(b, 0xff);
}

TEST_F(FlashTest, WrongSizedImageIsRefusedAndLeftAlone) {
    const std::string bad = temp_path("bad");
    {
        // The inner scope closes the stream, which flushes all 1000 bytes before flash_open looks
        // at the file.
        std::ofstream out(bad, std::ios::binary);
        out << std::string(1000, 'x');
    }
    std::string error;
    EXPECT_FALSE(sim::flash_open(bad, &error));
    // The message has to name the size that was found. The byte comparison after it shows that the
    // refused file was neither padded, cut nor erased.
    EXPECT_NE(error.find("1000"), std::string::npos) << error;
    EXPECT_EQ(file_bytes(bad), std::vector<uint8_t>(1000, 'x'));
    std::remove(bad.c_str());
}

TEST_F(FlashTest, GeometryAndParameters) {
    EXPECT_EQ(flash_get_page_count(qspi()), sim::kFlashSize / sim::kFlashPageSize);
    const flash_parameters* p = flash_get_parameters(qspi());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->erase_value, 0xff);
    // A write block of one byte is what lets the other tests write single bytes and odd lengths at
    // any offset.
    EXPECT_EQ(p->write_block_size, 1u);
    EXPECT_EQ(flash_get_write_block_size(qspi()), 1u);
    flash_pages_info info{};
    // With 2048 pages of 4096 bytes, 2047 is the last valid index and its page starts at 8384512.
    // Index 2048 is the first one refused.
    ASSERT_EQ(flash_get_page_info_by_idx(qspi(), 2047, &info), 0);
    EXPECT_EQ(info.start_offset, static_cast<off_t>(2047 * 4096));
    EXPECT_EQ(info.size, 4096u);
    EXPECT_EQ(info.index, 2047u);
    EXPECT_EQ(flash_get_page_info_by_idx(qspi(), 2048, &info), -Z_EINVAL);
    // An offset inside a page resolves to the page that holds it: 20497 lies 17 bytes into page 5,
    // which starts at 20480.
    ASSERT_EQ(flash_get_page_info_by_offs(qspi(), 4096 * 5 + 17, &info), 0);
    EXPECT_EQ(info.index, 5u);
    EXPECT_EQ(info.start_offset, 4096 * 5);
    EXPECT_EQ(flash_get_page_info_by_offs(qspi(), sim::kFlashSize, &info), -Z_EINVAL);
}

TEST_F(FlashTest, WritesCanOnlyClearBits) {
    struct Case {
        uint8_t old_value, new_value;
    };
    const Case cases[] = {
        {0xff, 0x5a},  // erased: any value goes in
        {0xf0, 0x30},  // clears more bits: fine
        {0x0f, 0x0f},  // same value: fine
        {0x0f, 0xf0},  // sets bits: violation, cells keep the AND (0x00)
        {0x5a, 0xa5},  // violation, AND = 0x00
        {0x3c, 0x7e},  // violation, AND = 0x3c
        {0x00, 0xff},  // "erasing" by writing is a violation; stays 0x00
    };
    // Each case gets its own erased cell in page 3, at 12388, 12395 and so on, so no case inherits
    // bits cleared by the one before.
    off_t offset = 3 * 4096 + 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "old " << int(c.old_value) << " new " << int(c.new_value));
        // Writing the old value into an erased cell clears bits only, so it succeeds. The
        // violation counter is read after it and covers just the second write.
        ASSERT_EQ(flash_write(qspi(), offset, &c.old_value, 1), 0);
        const uint64_t before = sim::flash_nor_violations();
        // A bit set in the new value but clear in the old one is a violation. For 0x3c to 0x7e
        // this gives 0x7e & ~0x3c = 0x42, which is not zero, and the cell keeps 0x3c & 0x7e =
        // 0x3c.
        const bool sets_bits = (c.new_value & ~c.old_value) != 0;
        EXPECT_EQ(flash_write(qspi(), offset, &c.new_value, 1), sets_bits ? -Z_EIO : 0);
        EXPECT_EQ(sim::flash_nor_violations(), before + (sets_bits ? 1 : 0));
        // The AND is expected after a violation too: the write reports an error, yet the cell is
        // still programmed.
        const uint8_t expect = c.old_value & c.new_value;
        uint8_t got = 0;
        ASSERT_EQ(flash_read(qspi(), offset, &got, 1), 0);
        EXPECT_EQ(got, expect);
        // Image bytes sit at their flash offset with no header, so the offset indexes the file
        // directly.
        EXPECT_EQ(file_bytes(path_)[offset], expect);
        offset += 7;
    }
}

TEST_F(FlashTest, OneViolatingByteInALongWriteStillWritesTheRest) {
    std::vector<uint8_t> first(64, 0x0f);
    ASSERT_EQ(flash_write(qspi(), 8192, first.data(), first.size()), 0);
    std::vector<uint8_t> second(64, 0x03);
    second[10] = 0x80;  // this byte tries to set bit 7
    EXPECT_EQ(flash_write(qspi(), 8192, second.data(), second.size()), -Z_EIO);
    std::vector<uint8_t> got(64);
    ASSERT_EQ(flash_read(qspi(), 8192, got.data(), got.size()), 0);
    // Byte 10 becomes 0x0f & 0x80 = 0x00 and the others 0x0f & 0x03 = 0x03. An -Z_EIO from a
    // violation therefore doesn't mean that the data was left alone.
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], i == 10 ? 0x00 : 0x03) << i;
}

TEST_F(FlashTest, EraseRestoresErasedValueAndCountsPerPage) {
    const std::vector<uint32_t> before = sim::flash_erase_counts();
    ASSERT_EQ(before.size(), 2048u);
    std::vector<uint8_t> zeros(2 * 4096, 0);
    ASSERT_EQ(flash_write(qspi(), 3 * 4096, zeros.data(), zeros.size()), 0);
    // Page 3 is erased alone and then again together with page 4, so the expected increases are 2
    // and 1. A multi-page erase counts once for each page it covers.
    ASSERT_EQ(flash_erase(qspi(), 3 * 4096, 4096), 0);
    ASSERT_EQ(flash_erase(qspi(), 3 * 4096, 2 * 4096), 0);
    const std::vector<uint32_t> after = sim::flash_erase_counts();
    // Going through all 2048 pages also catches an erase booked on the wrong page.
    for (size_t page = 0; page < after.size(); ++page) {
        const uint32_t expect = page == 3 ? 2 : page == 4 ? 1 : 0;
        EXPECT_EQ(after[page] - before[page], expect) << "page " << page;
    }
    const std::vector<uint8_t> image = file_bytes(path_);
    EXPECT_EQ(std::count(image.begin() + 3 * 4096, image.begin() + 5 * 4096, 0xff), 2 * 4096);
    // Erased cells take any value again without a violation.
    const uint64_t violations = sim::flash_nor_violations();
    const uint8_t v = 0x12;
    EXPECT_EQ(flash_write(qspi(), 3 * 4096, &v, 1), 0);
    EXPECT_EQ(sim::flash_nor_violations(), violations);
}

TEST_F(FlashTest, BadRangesAreRejectedWithoutAnOperation) {
    // Faults are aimed at operation numbers, so a call refused for its range must not use one up.
    // The count is compared again after all the cases.
    const uint64_t ops = sim::flash_operation_count();
    uint8_t buf[8] = {};
    struct Case {
        const char* what;
        std::function<int()> call;
    };
    const Case cases[] = {
        {"erase not page aligned", [] { return flash_erase(qspi(), 100, 4096); }},
        {"erase partial page", [] { return flash_erase(qspi(), 4096, 100); }},
        {"erase past the end", [] { return flash_erase(qspi(), sim::kFlashSize - 4096, 8192); }},
        {"write past the end", [&] { return flash_write(qspi(), sim::kFlashSize - 4, buf, 8); }},
        {"write at negative offset", [&] { return flash_write(qspi(), -1, buf, 1); }},
        {"read past the end", [&] { return flash_read(qspi(), sim::kFlashSize, buf, 1); }},
    };
    // The write at kFlashSize - 4 has four bytes inside the chip and four beyond it, and is
    // refused as a whole.
    for (const Case& c : cases) EXPECT_EQ(c.call(), -Z_EINVAL) << c.what;
    EXPECT_EQ(sim::flash_operation_count(), ops);
    // Reaching exactly the end is fine.
    EXPECT_EQ(flash_read(qspi(), sim::kFlashSize - 8, buf, 8), 0);
}

TEST_F(FlashTest, FailedOperationChangesNothing) {
    const uint8_t a[4] = {1, 2, 3, 4};
    ASSERT_EQ(flash_write(qspi(), 0, a, 4), 0);
    const uint64_t n = sim::flash_operation_count();
    const std::vector<uint32_t> erases = sim::flash_erase_counts();

    // The fault takes an absolute operation number, not a distance from now. With n operations
    // done, n + 2 lets the next write through and fails the one after it.
    sim::flash_fault(sim::FlashFaultKind::Fail, n + 2);
    // Zeros can be written over any value without a violation, so the later -Z_EIO can only come
    // from the fault, and even a partly applied write would change the bytes 1, 2, 3, 4.
    const uint8_t b[4] = {0, 0, 0, 0};
    EXPECT_EQ(flash_write(qspi(), 8, b, 4), 0);           // op n+1
    // The snapshot is taken after operation n+1, so it includes that write and differs from a
    // later image only if the failed operation changed something.
    const std::vector<uint8_t> image = file_bytes(path_);
    EXPECT_EQ(flash_write(qspi(), 0, b, 4), -Z_EIO);        // op n+2 fails
    EXPECT_EQ(file_bytes(path_), image);
    uint8_t got[4];
    ASSERT_EQ(flash_read(qspi(), 0, got, 4), 0);
    EXPECT_EQ(std::vector<uint8_t>(got, got + 4), std::vector<uint8_t>(a, a + 4));
    // The failed write still took a number, while the read took none. That is why the next fault
    // is aimed at n + 3.
    EXPECT_EQ(sim::flash_operation_count(), n + 2);

    // An erase can fail the same way, leaving data and erase counters alone.
    sim::flash_fault(sim::FlashFaultKind::Fail, n + 3);
    EXPECT_EQ(flash_erase(qspi(), 0, 4096), -Z_EIO);
    EXPECT_EQ(file_bytes(path_), image);
    EXPECT_EQ(sim::flash_erase_counts(), erases);
    // The fault was for that operation only.
    EXPECT_EQ(flash_erase(qspi(), 0, 4096), 0);
    EXPECT_EQ(sim::flash_erase_counts()[0], erases[0] + 1);
}

TEST_F(FlashTest, ContentSurvivesReopening) {
    const char text[] = "kept on the chip";
    // sizeof includes the terminating zero, so the text read back is a complete string. The 17
    // bytes start 576 bytes into page 30.
    ASSERT_EQ(flash_write(qspi(), 123456, text, sizeof text), 0);
    std::string error;
    ASSERT_TRUE(sim::flash_open(path_, &error)) << error;
    char got[sizeof text] = {};
    ASSERT_EQ(flash_read(qspi(), 123456, got, sizeof got), 0);
    EXPECT_STREQ(got, text);
}

// A scripted workload: erases and (sometimes bit-setting) writes over a few pages.
struct Op {
    bool erase;
    off_t offset;
    std::vector<uint8_t> data;  // write only
    size_t size;                // erase only
};

std::vector<Op> workload() {
    // The fixed seed gives the same operations in each run, so a failing cut can be repeated.
    std::mt19937 rng(1234);
    std::vector<Op> ops;
    for (int i = 0; i < 40; ++i) {
        const off_t page = static_cast<off_t>(rng() % 4) * 4096;
        if (rng() % 5 == 0) {
            ops.push_back({true, page, {}, rng() % 2 ? 4096u : 8192u});
        } else {
            std::vector<uint8_t> data(1 + rng() % 700);
            for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
            // Writes start at most 2999 bytes into a page and are at most 700 bytes long, so they
            // stay within it. Only an 8192-byte erase crosses a page boundary, reaching page 4
            // when it starts at page 3.
            ops.push_back({false, page + static_cast<off_t>(rng() % 3000), std::move(data), 0});
        }
    }
    return ops;
}

// The results are dropped because a violating write still changes cells, and the same list has the
// same effect on any image that starts erased. The caller must keep count within ops.size().
void run(const std::vector<Op>& ops, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const Op& op = ops[i];
        if (op.erase) {
            flash_erase(qspi(), op.offset, op.size);
        } else {
            flash_write(qspi(), op.offset, op.data.data(), op.data.size());  // may violate: -Z_EIO
        }
    }
}

TEST_F(FlashTest, PowerCutLeavesExactlyTheEarlierOperations) {
    constexpr int kCompleted = 0x42;
    const std::vector<Op> ops = workload();
    // The cuts cover the first operation, where the image must still be fully erased, two in
    // between, and the last of the 40.
    for (size_t cut : {size_t{1}, size_t{2}, size_t{17}, ops.size()}) {
        SCOPED_TRACE(testing::Message() << "cut at operation " << cut);
        const std::string victim = temp_path("victim");
        const std::string reference = temp_path("reference");
        std::remove(victim.c_str());
        std::remove(reference.c_str());

        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::string error;
            // _exit ends the child without running the test framework's cleanup or flushing output
            // buffers copied from the parent. Status 3 means that the open failed and kCompleted
            // that no cut happened; any other exit status is taken as the cut.
            if (!sim::flash_open(victim, &error)) _exit(3);
            // Operations are counted since the chip started; this chip started in the parent.
            sim::flash_fault(sim::FlashFaultKind::PowerCut, sim::flash_operation_count() + cut);
            run(ops, ops.size());
            _exit(kCompleted);
        }
        int status = 0;
        // Waiting first ensures that the child has finished with the victim image before the
        // parent reads it.
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "the chip died of a signal, not a power cut";
        EXPECT_NE(WEXITSTATUS(status), kCompleted) << "the workload ran past the cut";
        EXPECT_NE(WEXITSTATUS(status), 3) << "the child could not open its image";

        std::string error;
        ASSERT_TRUE(sim::flash_open(reference, &error)) << error;
        // For cut 17 the reference gets operations 1 to 16, that is ops[0] to ops[15]. The
        // interrupted one is ops[16].
        run(ops, cut - 1);
        const std::vector<uint8_t> got = file_bytes(victim);
        const std::vector<uint8_t> want = file_bytes(reference);
        ASSERT_EQ(got.size(), sim::kFlashSize);
        EXPECT_TRUE(got == want) << "the image differs from operations 1..N-1";
        // Operation N itself would have left a mark, so a cut after it would show.
        run(std::vector<Op>(ops.begin() + static_cast<long>(cut - 1), ops.end()), 1);
        EXPECT_FALSE(file_bytes(reference) == got) << "operation N changes nothing; pick another cut";
        std::remove(victim.c_str());
        std::remove(reference.c_str());
    }
    std::string error;
    // The model was last opened on a reference image that is now deleted, so it is put back on the
    // fixture's own file.
    ASSERT_TRUE(sim::flash_open(path_, &error)) << error;
}

TEST(FlashMap, PartitionsAreTheDksInternalOnes) {
    struct Seen {
        std::vector<std::string> labels;
        std::vector<const flash_area*> areas;
    } seen;
    // The callback is a plain function pointer, so the lambda captures nothing and collects its
    // results through the user pointer.
    flash_area_foreach(
        [](const flash_area* fa, void* user) {
            auto* s = static_cast<Seen*>(user);
            s->labels.push_back(flash_area_label(fa));
            s->areas.push_back(fa);
        },
        &seen);
    const std::vector<std::string> want = {"mcuboot", "image-0", "image-0-nonsecure", "image-1",
                                           "image-1-nonsecure", "tfm-ps", "tfm-its", "tfm-otp", "storage"};
    EXPECT_EQ(seen.labels, want);
    const device* internal = DEVICE_DT_GET(DT_NODELABEL(flash_controller));
    off_t end = 0;
    for (size_t i = 0; i < seen.areas.size(); ++i) {
        const flash_area* fa = seen.areas[i];
        // Ids equal positions in the list, 0 to 8, which makes 9 the first unknown id in the last
        // check of this test.
        EXPECT_EQ(fa->fa_id, i);
        // No partition lies on the QSPI chip: the whole chip is free for the drive.
        EXPECT_EQ(flash_area_get_device(fa), internal);
        // Each partition must start where the previous one ended. Starting at 0 and ending at 1
        // MiB, this rules out gaps and overlaps.
        EXPECT_EQ(fa->fa_off, end) << "partitions are contiguous";
        end = fa->fa_off + static_cast<off_t>(fa->fa_size);
    }
    EXPECT_EQ(end, 1024 * 1024);
    EXPECT_TRUE(device_is_ready(internal));

    const flash_area* storage = nullptr;
    ASSERT_EQ(flash_area_open(FIXED_PARTITION_ID(storage_partition), &storage), 0);
    EXPECT_STREQ(flash_area_label(storage), "storage");
    EXPECT_EQ(flash_area_open(9, &storage), -Z_ENOENT);
}

TEST(FlashMap, SectorsOfAPartition) {
    flash_sector sectors[16];
    // count goes in as the room in the array and comes back as the number of sectors filled in.
    uint32_t count = 16;
    ASSERT_EQ(flash_area_get_sectors(FIXED_PARTITION_ID(storage_partition), &count, sectors), 0);
    ASSERT_EQ(count, 8u);
    for (uint32_t i = 0; i < count; ++i) {
        // Sector offsets count from the start of the partition, not of the flash, so the first is
        // 0 and the eighth 28672.
        EXPECT_EQ(sectors[i].fs_off, static_cast<off_t>(i * 4096));
        EXPECT_EQ(sectors[i].fs_size, 4096u);
    }
    count = 4;
    EXPECT_EQ(flash_area_get_sectors(FIXED_PARTITION_ID(storage_partition), &count, sectors), -Z_ENOMEM);
    // The count is set again so that the unknown id is the one thing wrong with this call.
    count = 16;
    EXPECT_EQ(flash_area_get_sectors(42, &count, sectors), -Z_ENOENT);
}

TEST_F(FlashTest, AreaCallsOnACallerBuiltAreaReachTheDevice) {
    // The firmware builds its own area record over the uncovered QSPI chip.
    const flash_area drive = {0, 0, 0, 8192, 3 * 4096, qspi(), nullptr};
    const uint8_t data[3] = {7, 8, 9};
    // Area offsets are relative: 4101 in an area that starts at 8192 is chip offset 12293, in page
    // 3. Reading through the device confirms the sum.
    ASSERT_EQ(flash_area_write(&drive, 4096 + 5, data, 3), 0);
    uint8_t got[3];
    ASSERT_EQ(flash_read(qspi(), 8192 + 4096 + 5, got, 3), 0);
    EXPECT_EQ(std::vector<uint8_t>(got, got + 3), std::vector<uint8_t>(data, data + 3));
    ASSERT_EQ(flash_area_read(&drive, 4096 + 5, got, 3), 0);
    EXPECT_EQ(got[2], 9);
    EXPECT_EQ(flash_area_erase(&drive, 4096, 4096), 0);
    ASSERT_EQ(flash_read(qspi(), 8192 + 4096 + 5, got, 3), 0);
    EXPECT_EQ(got[0], 0xff);
    // The limit is the area's 12288 bytes, not the chip's end. Two bytes at 12287 go one past it
    // and are refused although the chip has room there.
    EXPECT_EQ(flash_area_write(&drive, 3 * 4096 - 1, data, 2), -Z_EINVAL);
    EXPECT_EQ(flash_area_erase(&drive, 3 * 4096, 4096), -Z_EINVAL);
    EXPECT_EQ(flash_area_erased_val(&drive), 0xff);
}

}  // namespace
