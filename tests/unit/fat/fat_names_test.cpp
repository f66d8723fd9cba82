// Names: short-name generation, case bits, long names, invalid names, case-insensitive lookup.
#include "fat_support.h"

using namespace fattest;

namespace {

class Names : public Volume {
protected:
    void SetUp() override {
        Volume::SetUp();
        if (IsSkipped()) return;
        format(4 << 20, FM_FAT | FM_SFD);  // FAT12: the root directory is easy to read raw
    }
    // The short entry of the only file in the root and how many entries its set takes.
    void only_entry(std::string* sfn, uint8_t* ntres, size_t* nent) {
        unmount();
        auto ents = raw_root_entries(img);
        *nent = ents.size();
        ASSERT_FALSE(ents.empty());
        *sfn = ents.back().substr(0, 11);
        *ntres = uint8_t(ents.back()[12]);
        remount();
    }
};

struct ShortCase {
    const char* name;
    const char* sfn;  // 11 bytes as on disk
    uint8_t ntres;
    size_t entries;   // short entry plus long-name entries
};

const ShortCase kShort[] = {
    {"readme.txt", "README  TXT", 0x18, 1},
    {"README.TXT", "README  TXT", 0x00, 1},
    {"readme.TXT", "README  TXT", 0x08, 1},
    {"README.txt", "README  TXT", 0x10, 1},
    {"Readme.txt", "README  TXT", 0x00, 2},  // mixed case: the long name carries it
    {"noext", "NOEXT      ", 0x08, 1},
    {"a long file name.txt", "ALONGF~1TXT", 0x00, 3},
    {"x.tar.gz", "XTAR~1  GZ ", 0x00, 2},
    {"with+plus=.c", "WITH_P~1C  ", 0x00, 2},
    {".hidden", "HIDDEN~1   ", 0x00, 2},
    {"ünï.txt", "_N_~1   TXT", 0x00, 2},
    {"toolongext.html", "TOOLON~1HTM", 0x00, 3},
};

}  // namespace

TEST_F(Names, ShortNamesAndCaseBits) {
    for (const auto& c : kShort) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(write_file(fs, std::string("/") + c.name, "x"), "");
        std::string sfn;
        uint8_t nt;
        size_t n;
        only_entry(&sfn, &nt, &n);
        EXPECT_EQ(sfn, c.sfn);
        EXPECT_EQ(nt, c.ntres);
        EXPECT_EQ(n, c.entries);
        // Listed under the name it was given, found under any case and under its short name.
        EXPECT_EQ(list_dir(fs, "/"), std::vector<std::string>{c.name});
        FILINFO fi;
        std::string upper;
        for (const char* p = c.name; *p; p++) upper += char(*p >= 'a' && *p <= 'z' ? *p - 32 : *p);
        EXPECT_EQ(f_stat(&fs, upper.c_str(), &fi), FR_OK);
        EXPECT_STREQ(fi.fname, c.name);
        std::string shortname = std::string(c.sfn, 8);
        while (!shortname.empty() && shortname.back() == ' ') shortname.pop_back();
        std::string ext(c.sfn + 8, 3);
        while (!ext.empty() && ext.back() == ' ') ext.pop_back();
        if (!ext.empty()) shortname += "." + ext;
        if (shortname[0] != '_') {
            EXPECT_EQ(f_stat(&fs, shortname.c_str(), &fi), FR_OK) << shortname;
        }
        Shell r = sh("mdir -b -i " + q(img) + " ::/");
        EXPECT_EQ(r.out, std::string("::/") + c.name + "\n");
        ASSERT_EQ(f_unlink(&fs, upper.c_str()), FR_OK);
    }
}

