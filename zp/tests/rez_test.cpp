// Resource forks (CRezFmt), the built-in resource image and its compiler.
#include "common_test_util.h"
#include "zp/zp_codepage.h"
#include "zp/zp_endian.h"
#include "zp/zp_locale.h"
#include "zp/zp_file.h"
#include "zp/zp_mem.h"
#include "zp/zp_resource.h"
#include "zp/zp_rez.h"
#include "zp/zp_volume.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "zr_temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct PStr {
    unsigned char b[256];
    explicit PStr(const char* s) {
        size_t n = strlen(s);
        b[0] = uint8_t(n);
        memcpy(b + 1, s, n);
    }
    operator const unsigned char*() const { return b; }
};

ZPHandle HandleOf(const Bytes& data) {
    ZPHandle h = 0;
    EXPECT_EQ(ZPPtrToHandle(data.data(), &h, data.size()), 0);
    return h;
}

Bytes BytesOf(ZPHandle h) {
    Bytes out(ZPGetHandleSize64(h));
    if (!out.empty()) {
        void* p = ZPLockHandle(h);
        memcpy(out.data(), p, out.size());
        ZPUnlockHandle(h);
    }
    return out;
}

Bytes Fill(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = uint8_t(seed + i * 7);
    return b;
}

uint32_t Be32(const Bytes& b, size_t at) { return ZPGetBE32(b.data() + at); }

constexpr ZPFourCC kText = ZPMakeFourCC("TEXT");
constexpr ZPFourCC kIcon = ZPMakeFourCC("ICON");
constexpr ZPFourCC kStrList = ZPMakeFourCC("STR#");

// A resource fork in a memory file.
struct MemFork {
    CMemFile* file = new CMemFile;
    CRezFmt* rez = new CRezFmt;
    MemFork() {
        ZPHandle h = ZPNewHandle(0);
        EXPECT_EQ(file->AdoptHandle(&h), 0);
        EXPECT_EQ(rez->CreateOn(file, 0, 0), 0);
    }
    ~MemFork() {
        rez->Release();
        file->Release();
    }
    Bytes Image() const { return BytesOf(file->GetHandle()); }
    void Add(ZPFourCC type, int16_t id, const Bytes& data, const char* name = nullptr) {
        ZPHandle h = HandleOf(data);
        if (name) {
            PStr n(name);
            ASSERT_EQ(rez->AddResource(h, type, id, n), 0);
        } else {
            ASSERT_EQ(rez->AddResource(h, type, id, nullptr), 0);
        }
    }
};

// Reads the fork in image afresh and returns the data of type/id (empty + false when absent).
bool ReadBack(const Bytes& image, ZPFourCC type, int16_t id, Bytes* out) {
    CRezFmt rez;
    if (rez.ReadMapFromImage(image.data(), image.size())) return false;
    ZPHandle h = rez.GetResource(type, id);
    if (!h) return false;
    *out = BytesOf(h);
    return true;
}

}  // namespace

TEST(RezFmt, EmptyForkIs286Bytes) {
    MemFork f;
    Bytes img = f.Image();
    ASSERT_EQ(img.size(), 286u);
    EXPECT_EQ(Be32(img, 0), 256u);
    EXPECT_EQ(Be32(img, 4), 256u);
    EXPECT_EQ(Be32(img, 8), 0u);
    EXPECT_EQ(Be32(img, 12), 30u);
    for (size_t i = 16; i < 256; i++) ASSERT_EQ(img[i], 0) << i;
    // The map: header copy, reserved, type-list offset 28, name-list offset 30, types - 1 = -1.
    EXPECT_EQ(Be32(img, 256), 256u);
    EXPECT_EQ(Be32(img, 268), 30u);
    EXPECT_EQ(img[256 + 24], 0);
    EXPECT_EQ(img[256 + 25], 28);
    EXPECT_EQ(img[256 + 27], 30);
    EXPECT_EQ(img[256 + 28], 0xFF);
    EXPECT_EQ(img[256 + 29], 0xFF);
    EXPECT_EQ(f.rez->GetCodePage(), kCPUTF8);
}

