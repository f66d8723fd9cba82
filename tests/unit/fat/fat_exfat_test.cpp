// exFAT specifics: files without a FAT chain, valid data length, entry-set checksums,
// sizes beyond 4 GiB.
#include "fat_support.h"

using namespace fattest;

namespace {

// Reads n bytes as a little-endian number, starting from the highest one: for the bytes 88 13, v
// becomes 0x13 and then 0x13 << 8 | 0x88 = 5000. The cast to uint8_t matters because a char of
// 0x80 or more may be negative and would spread ones over the upper bytes.
uint64_t ld(const std::string& s, size_t o, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; i--) v = v << 8 | uint8_t(s[o + i]);
    return v;
}
// The inverse of ld. It overwrites bytes in place and does not grow the string, so s must already
// hold o + n bytes.
void st(std::string& s, size_t o, int n, uint64_t v) {
    for (int i = 0; i < n; i++) s[o + i] = char(v >> (8 * i));
}

// Raw view of an exFAT image, independent of the engine.
struct RawExfat {
    std::string img;
    uint64_t heap, csize, root, fatoff;
    explicit RawExfat(const std::string& path) : img(path) {
        std::string b = read_bytes(img, 0, 512);
        // The boot sector gives the FAT and heap positions in sectors. Multiplying by 512 makes
        // them byte offsets, which holds for 512-byte sectors and a volume that starts at byte 0
        // of the image.
        fatoff = ld(b, 80, 4) * 512;
        heap = ld(b, 88, 4) * 512;
        // Byte 109 is a shift and not a count: 3 means 8 sectors, so 4096 bytes.
        csize = 512ull << uint8_t(b[109]);
        root = ld(b, 96, 4);
    }
    // Cluster numbers start at 2, so cluster 2 sits right at the heap's start. A c of 0 or 1 would
    // wrap around.
    uint64_t cluster(uint64_t c) const { return heap + (c - 2) * csize; }
    // Offset of the entry set named `name` (ASCII) in the root's first cluster, and its length.
    bool find(const std::string& name, uint64_t* off, unsigned* nent) const {
        std::string d = read_bytes(img, cluster(root), size_t(csize));
        for (size_t i = 0; i + 32 <= d.size(); i += 32) {
            // 0x85 marks a file entry in use. Deletion clears the top bit, so old sets are passed
            // over, and so are stream and name entries, which have other types.
            if (uint8_t(d[i]) != 0x85) continue;
            // The stored count covers the entries that follow this one, hence the + 1.
            unsigned n = uint8_t(d[i + 1]) + 1;
            unsigned nl = uint8_t(d[i + 32 + 3]);
            std::string got;
            // Names start 64 bytes in, after the file and stream entries. A name entry holds 15
            // UTF-16 units from its byte 2 on, so unit 15 lies at i + 64 + 32 + 2. Taking just the
            // low byte is enough for ASCII.
            for (unsigned k = 0; k < nl; k++) got += char(d[i + 64 + (k / 15) * 32 + 2 + (k % 15) * 2]);
            if (got == name) {
                *off = cluster(root) + i;
                *nent = n;
                return true;
            }
        }
        return false;
    }
    static void fix_checksum(std::string& set) {
        uint16_t sum = 0;
        for (size_t i = 0; i < set.size(); i++) {
            if (i == 2 || i == 3) continue;
            // Rotates the 16-bit sum right by one bit and adds the next byte: a sum of 1 turns
            // into 0x8000 plus the byte. Bytes 2 and 3 are skipped above because the result itself
            // is stored there.
            sum = uint16_t(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + uint8_t(set[i]));
        }
        st(set, 2, 2, sum);
    }
};