TEST_F(Names, NumericTailsStayUnique) {
    std::vector<std::string> names;
    for (int i = 0; i < 40; i++) {
        names.push_back("Long Shared Prefix " + std::to_string(i) + ".txt");
        ASSERT_EQ(write_file(fs, "/" + names.back(), std::to_string(i)), "") << i;
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(list_dir(fs, "/"), names);
    unmount();
    auto ents = raw_root_entries(img);
    std::set<std::string> sfns;
    for (const auto& e : ents)
        if ((e[11] & 0x3F) != 0x0F) sfns.insert(e.substr(0, 11));
    EXPECT_EQ(sfns.size(), 40u);
    EXPECT_TRUE(sfns.count("LONGSH~1TXT"));
    EXPECT_TRUE(sfns.count("LONGSH~4TXT"));
    expect_clean(img, false);  // fsck.fat reports duplicate short names
    remount();
    for (int i = 0; i < 40; i++) {
        std::string got;
        ASSERT_TRUE(read_file(fs, "/long shared prefix " + std::to_string(i) + ".TXT", &got));
        EXPECT_EQ(got, std::to_string(i));
    }
}

TEST_F(Names, LongNameLimits) {
    std::string n255(255, 'a');
    std::string n256(256, 'a');
    // 255 three-byte characters are 255 UTF-16 units (765 bytes of UTF-8); one more is too many.
    std::string wide255, wide256;
    for (int i = 0; i < 255; i++) wide255 += "€";
    wide256 = wide255 + "x";
    // A character outside the basic plane takes two units.
    std::string astral = std::string(253, 'b') + "😀";
    EXPECT_EQ(write_file(fs, "/" + n255, "255"), "");
    EXPECT_EQ(write_file(fs, "/" + wide255, "wide"), "");
    EXPECT_EQ(write_file(fs, "/" + astral, "astral"), "");
    FIL f;
    EXPECT_EQ(f_open(&fs, &f, ("/" + n256).c_str(), FA_WRITE | FA_CREATE_ALWAYS), FR_INVALID_NAME);
    EXPECT_EQ(f_open(&fs, &f, ("/" + wide256).c_str(), FA_WRITE | FA_CREATE_ALWAYS), FR_INVALID_NAME);
    EXPECT_EQ(f_open(&fs, &f, ("/" + astral + "c").c_str(), FA_WRITE | FA_CREATE_ALWAYS), FR_INVALID_NAME);
    std::vector<std::string> want = {n255, astral, wide255};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(list_dir(fs, "/"), want);
    expect_clean_now();
    // mtools sees the same long names.
    Shell r = sh("mdir -b -i " + q(img) + " ::/");
    EXPECT_NE(r.out.find("::/" + n255 + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("::/" + wide255 + "\n"), std::string::npos) << r.out;
    // (mtools shows characters outside the basic plane as "_", so the last one is ours alone.)
}

TEST_F(Names, InvalidNamesAreRefused) {
    const char* bad[] = {"/a*b", "/a?b", "/a:b", "/a|b", "/a<b", "/a>b", "/a\"b", "/a\\b", ("/a\x01" "b"),
                         "/...", "/ ", "/\xC3", "/\xC0\xAF", "/\xED\xA0\x80"};
    for (const char* p : bad) {
        FIL f;
        EXPECT_EQ(f_open(&fs, &f, p, FA_WRITE | FA_CREATE_ALWAYS), FR_INVALID_NAME) << p;
        EXPECT_EQ(f_mkdir(&fs, p), FR_INVALID_NAME) << p;
    }
    EXPECT_TRUE(list_dir(fs, "/").empty());
    // Trailing dots and spaces are not part of a name.
    EXPECT_EQ(write_file(fs, "/trail. . ", "t"), "");
    EXPECT_EQ(list_dir(fs, "/"), std::vector<std::string>{"trail"});
}

TEST_F(Names, CaseInsensitiveBeyondAscii) {
    ASSERT_EQ(write_file(fs, "/Straße über ÅÆØ ΑΒΓ жук.txt", "u"), "");
    FILINFO fi;
    EXPECT_EQ(f_stat(&fs, "/STRASSE über ÅÆØ ΑΒΓ жук.txt", &fi), FR_NO_FILE);
    EXPECT_EQ(f_stat(&fs, "/straße ÜBER åæø αβγ ЖУК.TXT", &fi), FR_OK);
    EXPECT_STREQ(fi.fname, "Straße über ÅÆØ ΑΒΓ жук.txt");
    FIL f;
    EXPECT_EQ(f_open(&fs, &f, "/STRAßE ÜBER ÅÆØ ΑΒΓ ЖУК.TXT", FA_WRITE | FA_CREATE_NEW), FR_EXIST);
}