TEST(RezFmt, AddOneResourceLayout) {
    MemFork f;
    Bytes data = Fill(10, 3);
    f.Add(kText, 128, data);
    EXPECT_TRUE(f.rez->NeedsUpdate());
    ASSERT_EQ(f.rez->UpdateResFile(), 0);
    EXPECT_FALSE(f.rez->NeedsUpdate());
    Bytes img = f.Image();
    EXPECT_EQ(Be32(img, 8), 14u);          // data length = size + 4
    EXPECT_EQ(Be32(img, 4), 256u + 14u);   // the map right after the data
    size_t map = 256 + 14;
    EXPECT_EQ(Be32(img, map + 30), kText);
    EXPECT_EQ((img[map + 36] << 8) | img[map + 37], 10);  // reference offset 2 + 8 x 1
    ASSERT_EQ(img.size(), map + 30 + 8 + 12u);
    Bytes back;
    ASSERT_TRUE(ReadBack(img, kText, 128, &back));
    EXPECT_EQ(back, data);
}

// Add, grow, remove, rename, same-size change and type/id changes, each followed by an update
// and a fresh read of the image that must give every resource back byte for byte.
TEST(RezFmt, EditRoundTrips) {
    MemFork f;
    Bytes a = Fill(100, 1), b = Fill(5000, 2), c = Fill(33, 3), d = Fill(20000, 4);
    f.Add(kText, 1, a, "Alpha");
    f.Add(kIcon, 7, b);
    f.Add(kText, 2, c, "Gamma");
    f.Add(kText, 3, d);
    ASSERT_EQ(f.rez->UpdateResFile(), 0);
    auto check = [&](std::vector<std::tuple<ZPFourCC, int16_t, Bytes>> want, size_t absentCount = 0) {
        Bytes img = f.Image();
        for (auto& [type, id, data] : want) {
            Bytes back;
            ASSERT_TRUE(ReadBack(img, type, id, &back)) << id;
            EXPECT_EQ(back, data) << id;
        }
        CRezFmt fresh;
        ASSERT_EQ(fresh.ReadMapFromImage(img.data(), img.size()), 0);
        EXPECT_EQ(fresh.CheckMap(), 0);
        EXPECT_EQ(fresh.CountResources(), int32_t(want.size()));
        (void)absentCount;
    };
    check({{kText, 1, a}, {kIcon, 7, b}, {kText, 2, c}, {kText, 3, d}});
    size_t sizeBefore = f.Image().size();

    // Grow 'a': it moves behind all others.
    Bytes a2 = Fill(300, 9);
    ZPHandle ha = f.rez->GetResource(kText, 1);
    ASSERT_NE(ha, 0u);
    ASSERT_EQ(ZPSetHandleData(a2.data(), ha, a2.size()), 0);
    ASSERT_EQ(f.rez->ChangedResource(kText, 1), 0);
    ASSERT_EQ(f.rez->UpdateResFile(), 0);
    check({{kText, 1, a2}, {kIcon, 7, b}, {kText, 2, c}, {kText, 3, d}});
    int64_t posA, posC, sizeA;
    ASSERT_EQ(f.rez->GetResourceDataInfo(kText, 1, nullptr, &posA, &sizeA), 0);
    ASSERT_EQ(f.rez->GetResourceDataInfo(kText, 2, nullptr, &posC, nullptr), 0);
    EXPECT_GT(posA, posC);
    EXPECT_EQ(sizeA, 300);
    EXPECT_EQ(f.Image().size(), sizeBefore + 200);

    // Same-size change of 'c': data rewritten in place, nothing moves.
    Bytes c2 = Fill(33, 77);
    ZPHandle hc = f.rez->GetResource(kText, 2);
    ASSERT_EQ(ZPSetHandleData(c2.data(), hc, c2.size()), 0);
    ASSERT_EQ(f.rez->ChangedResource(kText, 2), 0);
    ASSERT_EQ(f.rez->UpdateResFile(), 0);
    int64_t posC2;
    ASSERT_EQ(f.rez->GetResourceDataInfo(kText, 2, nullptr, &posC2, nullptr), 0);
    EXPECT_EQ(posC2, posC);
    check({{kText, 1, a2}, {kIcon, 7, b}, {kText, 2, c2}, {kText, 3, d}});

    // Remove the only ICON: the type goes, the space goes, the fork shrinks.
    size_t before = f.Image().size();
    ASSERT_EQ(f.rez->RemoveResource(kIcon, 7), 0);
    ASSERT_EQ(f.rez->UpdateResFile(), 0);
    EXPECT_EQ(f.Image().size(), before - (5000 + 4) - 8 - 12);
    check({{kText, 1, a2}, {kText, 2, c2}, {kText, 3, d}});
    EXPECT_EQ(f.rez->GetResource(kIcon, 7), 0u);
    EXPECT_EQ(f.rez->EnumResources(kIcon, nullptr, nullptr), kRezNotFound);

    // Rename: lookups by name ignore ASCII case; the old name is gone.
    ASSERT_EQ(f.rez->SetResourceName(kText, 1, PStr("NewName")), 0);
    ASSERT_EQ(f.rez->UpdateResFile(), 0);
    {
        Bytes img = f.Image();
        CRezFmt fresh;
        ASSERT_EQ(fresh.ReadMapFromImage(img.data(), img.size()), 0);
        int16_t id = 0;
        ASSERT_EQ(fresh.GetResourceID(kText, PStr("newNAME"), &id), 0);
        EXPECT_EQ(id, 1);
        EXPECT_EQ(fresh.GetResourceID(kText, PStr("Alpha"), &id), kRezNotFound);
        ASSERT_EQ(fresh.GetResourceID(kText, PStr("gamma"), &id), 0);
        EXPECT_EQ(id, 2);
        unsigned char name[256];
        ASSERT_EQ(fresh.GetResourceName(kText, 1, name), 0);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(name + 1), name[0]), "NewName");
    }

    // New id and new type keep the data.
    ASSERT_EQ(f.rez->SetResourceID(kText, 3, 300), 0);
    ASSERT_EQ(f.rez->SetResourceType(kText, 2, kIcon), 0);
    ASSERT_EQ(f.rez->UpdateResFile(), 0);
    check({{kText, 1, a2}, {kIcon, 2, c2}, {kText, 300, d}});
    Bytes img = f.Image();
    CRezFmt fresh;
    ASSERT_EQ(fresh.ReadMapFromImage(img.data(), img.size()), 0);
    unsigned char name[256];
    ASSERT_EQ(fresh.GetResourceName(kIcon, 2, name), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(name + 1), name[0]), "Gamma");
}