class Exfat : public Volume {
protected:
    // A failed read comes back as text such as "<2>", so it cannot pass for an empty file and the
    // code shows up in the result.
    std::string content(const std::string& path) {
        std::string s;
        FRESULT r;
        if (!read_file(fs, path, &s, &r)) return "<" + std::to_string(r) + ">";
        return s;
    }
    // Rewrites the stream entry of `name` through `edit`, keeping the checksum right.
    template <class F>
    void patch_stream(const std::string& name, F edit) {
        // The edit goes to the image file behind the engine's back. Without the unmount before and
        // the remount after it, the engine could keep working from what it had already loaded.
        unmount();
        RawExfat raw(img);
        uint64_t off;
        unsigned n;
        ASSERT_TRUE(raw.find(name, &off, &n)) << name;
        std::string set = read_bytes(img, off, n * 32);
        // The string holds the whole set: file entry at 0, stream entry at 32, names from 64.
        // Edits therefore address stream fields as 32 + x, with the flags at x = 1, valid length
        // at 8, first cluster at 20 and size at 24.
        edit(set, raw);
        RawExfat::fix_checksum(set);
        write_bytes(img, off, set);
        remount();
    }
};

}  // namespace

TEST_F(Exfat, FilesWithoutAFatChain) {
    format(16 << 20, FM_EXFAT | FM_SFD);
    const UINT cs = fs.csize * 512;
    // Ends 100 bytes short of five clusters, so the last cluster is partly filled and the later
    // append has to start inside it.
    const std::string data = pattern(5 * cs - 100, 1);
    ASSERT_EQ(write_file(fs, "/contig.bin", data), "");
    ASSERT_EQ(write_file(fs, "/after.bin", "blocks the next cluster"), "");
    ASSERT_EQ(write_file(fs, "/shrink.bin", pattern(4 * cs, 2)), "");
    // Mark both as contiguous and wipe their FAT entries: only the run describes them now.
    for (const char* n : {"contig.bin", "shrink.bin"}) {
        DWORD first = 0;
        patch_stream(n, [&](std::string& set, RawExfat& raw) {
            // Bit 0x02 says that the clusters are consecutive and the FAT is not to be consulted.
            // The other flag bits stay as they are.
            set[32 + 1] = char(set[32 + 1] | 0x02);
            first = DWORD(ld(set, 32 + 20, 4));
            uint64_t len = ld(set, 32 + 24, 8);
            // The length is rounded up to whole clusters: 5 * cs - 100 bytes give 5 entries to
            // wipe, 4 * cs bytes give 4. If the engine still followed the FAT, it would now find
            // zeros there.
            for (uint64_t c = first; c < first + (len + cs - 1) / cs; c++)
                write_bytes(img, raw.fatoff + c * 4, std::string(4, '\0'));
        });
    }
    expect_clean_now();
    EXPECT_TRUE(same_data(content("/contig.bin"), data));
    // Growing past the run turns the file back into a chained one.
    const std::string more = pattern(3 * cs, 3);
    // The file grows from 5 * cs - 100 to 8 * cs - 100 bytes, so from five clusters to eight. The
    // FAT entries of the first five were wiped, so a chained file needs them written anew, which
    // the read below confirms.
    ASSERT_EQ(write_file(fs, "/contig.bin", more, FA_WRITE | FA_OPEN_APPEND), "");
    EXPECT_TRUE(same_data(content("/contig.bin"), data + more));
    // Shrinking a contiguous file frees the tail of its run.
    DWORD free0, free1;
    ASSERT_EQ(f_getfree(&fs, &free0), FR_OK);
    FIL f;
    ASSERT_EQ(f_open(&fs, &f, "/shrink.bin", FA_WRITE), FR_OK);
    // Keeping cs + 1 bytes needs two of the four clusters, so exactly two come free.
    ASSERT_EQ(f_lseek(&f, cs + 1), FR_OK);
    ASSERT_EQ(f_truncate(&f), FR_OK);
    ASSERT_EQ(f_close(&f), FR_OK);
    ASSERT_EQ(f_getfree(&fs, &free1), FR_OK);
    EXPECT_EQ(free1 - free0, 2u);
    EXPECT_TRUE(same_data(content("/shrink.bin"), pattern(4 * cs, 2).substr(0, cs + 1)));
    expect_clean_now();
    EXPECT_EQ(f_unlink(&fs, "/shrink.bin"), FR_OK);
    EXPECT_EQ(f_unlink(&fs, "/contig.bin"), FR_OK);
    DWORD free2;
    ASSERT_EQ(f_getfree(&fs, &free2), FR_OK);
    // Two clusters are left of shrink.bin and contig.bin has eight. A smaller sum would mean that
    // deleting lost part of a run or chain.
    EXPECT_EQ(free2, free1 + 2 + 8);
    expect_clean_now();
}

