// Random file operations checked against an in-memory model of the files, then against
// fsck and (on FAT) mtools.
#include "fat_support.h"

#include <fstream>
#include <random>

using namespace fattest;

namespace {

// Runs one random sequence of file operations on two sides at once: the volume under test and a
// map from path to expected bytes. Each step picks a path and an operation, applies it to both and
// compares result codes, sizes, positions or data. Handles are opened and closed within a step, so
// a remount never meets an open file. At the end each surviving file is read back, and the image
// is unmounted before outside tools look at it.
struct ModelKind {
    const char* name;
    uint64_t bytes;
    BYTE opt;
    const char* mkfs;
};

class Model : public Volume, public ::testing::WithParamInterface<ModelKind> {};

}  // namespace

// The map must change only when the volume is expected to change, because one missed update makes
// later steps fail far from their cause.
TEST_P(Model, RandomOperationsMatchTheModel) {
    format(GetParam().bytes, GetParam().opt, GetParam().mkfs);
    std::map<std::string, std::string> model;
    const std::vector<std::string> names = {"/alpha.bin", "/Beta file.dat", "/d/gamma", "/d/Δelta ünïcode.txt",
                                            "/d/e/a rather long name for a file.bin"};
    ASSERT_EQ(f_mkdir(&fs, "/d"), FR_OK);
    ASSERT_EQ(f_mkdir(&fs, "/d/e"), FR_OK);
    // The seed depends only on the volume size, so a failing step comes back on the next run,
    // while the kinds, whose sizes all differ, get different sequences.
    std::mt19937 rng(GetParam().bytes ^ 99);
    auto rnd = [&](uint32_t n) { return n ? rng() % n : 0; };

    for (int step = 0; step < 250; step++) {
        const std::string& name = names[rnd(UINT(names.size()))];
        bool exists = model.count(name) != 0;
        uint32_t op = rnd(10);
        SCOPED_TRACE("step " + std::to_string(step) + " " + name);
        if (op < 6) {
            // A session on one open file.
            BYTE mode = FA_READ | FA_WRITE | (rnd(4) == 0 ? FA_CREATE_ALWAYS : FA_OPEN_ALWAYS);
            FIL f;
            ASSERT_EQ(f_open(&fs, &f, name.c_str(), mode), FR_OK);
            // Indexing inserts an empty string for a new path, just as either open mode creates
            // the file. This is why exists is computed before the session.
            std::string& m = model[name];
            if (mode & FA_CREATE_ALWAYS) m.clear();
            ASSERT_EQ(f_size(&f), m.size());
            FSIZE_t pos = 0;
            for (int k = 0; k < 6; k++) {
                uint32_t a = rnd(5);
                if (a == 0) {
                    // The target may lie up to 2999 bytes past the end. The model does not grow
                    // here, only at a later write.
                    pos = rnd(UINT(m.size() + 3000));
                    ASSERT_EQ(f_lseek(&f, pos), FR_OK);
                } else if (a <= 2) {
                    std::string data = pattern(rnd(9000), rng());
                    UINT bw;
                    ASSERT_EQ(f_write(&f, data.data(), UINT(data.size()), &bw), FR_OK);
                    ASSERT_EQ(bw, data.size());
                    // Padding first keeps pos within the string, which replace requires. With 100
                    // bytes, pos 90 and 30 bytes of data, 10 bytes are overwritten and 20
                    // appended, giving 120.
                    if (m.size() < pos) m.resize(size_t(pos), '\0');
                    m.replace(size_t(pos), std::min(data.size(), m.size() - size_t(pos)), data);
                    pos += data.size();
                } else if (a == 3) {
                    UINT want = rnd(12000);
                    std::string got(want, '\0');
                    UINT br;
                    ASSERT_EQ(f_read(&f, got.data(), want, &br), FR_OK);
                    got.resize(br);
                    // A position at or past the end must give zero bytes and FR_OK, not an error.
                    std::string exp = pos < m.size() ? m.substr(size_t(pos), want) : "";
                    ASSERT_TRUE(same_data(got, exp)) << "read at " << pos;
                    pos += br;
                } else {
                    if (pos < m.size()) {
                        ASSERT_EQ(f_truncate(&f), FR_OK);
                        m.resize(size_t(pos));
                    }
                }
                ASSERT_EQ(f_tell(&f), pos);
            }
            ASSERT_EQ(f_close(&f), FR_OK);
        } else if (op == 6) {
            EXPECT_EQ(f_unlink(&fs, name.c_str()), exists ? FR_OK : FR_NO_FILE);
            model.erase(name);
        } else if (op == 7) {
            const std::string& to = names[rnd(UINT(names.size()))];
            // The order of the tests matters: a missing source gives FR_NO_FILE even when both
            // names are equal, and a rename onto itself succeeds although the target exists.
            FRESULT want = !exists ? FR_NO_FILE : to == name ? FR_OK : model.count(to) ? FR_EXIST : FR_OK;
            EXPECT_EQ(f_rename(&fs, name.c_str(), to.c_str()), want) << "to " << to;
            if (want == FR_OK && to != name) {
                model[to] = model[name];
                model.erase(name);
            }
        } else if (op == 8) {
            remount();
        } else {
            std::string got;
            FRESULT res;
            bool ok = read_file(fs, name, &got, &res);
            EXPECT_EQ(ok, exists) << res;
            if (exists) {
                EXPECT_TRUE(same_data(got, model[name]));
            }
        }
    }
    // With an empty model the loops below would check nothing and still pass.
    ASSERT_FALSE(model.empty());
    for (const auto& [n, data] : model) {
        std::string got;
        ASSERT_TRUE(read_file(fs, n, &got)) << n;
        EXPECT_TRUE(same_data(got, data)) << n;
    }
    bool ex = exfat();
    unmount();
    expect_clean(img, ex);
    if (!ex) {
        for (const auto& [n, data] : model) {
            std::string out = file("out.bin");
            // The -n option lets mcopy overwrite out.bin, which is reused for each file.
            Shell r = sh("mcopy -n -i " + q(img) + " " + q("::" + n) + " " + q(out));
            ASSERT_EQ(r.rc, 0) << r.out;
            std::ifstream in(out, std::ios::binary);
            EXPECT_TRUE(same_data(std::string(std::istreambuf_iterator<char>(in), {}), data)) << n;
        }
    }
}

// One sector per cluster gives long chains even for small files. It also fits the FAT types: 24
// MiB is 49152 sectors, below the FAT32 threshold of 65525 clusters, while 36 MiB is 73728.
INSTANTIATE_TEST_SUITE_P(Kinds, Model,
                         ::testing::Values(ModelKind{"fat12_own", 3 << 20, FM_FAT | FM_SFD, ""},
                                           ModelKind{"fat16_small_clusters", 24 << 20, 0, "mkfs.fat -F 16 -s 1"},
                                           ModelKind{"fat32_mkfs", 36 << 20, 0, "mkfs.fat -F 32 -s 1"},
                                           ModelKind{"exfat_own", 16 << 20, FM_EXFAT | FM_SFD, ""},
                                           ModelKind{"exfat_mkfs", 40 << 20, 0, "mkfs.exfat -c 512"}),
                         [](const auto& info) { return std::string(info.param.name); });