TEST(RezFmt, CopyHandsOverTheLoadedHandle) {
    MemFork f;
    f.Add(kText, 5, Fill(64, 5));
    ASSERT_EQ(f.rez->UpdateResFile(), 0);
    ZPHandle loaded = f.rez->GetResource(kText, 5);
    ASSERT_NE(loaded, 0u);
    EXPECT_EQ(f.rez->GetResource(kText, 5), loaded);  // cached
    ZPHandle copy = f.rez->GetResourceCopy(kText, 5);
    EXPECT_EQ(copy, loaded);
    ZPHandle again = f.rez->GetResource(kText, 5);
    EXPECT_NE(again, copy);
    EXPECT_EQ(BytesOf(again), BytesOf(copy));
    ZPDisposeHandle(copy);
    EXPECT_EQ(f.rez->ReleaseResource(&again), 0);
    EXPECT_EQ(again, 0u);
}

TEST(RezFmt, PurgedResourceReloads) {
    MemFork f;
    Bytes data = Fill(500, 8);
    f.Add(kText, 9, data);
    ASSERT_EQ(f.rez->UpdateResFile(), 0);
    ZPHandle h = f.rez->GetResource(kText, 9);
    ASSERT_NE(h, 0u);
    f.rez->PurgeResources();
    EXPECT_TRUE(ZPIsHandlePurged(h));
    ZPHandle again = f.rez->GetResource(kText, 9);
    EXPECT_EQ(again, h);
    EXPECT_EQ(BytesOf(again), data);
}

TEST(RezFmt, EnumerationStopsWhenAsked) {
    MemFork f;
    f.Add(kText, 1, Fill(1, 1), "One");
    f.Add(kText, 2, Fill(1, 1));
    f.Add(kText, 3, Fill(1, 1));
    int calls = 0;
    auto proc = [](ZPFourCC, int16_t, const unsigned char*, uint16_t, void* u) {
        ++*static_cast<int*>(u);
        return 1;
    };
    EXPECT_EQ(f.rez->EnumResources(kText, proc, &calls), 0);
    EXPECT_EQ(calls, 1);
    std::vector<int16_t> ids;
    f.rez->EnumResources(
        kText,
        [](ZPFourCC, int16_t id, const unsigned char*, uint16_t, void* u) {
            static_cast<std::vector<int16_t>*>(u)->push_back(id);
            return 0;
        },
        &ids);
    EXPECT_EQ(ids, (std::vector<int16_t>{1, 2, 3}));
}

TEST(RezFmt, CodePageTag) {
    MemFork f;
    f.rez->SetCodePage(1252);
    Bytes img = f.Image();
    CRezFmt fresh;
    ASSERT_EQ(fresh.ReadMapFromImage(img.data(), img.size()), 0);
    EXPECT_EQ(fresh.GetCodePage(), 1252);
    Bytes tag;
    ASSERT_TRUE(ReadBack(img, ZPMakeFourCC("ZPcs"), 0, &tag));
    EXPECT_EQ(tag, (Bytes{0x04, 0xE4}));
}