TEST_F(Exfat, ValidDataLengthReadsAsZerosBeyond) {
    format(16 << 20, FM_EXFAT | FM_SFD);
    const std::string data = pattern(9000, 4);
    ASSERT_EQ(write_file(fs, "/vdl.bin", data), "");
    // Valid length drops to 1000 while the size stays 9000. The pattern is still on disk behind
    // byte 1000, so an engine that ignored the field would return it in place of zeros.
    patch_stream("vdl.bin", [&](std::string& set, RawExfat&) { st(set, 32 + 8, 8, 1000); });
    std::string want = data.substr(0, 1000) + std::string(8000, '\0');
    EXPECT_TRUE(same_data(content("/vdl.bin"), want));
    // Writing after the valid part makes the gap zeros on disk, not stale bytes.
    FIL f;
    ASSERT_EQ(f_open(&fs, &f, "/vdl.bin", FA_WRITE), FR_OK);
    // The seek stays inside the file but passes the valid 1000 bytes, so the write has to fill
    // bytes 1000 to 4999 with zeros first.
    ASSERT_EQ(f_lseek(&f, 5000), FR_OK);
    UINT bw;
    ASSERT_EQ(f_write(&f, "XYZ", 3, &bw), FR_OK);
    ASSERT_EQ(f_close(&f), FR_OK);
    want.replace(5000, 3, "XYZ");
    // Raising the valid length to 9000 makes the next read return what is really on disk.
    // Otherwise zeros in the gap could come from the engine's read path and hide stale bytes.
    patch_stream("vdl.bin", [&](std::string& set, RawExfat&) {
        EXPECT_EQ(ld(set, 32 + 8, 8), 5003u);   // valid length grew to the write
        EXPECT_EQ(ld(set, 32 + 24, 8), 9000u);  // size unchanged
        st(set, 32 + 8, 8, 9000);                // now trust the whole file
    });
    // (What lies past the valid length is undefined, so only the part written is compared.)
    EXPECT_TRUE(same_data(content("/vdl.bin").substr(0, 5003), want.substr(0, 5003)));
    expect_clean_now();
}

TEST_F(Exfat, BrokenEntrySetIsAnError) {
    format(16 << 20, FM_EXFAT | FM_SFD);
    ASSERT_EQ(write_file(fs, "/good.txt", "g"), "");
    ASSERT_EQ(write_file(fs, "/bad.txt", "b"), "");
    unmount();
    RawExfat raw(img);
    uint64_t off;
    unsigned n;
    ASSERT_TRUE(raw.find("bad.txt", &off, &n));
    // Written directly and not through patch_stream, which would repair the checksum. The low size
    // byte goes from 1 to 0x55.
    write_bytes(img, off + 32 + 24, std::string(1, '\x55'));  // size changed, checksum not
    remount();
    FILINFO fi;
    EXPECT_EQ(f_stat(&fs, "/bad.txt", &fi), FR_INT_ERR);
    FRESULT res;
    // One bad set fails the listing of the whole directory, even though good.txt is intact.
    list_dir(fs, "/", &res);
    EXPECT_EQ(res, FR_INT_ERR);
}