// Damaged forks: offsets and lengths that point outside the fork are refused, never followed.
TEST(RezFmt, DamagedForksAreRefused) {
    MemFork f;
    f.Add(kText, 1, Fill(40, 1), "Name");
    f.Add(kIcon, 2, Fill(70, 2));
    ASSERT_EQ(f.rez->UpdateResFile(), 0);
    const Bytes good = f.Image();
    const uint32_t map = Be32(good, 4);
    auto put32 = [](Bytes& b, size_t at, uint32_t v) {
        b[at] = uint8_t(v >> 24);
        b[at + 1] = uint8_t(v >> 16);
        b[at + 2] = uint8_t(v >> 8);
        b[at + 3] = uint8_t(v);
    };
    struct Case {
        const char* what;
        std::function<void(Bytes&)> damage;
    };
    std::vector<Case> cases = {
        {"map offset past the end", [&](Bytes& b) { put32(b, 4, uint32_t(b.size()) + 100); }},
        {"data offset past the end", [&](Bytes& b) { put32(b, 0, uint32_t(b.size()) + 1); }},
        {"data length past the end", [&](Bytes& b) { put32(b, 8, 0x7FFFFFF0); }},
        {"negative map length", [&](Bytes& b) { put32(b, 12, 0x80000000u); }},
        {"name-list offset past the end", [&](Bytes& b) { b[map + 26] = 0xFF; b[map + 27] = 0xF0; }},
        {"type count too large", [&](Bytes& b) { b[map + 28] = 0x40; }},
        {"reference offset outside the list", [&](Bytes& b) { b[map + 30 + 6] = 0x7F; }},
        {"truncated map", [&](Bytes& b) { b.resize(map + 20); }},
        {"truncated header", [&](Bytes& b) { b.resize(10); }},
    };
    for (const Case& c : cases) {
        Bytes bad = good;
        c.damage(bad);
        CRezFmt rez;
        ZPErr err = rez.ReadMapFromImage(bad.data(), bad.size());
        EXPECT_TRUE(err == kRezBadMap || err == kFSEOF) << c.what << ": " << err;
        EXPECT_EQ(rez.GetResource(kText, 1), 0u) << c.what;
    }
    // A data entry whose length word runs past the data area gives no data (and no crash).
    Bytes bad = good;
    put32(bad, 256, 0x00FFFFFF);
    CRezFmt rez;
    ASSERT_EQ(rez.ReadMapFromImage(bad.data(), bad.size()), 0);
    EXPECT_EQ(rez.GetResource(kText, 1), 0u);
    EXPECT_EQ(rez.GetResourceSize(kText, 1), -1);
    EXPECT_NE(rez.GetResource(kIcon, 2), 0u);
}

TEST(RezFmt, NegativeReferenceCountIsRefused) {
    MemFork f;
    Bytes img = f.Image();
    // Two types announced in a map whose lists have room for none.
    img[256 + 28] = 0;
    img[256 + 29] = 1;
    CRezFmt rez;
    EXPECT_EQ(rez.ReadMapFromImage(img.data(), img.size()), kRezBadMap);
}

TEST(RezFmt, MapLimitsAreRefusedBeforeAnythingMoves) {
    MemFork f;
    // Names fill the 32767-byte name list: the next name is refused with 4704.
    char name[256];
    memset(name, 'n', 255);
    name[255] = 0;
    int added = 0;
    ZPErr err = 0;
    for (int16_t id = 0; id < 200 && !err; id++) {
        ZPHandle h = ZPNewHandle(1);
        err = f.rez->AddResource(h, kText, id, PStr(name));
        if (err) ZPDisposeHandle(h);
        else added++;
    }
    EXPECT_EQ(err, kRezTooLarge);
    EXPECT_EQ(added, 32767 / 256);
    ASSERT_EQ(f.rez->UpdateResFile(), 0);
    Bytes img = f.Image();
    CRezFmt fresh;
    EXPECT_EQ(fresh.ReadMapFromImage(img.data(), img.size()), 0);
    EXPECT_EQ(fresh.CountResources(), added);
    // Reference lists: (65535 - 30 - 8) / 12 references at most.
    MemFork g;
    int refs = 0;
    for (int32_t id = 0; id < 6000; id++) {
        ZPHandle h = ZPNewHandle(0);
        err = g.rez->AddResource(h, kIcon, int16_t(id), nullptr);
        if (err) {
            ZPDisposeHandle(h);
            break;
        }
        refs++;
    }
    EXPECT_EQ(err, kRezTooLarge);
    EXPECT_EQ(refs, (65535 - 30 - 8) / 12);
    EXPECT_EQ(g.rez->UpdateResFile(), 0);
}

// ---------------------------------------------------------------------------------------------
// The built-in image and the compiler

TEST(BuiltinResources, ProgramNames) {
    unsigned char s[256];
    ASSERT_TRUE(GetListString255(s, 161, 2));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(s + 1), s[0]), "ZaruVevu");
    ASSERT_TRUE(GetListString255(s, 161, 3));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(s + 1), s[0]), "ZaruVevu.INI");
    EXPECT_FALSE(GetListString255(s, 161, 7));
    EXPECT_EQ(s[0], 0);
    char buf[256];
    ASSERT_TRUE(GetStringResourceCP(buf, 2578, 255, kCPUTF8));
    EXPECT_STREQ(buf, "ZaruVevu.INI");
    ZPHandle h = GetStringResourceHandle(2578, kCPUTF8);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(ZPGetHandleSize(h), 13u);
    ZPDisposeHandle(h);
    ASSERT_TRUE(GetListString255(s, 10, 85));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(s + 1), s[0]), "mp3=TVODMp3 /9626");
    EXPECT_EQ(ZPGetBuiltinResFile()->CountListStrings(10), 85);
}

TEST(BuiltinResources, ImageMatchesTheCompilersOutput) {
    size_t size = 0;
    const uint8_t* image = ZPGetBuiltinImage(&size);
    std::ifstream in(ZR_RES_IMAGE_BIN, std::ios::binary);
    ASSERT_TRUE(in) << ZR_RES_IMAGE_BIN;
    Bytes bin((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bin.size(), size);
    EXPECT_EQ(memcmp(bin.data(), image, size), 0);
    uint32_t len = 0;
    const uint8_t* p = FindResourceInImage(image, size, ZPMakeFourCC("STR "), 2578, &len);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 1), p[0]), "ZaruVevu.INI");
    EXPECT_EQ(FindResourceInImage(image, size, ZPMakeFourCC("STR "), 1, &len), nullptr);
    EXPECT_EQ(len, 0u);
}

namespace {
using zrtest::TempDir;

int RunCompiler(const TempDir& dir, const std::string& source, std::string* errors) {
    std::string zrs = dir / "t.zrs";
    std::ofstream(zrs) << source;
    std::string cmd = std::string(ZR_PYTHON) + " " + ZR_SOURCE_DIR "/zp/tools/zrc.py --bin " + (dir / "t.bin") + " " +
                      zrs + " 2>" + (dir / "err.txt");
    int rc = std::system(cmd.c_str());
    std::ifstream e(dir / "err.txt");
    errors->assign((std::istreambuf_iterator<char>(e)), std::istreambuf_iterator<char>());
    return rc;
}
}  // namespace