TEST_F(Exfat, SizesBeyondFourGiB) {
    format(6ull << 30, 0, "mkfs.exfat -c 1M");
    ASSERT_EQ(write_file(fs, "/big.bin", ""), "");
    const uint64_t size = 5ull << 30;
    const uint64_t cs = uint64_t(fs.csize) * 512;
    // With 1 MiB clusters this is 5120, a multiple of 8, so the run fills exactly 640 bitmap bytes
    // below.
    const uint64_t ncl = size / cs;
    // Give the empty file a contiguous run of 5 GiB, marked in the bitmap.
    DWORD first = 0;
    patch_stream("big.bin", [&](std::string& set, RawExfat& raw) {
        // The bitmap is the first cluster object; find the first free bit after the used ones.
        std::string b = read_bytes(img, raw.cluster(2), 4096);
        // Counts the leading used bits. Bit b stands for cluster b + 2, so 3 used bits round up to
        // bit 8 and the run starts at cluster 10. Whole bytes can then be set to 0xFF without
        // touching bits in use.
        size_t used = 0;
        while (uint8_t(b[used / 8]) & (1u << (used % 8))) used++;
        size_t bit = (used + 7) & ~size_t(7);  // start on a whole bitmap byte
        first = DWORD(bit + 2);
        write_bytes(img, raw.cluster(2) + bit / 8, std::string(size_t(ncl / 8), '\xFF'));
        set[32 + 1] = 0x03;
        // Valid length must equal the size, or the far read below would give zeros and not the
        // bytes planted on disk.
        st(set, 32 + 8, 8, size);
        st(set, 32 + 20, 4, first);
        st(set, 32 + 24, 8, size);
        // The offset is 4.5 GiB + 123. Cut to 32 bits it would become 512 MiB + 123, still inside
        // the file, so a truncated position shows up as wrong data.
        write_bytes(img, raw.cluster(first) + (9ull << 29) + 123, "far away");
    });
    // A failed lookup leaves patch_stream before the edit runs, and `first` stays 0. This stops
    // the test in that case.
    ASSERT_NE(first, 0u);
    FILINFO fi;
    ASSERT_EQ(f_stat(&fs, "/big.bin", &fi), FR_OK);
    EXPECT_EQ(fi.fsize, size);
    FIL f;
    ASSERT_EQ(f_open(&fs, &f, "/big.bin", FA_READ | FA_WRITE), FR_OK);
    EXPECT_EQ(f_size(&f), size);
    ASSERT_EQ(f_lseek(&f, (9ull << 29) + 123), FR_OK);
    char got[9] = {};
    UINT br, bw;
    ASSERT_EQ(f_read(&f, got, 8, &br), FR_OK);
    EXPECT_STREQ(got, "far away");
    ASSERT_EQ(f_lseek(&f, size - 4), FR_OK);
    ASSERT_EQ(f_write(&f, "end!", 4, &bw), FR_OK);
    ASSERT_EQ(f_write(&f, "+", 1, &bw), FR_OK);  // one byte beyond 5 GiB: a new cluster
    EXPECT_EQ(f_size(&f), size + 1);
    ASSERT_EQ(f_close(&f), FR_OK);
    ASSERT_EQ(f_open(&fs, &f, "/big.bin", FA_READ), FR_OK);
    ASSERT_EQ(f_lseek(&f, size - 4), FR_OK);
    char tail[6] = {};
    ASSERT_EQ(f_read(&f, tail, 5, &br), FR_OK);
    EXPECT_STREQ(tail, "end!+");
    ASSERT_EQ(f_close(&f), FR_OK);
    expect_clean_now();
    EXPECT_EQ(f_unlink(&fs, "/big.bin"), FR_OK);
    expect_clean_now();
}

// What the engine writes on exFAT, read back by a separate reader (exfat_cat.py).
class ExfatCrossCheck : public Exfat, public ::testing::WithParamInterface<const char*> {};