// The C++ writer, given the same resources in the same order, makes the compiler's bytes.
TEST(ResourceCompiler, WriterAndCompilerAgree) {
    TempDir dir;
    std::string errors;
    ASSERT_EQ(RunCompiler(dir, R"(
resource 'TEXT' 5 "Five" { text "hello" u16 1 2 hex "DEAD
    beef" }
resource 'ICON' -3 { u32 0x01020304 i8 -1 cstr "x" }
resource 'STR#' 200 { strlist { "a" "\x41\t" } }
resource 'TEXT' 6 { pstr "six" }
)",
                          &errors),
              0)
        << errors;
    std::ifstream in(dir / "t.bin", std::ios::binary);
    Bytes bin((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    MemFork f;
    f.Add(kText, 5, Bytes{'h', 'e', 'l', 'l', 'o', 0, 1, 0, 2, 0xDE, 0xAD, 0xBE, 0xEF}, "Five");
    f.Add(kIcon, -3, Bytes{1, 2, 3, 4, 0xFF, 'x', 0});
    f.Add(kStrList, 200, Bytes{0, 2, 1, 'a', 2, 'A', '\t'});
    f.Add(kText, 6, Bytes{3, 's', 'i', 'x'});
    ASSERT_EQ(f.rez->UpdateResFile(), 0);
    EXPECT_EQ(f.Image(), bin);

    // And the reader reads the compiler's image.
    Bytes back;
    ASSERT_TRUE(ReadBack(bin, kIcon, -3, &back));
    EXPECT_EQ(back, (Bytes{1, 2, 3, 4, 0xFF, 'x', 0}));
}

TEST(ResourceCompiler, RefusesBadSourcesWithFileAndLine) {
    TempDir dir;
    struct Case {
        const char* source;
        const char* expect;
    } cases[] = {
        {"resource 'STR' 1 { }\n", ":1: error: type code"},
        {"\n\nresource 'TEXT' 70000 { }\n", ":3: error: resource id"},
        {"resource 'TEXT' 1 { u8 256 }\n", ":1: error: 256 does not fit u8"},
        {"resource 'TEXT' 1 {\n  bogus \"x\"\n}\n", ":2: error: unknown directive"},
        {"resource 'TEXT' 1 { text \"open\n}\n", ":1: error: string not closed"},
        {"resource 'TEXT' 1 { text \"two\nlines\" }\n", ":1: error: line break inside a string"},
        {"resource 'TEXT' 1 { hex \"ABC\" }\n", ":1: error: hex needs pairs"},
        {"resource 'TEXT' 1 { file \"missing.bin\" }\n", ":1: error: cannot read file"},
        {"resource 'TEXT' 1 { pstr \"x\" \n", ":1: error: unexpected end of file"},
    };
    // Every case in its own file, checked in one run.
    std::string files;
    int n = 0;
    for (const Case& c : cases) {
        std::string path = dir / ("c" + std::to_string(n++) + ".zrs");
        std::ofstream(path) << c.source;
        files += " " + path;
    }
    std::string cmd = std::string(ZR_PYTHON) + " " + ZR_SOURCE_DIR "/zp/tools/zrc.py --check" + files + " 2>" + (dir / "err.txt");
    EXPECT_NE(std::system(cmd.c_str()), 0);
    std::ifstream e(dir / "err.txt");
    std::string errors((std::istreambuf_iterator<char>(e)), std::istreambuf_iterator<char>());
    n = 0;
    for (const Case& c : cases) {
        std::string want = "c" + std::to_string(n++) + ".zrs" + c.expect;
        EXPECT_NE(errors.find(want), std::string::npos) << want << "\n" << errors;
    }
    // A type and id may appear once in the whole tree.
    std::string more;
    EXPECT_NE(RunCompiler(dir, "resource 'STR#' 1 { strlist { \"a\" } }\nresource 'STR#' 1 { pstr \"b\" }\n", &more), 0);
    EXPECT_NE(more.find("t.zrs:2: error: duplicate resource 'STR#' 1"), std::string::npos) << more;
}

// ---------------------------------------------------------------------------------------------
// The chain

namespace {
// Writes a resource file holding one string list 161 with the given bytes.
void WriteListFile(const std::string& folder, const char* name, const Bytes& list) {
    CDiskFile* file = NewDiskFile();
    CRezFmt rez;
    CFile* f = file;
    ASSERT_EQ(rez.CreateIn(&f, folder.c_str(), name, ZPMakeFourCC("rsrc"), ZPMakeFourCC("MGde")), 0);
    EXPECT_EQ(f, nullptr);
    ASSERT_EQ(rez.AddResource(HandleOf(list), kStrList, 161, nullptr), 0);
    ASSERT_EQ(rez.UpdateResFile(), 0);
}
}  // namespace

TEST(ResourceChain, LocaleFileShadowsBuiltinString) {
    TempDir dir;
    std::string path = dir / "en-US.rez";
    ASSERT_NO_FATAL_FAILURE(WriteListFile(dir.path(), "en-US.rez", {0, 2, 3, 'O', 'n', 'e', 8, 'S', 'h', 'a', 'd', 'o', 'w', 'e', 'd'}));
    CRezFmt* primary = OpenResFile(path.c_str());
    ASSERT_NE(primary, nullptr);
    ZPSetPrimaryResFile(primary);
    unsigned char s[256];
    ASSERT_TRUE(GetListString255(s, 161, 2));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(s + 1), s[0]), "Shadowed");
    // A position the file's list lacks comes from the next source that has it.
    ASSERT_TRUE(GetListString255(s, 161, 3));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(s + 1), s[0]), "ZaruVevu.INI");
    // Other lists still come from the program.
    ASSERT_TRUE(GetListString255(s, 999, 1));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(s + 1), s[0]), "Ctrl+");
    int calls = 0;
    int32_t seen = EnumResources(
        kStrList, [](ZPFourCC, const unsigned char*, uint16_t, int16_t, void* u) { return ++*static_cast<int*>(u) > 0 ? 1 : 0; },
        &calls);
    EXPECT_EQ(seen, 2);  // the callback stops each source after its first resource
    ZPSetPrimaryResFile(nullptr);
    ASSERT_TRUE(GetListString255(s, 161, 2));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(s + 1), s[0]), "ZaruVevu");
}

// A string id that is no single string resource is the item of the string list holding it
// (id = list * 16 + item - 1), in the built-in resources and in a locale file alike.
TEST(ResourceChain, StringIdsFallBackToTheirListItem) {
    struct Row {
        int16_t id;
        const char* want;  // null: not found
    } builtin[] = {
        {2576, "Zirodozi Riravove"},   // list 161, item 1
        {2577, "ZaruVevu"},            // list 161, item 2
        {2579, "ZaruVevu.LOG"},        // list 161, item 4
        {2581, nullptr},               // list 161 has 5 items
        {160, "txt=ttxtTEXT/9629"},    // list 10, item 1
        {244, "mp3=TVODMp3 /9626"},    // list 10, item 85: runs on past list 15's ids
        {245, nullptr},                // past the end of list 10
        {15984, "Ctrl+"},              // list 999, item 1
        {15, nullptr},                 // no list 0
    };
    char buf[256];
    for (const Row& r : builtin) {
        SCOPED_TRACE(r.id);
        ZPSetPrimaryResFile(nullptr);
        EXPECT_EQ(GetStringResourceCP(buf, r.id, 255, kCPUTF8), r.want != nullptr);
        EXPECT_STREQ(buf, r.want ? r.want : "");
    }
    // A short maximum cuts the item as it cuts a single string.
    ASSERT_TRUE(GetStringResourceCP(buf, 2576, 8, kCPUTF8));
    EXPECT_STREQ(buf, "Zirodozi");

    // A locale file's list answers first; an item it lacks falls through to the program's.
    TempDir dir;
    std::string path = dir / "de-DE.rez";
    ASSERT_NO_FATAL_FAILURE(WriteListFile(dir.path(), "de-DE.rez", {0, 2, 3, 'E', 'i', 'n', 4, 'Z', 'w', 'e', 'i'}));
    CRezFmt* primary = OpenResFile(path.c_str());
    ASSERT_NE(primary, nullptr);
    struct Restore {
        ~Restore() { ZPSetPrimaryResFile(nullptr); }
    } restore;
    ZPSetPrimaryResFile(primary);
    ASSERT_TRUE(primary->ReadString(buf, 2577, 255, kCPUTF8));
    EXPECT_STREQ(buf, "Zwei");
    EXPECT_FALSE(primary->ReadString(buf, 2578, 255, kCPUTF8));
    ASSERT_TRUE(GetStringResourceCP(buf, 2577, 255, kCPUTF8));
    EXPECT_STREQ(buf, "Zwei");
    ASSERT_TRUE(GetStringResourceCP(buf, 2579, 255, kCPUTF8));
    EXPECT_STREQ(buf, "ZaruVevu.LOG");
}

TEST(ResourceChain, TypeCreatorForName) {
    struct Case {
        const char* name;
        bool found;
        const char* creator;
        uint32_t type;
        int32_t icon;
    } cases[] = {
        {"Report.TXT", true, "ttxt", ZPMakeFourCC("TEXT"), 9629},
        {"page.shtml", false, "mdos", 0, 0},
        {"a.doc", true, "MSWD", ZPMakeFourCC("W8BN"), 9620},
        {"x.pdf", true, "CARO", ZPMakeFourCC("PDF "), 9623},
        {"c", false, "mdos", 0, 0},
        {"noext", false, "mdos", 0, 0},
    };
    for (const Case& c : cases) {
        uint32_t creator, type;
        int32_t icon;
        EXPECT_EQ(GetTypeCreatorForName(PStr(c.name), &creator, &type, &icon), c.found) << c.name;
        EXPECT_EQ(creator, ZPMakeFourCC(c.creator[0], c.creator[1], c.creator[2], c.creator[3])) << c.name;
        EXPECT_EQ(type, c.type) << c.name;
        EXPECT_EQ(icon, c.icon) << c.name;
    }
}

// ---------------------------------------------------------------------------------------------
// Updating a fork on disk replaces the file only once the new one is complete.