TEST_P(ExfatCrossCheck, IndependentReaderSeesTheTree) {
    // An empty parameter means the engine's own f_mkfs; otherwise the parameter is the formatting
    // command.
    if (std::string(GetParam()).empty()) format(24 << 20, FM_EXFAT | FM_SFD);
    else format(48 << 20, 0, GetParam());
    for (const auto& dir : sample_dirs()) ASSERT_EQ(f_mkdir(&fs, dir.c_str()), FR_OK) << dir;
    for (const auto& f : sample_tree()) ASSERT_EQ(write_file(fs, f.path, f.data), "") << f.path;
    // Some churn: replace, delete, rename onto a fresh name, case-only rename.
    ASSERT_EQ(write_file(fs, "/sub/data.bin", pattern(12345, 42)), "");
    ASSERT_EQ(f_unlink(&fs, "/UPPER.TXT"), FR_OK);
    ASSERT_EQ(f_rename(&fs, "/readme.txt", "/sub/Nested Dir/README moved.txt"), FR_OK);
    // Old and new name are equal when case is ignored, so the engine must not take the file itself
    // for a name clash, and must still store the new spelling.
    ASSERT_EQ(f_rename(&fs, "/Ωmega", "/ΩMEGA"), FR_OK);
    unmount();
    expect_clean(img, true);
    std::string tool = std::string(__FILE__).substr(0, std::string(__FILE__).rfind('/')) + "/exfat_cat.py";
    auto run = [&](const std::string& cmd, const std::string& path) {
        return sh("python3 " + q(tool) + " " + q(img) + " " + cmd + " " + q(path) + " 2>/dev/null");
    };
    for (const auto& f : sample_tree()) {
        // These three were deleted, moved or replaced above, so their sample data no longer
        // applies.
        if (f.path == "/UPPER.TXT" || f.path == "/readme.txt" || f.path == "/sub/data.bin") continue;
        // rfind at position 0 is a prefix test. Files under the renamed directory are looked up by
        // its new spelling: "/Ωmega/x" becomes "/ΩMEGA/x".
        std::string path = f.path.rfind("/Ωmega", 0) == 0 ? "/ΩMEGA" + f.path.substr(std::string("/Ωmega").size()) : f.path;
        Shell r = run("cat", path);
        EXPECT_EQ(r.rc, 0) << path;
        EXPECT_TRUE(same_data(r.out, f.data)) << path;
    }
    EXPECT_TRUE(same_data(run("cat", "/sub/data.bin").out, pattern(12345, 42)));
    EXPECT_EQ(run("cat", "/sub/Nested Dir/README moved.txt").out, "lower-case 8.3 name\n");
    Shell ls = run("ls", "/");
    EXPECT_NE(ls.out.find("ΩMEGA/\n"), std::string::npos) << ls.out;
    EXPECT_EQ(ls.out.find("UPPER.TXT"), std::string::npos) << ls.out;
    EXPECT_EQ(run("ls", "/sub/Nested Dir").out, "empty\na.b.c.d\nREADME moved.txt\n");
}

INSTANTIATE_TEST_SUITE_P(Formats, ExfatCrossCheck, ::testing::Values("", "mkfs.exfat", "mkfs.exfat -c 512"),
                         [](const auto& info) {
                             // Test names may hold just letters, digits and underscores, so the
                             // command strings cannot serve as names.
                             return std::string(info.index == 0 ? "own" : info.index == 1 ? "mkfs" : "mkfs_small_clusters");
                         });