TEST(RezFile, DiskUpdateReplacesTheFileWhole) {
    TempDir dir;
    CDiskFile* file = NewDiskFile();
    CFile* f = file;
    CRezFmt rez;
    ASSERT_EQ(rez.CreateIn(&f, dir.path().c_str(), "data.rez", 0, 0), 0);
    {
        // Creating over an existing file is refused and the file is left alone.
        CFile* g = NewDiskFile();
        CRezFmt other;
        EXPECT_EQ(other.CreateIn(&g, dir.path().c_str(), "data.rez", 0, 0), kFSExists);
        ASSERT_NE(g, nullptr);
        g->Release();
    }
    Bytes one = Fill(1000, 1), two = Fill(2000, 2);
    ASSERT_EQ(rez.AddResource(HandleOf(one), kText, 1, PStr("one")), 0);
    ASSERT_EQ(rez.AddResource(HandleOf(two), kText, 2, nullptr), 0);
    ASSERT_EQ(rez.UpdateResFile(), 0);
    struct stat st1;
    ASSERT_EQ(stat((dir / "data.rez").c_str(), &st1), 0);

    // The new file cannot be made (a folder stands in its place): the update fails, the file
    // on disk is untouched and the open fork still reads both resources.
    ASSERT_EQ(mkdir((dir / "data.rez.new~").c_str(), 0755), 0);
    ASSERT_EQ(rez.RemoveResource(kText, 1), 0);
    std::ifstream before(dir / "data.rez", std::ios::binary);
    Bytes disk1((std::istreambuf_iterator<char>(before)), std::istreambuf_iterator<char>());
    EXPECT_NE(rez.UpdateResFile(), 0);
    std::ifstream after(dir / "data.rez", std::ios::binary);
    Bytes disk2((std::istreambuf_iterator<char>(after)), std::istreambuf_iterator<char>());
    EXPECT_EQ(disk1, disk2);
    ZPHandle h2 = rez.GetResourceCopy(kText, 2);
    ASSERT_NE(h2, 0u);
    EXPECT_EQ(BytesOf(h2), two);
    ZPDisposeHandle(h2);

    // With the way clear the update goes through and the file holds the new fork.
    ASSERT_EQ(rmdir((dir / "data.rez.new~").c_str()), 0);
    ASSERT_EQ(rez.UpdateResFile(), 0);
    struct stat st2;
    ASSERT_EQ(stat((dir / "data.rez").c_str(), &st2), 0);
    EXPECT_NE(st1.st_ino, st2.st_ino);
    EXPECT_EQ(st2.st_size, 286 + 2004 + 8 + 12);
    EXPECT_NE(access((dir / "data.rez.new~").c_str(), F_OK), 0);
    CRezFmt* again = OpenResFile((dir / "data.rez").c_str());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->GetResource(kText, 1), 0u);
    EXPECT_EQ(BytesOf(again->GetResource(kText, 2)), two);
    // Opened read-only: an update is refused and the file stays as it is.
    ASSERT_EQ(again->RemoveResource(kText, 2), 0);
    EXPECT_EQ(again->UpdateResFile(), kFSAccessDenied);
    struct stat st3;
    ASSERT_EQ(stat((dir / "data.rez").c_str(), &st3), 0);
    EXPECT_EQ(st3.st_ino, st2.st_ino);
    EXPECT_EQ(st3.st_size, st2.st_size);
    again->Release();
}

// Start-up: the primary resource file is named after the user's locale and found in the
// standard locations (here beside the program); without it the program's resources answer alone.
// HOME, the program folder and the program's resources are back as they were after the test.
class ResourceStartup : public testing::Test {
protected:
    void TearDown() override {
        ZPShutdownResources();
        ZPSetAppFolderPath(nullptr);
        home_.Restore();
    }

private:
    zptest::SavedEnv home_{"HOME"};
};

TEST_F(ResourceStartup, StartupOpensTheLocaleFile) {
    TempDir dir;
    setenv("HOME", dir.path().c_str(), 1);
    ZPSetAppFolderPath(dir.path().c_str());
    char locale[64];
    GetUserLocaleName(locale, sizeof locale);
    std::string name = std::string(locale) + ".rez";
    {
        CDiskFile* file = NewDiskFile();
        CFile* f = file;
        CRezFmt rez;
        ASSERT_EQ(rez.CreateIn(&f, dir.path().c_str(), name.c_str(), 0, 0), 0);
        Bytes list{0, 2, 1, 'x', 5, 'L', 'o', 'c', 'a', 'l'};
        ASSERT_EQ(rez.AddResource(HandleOf(list), kStrList, 161, nullptr), 0);
        ASSERT_EQ(rez.UpdateResFile(), 0);
    }
    ZPShutdownResources();
    ZPInitResources();
    ASSERT_NE(ZPGetPrimaryResFile(), nullptr) << name;
    unsigned char s[256];
    ASSERT_TRUE(GetListString255(s, 161, 2));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(s + 1), s[0]), "Local");
    ZPShutdownResources();
    ASSERT_EQ(unlink((dir / name).c_str()), 0);
    ZPInitResources();
    EXPECT_EQ(ZPGetPrimaryResFile(), nullptr);
    ASSERT_TRUE(GetListString255(s, 161, 2));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(s + 1), s[0]), "ZaruVevu");
}