TEST_F(Exfat, RootDirectoryGrowsAndALoopingRootIsRefused) {
    format(16 << 20, FM_EXFAT | FM_SFD);
    const FSIZE_t before = fs.rootsize;
    std::vector<std::string> want;
    // Each name fits one name entry, so a file takes three entries of 32 bytes and 200 files need
    // 19200 bytes of root directory.
    for (int i = 0; i < 200; i++) {
        want.push_back("root file " + std::to_string(i));
        ASSERT_EQ(write_file(fs, "/" + want.back(), "r"), "") << i;
    }
    EXPECT_GT(fs.rootsize, before);
    ASSERT_EQ(f_setlabel(&fs, "GROWN"), FR_OK);
    // No directory entry records the root's size, so a fresh mount has to find the added clusters
    // through the FAT.
    remount();
    std::sort(want.begin(), want.end());
    EXPECT_EQ(list_dir(fs, "/"), want);
    char label[32];
    ASSERT_EQ(f_getlabel(&fs, label, sizeof label, nullptr), FR_OK);
    EXPECT_STREQ(label, "GROWN");
    expect_clean_now();
    // Make the root's last cluster point back at its first.
    const DWORD root = fs.dirbase;
    DWORD last = root;
    unmount();
    RawExfat raw(img);
    // Follows the root's chain in the raw FAT until an end mark, 0xFFFFFFF8 or above.
    for (;;) {
        uint64_t nx = ld(read_bytes(img, raw.fatoff + last * 4ull, 4), 0, 4);
        if (nx >= 0xFFFFFFF8u) break;
        last = DWORD(nx);
    }
    ASSERT_NE(last, root);
    std::string v(4, '\0');
    st(v, 0, 4, root);
    write_bytes(img, raw.fatoff + last * 4ull, v);
    FATFS f2;
    TestDisk d2;
    EXPECT_EQ(mount(f2, d2, img), FR_NO_FILESYSTEM);
}

TEST_F(Exfat, LargestClusters) {
    format(512 << 20, 0, "mkfs.exfat -c 32M");
    // 65536 sectors of 512 bytes are 32 MiB. The number is one more than 16 bits can hold.
    EXPECT_EQ(fs.csize, 65536u);
    const std::string data = pattern(3 << 20, 5);
    ASSERT_EQ(write_file(fs, "/in one cluster.bin", data), "");
    ASSERT_EQ(f_mkdir(&fs, "/d"), FR_OK);
    ASSERT_EQ(write_file(fs, "/d/small", "s"), "");
    DWORD nfree;
    ASSERT_EQ(f_getfree(&fs, &nfree), FR_OK);
    expect_clean_now();
    std::string got;
    ASSERT_TRUE(read_file(fs, "/in one cluster.bin", &got));
    EXPECT_TRUE(same_data(got, data));
}

// Boot sectors that only look like exFAT.
TEST_F(Exfat, BogusBootSectorsAreNotFileSystems) {
    format(16 << 20, FM_EXFAT | FM_SFD);
    unmount();
    const std::string good = read_bytes(img, 0, 512);
    struct P {
        const char* what;
        unsigned off;
        std::string bytes;
    };
    auto u32 = [](uint32_t v) { std::string s(4, '\0'); st(s, 0, 4, v); return s; };
    // Each patch spoils one field. Bytes 108 and 109 are shifts: 0x0C gives 1 << 12 = 4096-byte
    // sectors, and 0x11 gives 512 << 17 = 64 MiB clusters.
    const P patches[] = {
        {"4096-byte sectors", 108, std::string(1, '\x0C')},
        {"clusters above 32 MiB", 109, std::string(1, '\x11')},
        {"no FATs", 110, std::string(1, '\0')},
        {"revision 2", 105, std::string(1, '\x02')},
        {"no clusters", 92, u32(0)},
        {"FAT inside the boot region", 80, u32(4)},
        {"FAT too short", 84, u32(1)},
        {"heap past the volume", 88, u32(0x7FFFFFFF)},
        {"root cluster 1", 96, u32(1)},
        {"root cluster past the heap", 96, u32(0x7FFFFFF0)},
        {"bytes in the must-be-zero area", 20, std::string(1, '\x01')},
    };
    for (const auto& p : patches) {
        SCOPED_TRACE(p.what);
        // Restoring the good sector first keeps the patches from adding up, so a refusal belongs
        // to the one named in the trace.
        write_bytes(img, 0, good);
        write_bytes(img, p.off, p.bytes);
        FATFS f2;
        TestDisk d2;
        EXPECT_EQ(mount(f2, d2, img), FR_NO_FILESYSTEM);
    }
    write_bytes(img, 0, good);
    remount();
}
