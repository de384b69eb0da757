// The Macintosh file encoders: BinHex 4.0 read back by hexbin, MacBinary II checked against its
// published layout and read back by macutils, AppleDouble and AppleSingle parts split by Python's
// email package and read by a small reader of the RFC 1740 formats written here.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <openssl/sha.h>

#include "mime/macparts.h"
#include "mime_test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The BinHex checksum as its format describes it: a 16-bit shift register fed bit by bit with
// the bytes and then two zero bytes, xor 0x1021 whenever a one falls out of the top.
uint16_t ShiftRegisterCRC(const Bytes& d) {
    uint32_t crc = 0;
    auto step = [&](uint8_t b) {
        for (int i = 0; i < 8; i++) {
            // The top bit is read before the shift pushes it out. For the single byte 01, the bit
            // enters at the bottom, needs 15 of the closing zero bits to reach the top and falls
            // out with the 16th, which leaves 1021.
            bool top = crc & 0x8000;
            crc = ((crc << 1) | ((b >> (7 - i)) & 1)) & 0xFFFF;
            if (top) crc ^= 0x1021;
        }
    };
    for (uint8_t b : d) step(b);
    step(0);
    step(0);
    return uint16_t(crc);
}

// Access through at() throws when the buffer is too short, so a truncated record fails the test
// instead of reading past its end.
uint32_t BE32(const Bytes& b, size_t at) {
    return uint32_t(b.at(at)) << 24 | uint32_t(b.at(at + 1)) << 16 | uint32_t(b.at(at + 2)) << 8 | b.at(at + 3);
}
uint16_t BE16(const Bytes& b, size_t at) { return uint16_t(b.at(at) << 8 | b.at(at + 1)); }

// The same size and seed give the same bytes on every run, and different seeds keep the two forks
// of a file apart.
Bytes Random(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    // Runs of zeros and of the BinHex run marker 0x90 exercise the run-length coder too.
    for (size_t i = 0; i < n; i++) b[i] = (i % 97) < 9 ? 0 : (i % 89) < 5 ? 0x90 : uint8_t(rng());
    return b;
}

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Comparing digests keeps a failure message down to two strings of 64 hex digits instead of
// kilobytes of fork bytes.
std::string Sha(const std::string& s) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
    static const char* h = "0123456789abcdef";
    std::string r;
    for (unsigned char c : d) {
        r.push_back(h[c >> 4]);
        r.push_back(h[c & 15]);
    }
    return r;
}

// A file that cannot be opened reads as an empty string. An empty fork therefore compares equal
// whether the tool wrote an empty file or none, and callers check the tool's status as well.
std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Takes the text of one base64 stream. The bit count is not reset at a padding sign, so two
// streams in a row must be split before they come here.
Bytes Base64Decode(const std::vector<std::string>& lines) {
    static const std::string abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    Bytes out;
    uint32_t acc = 0;
    int bits = 0;
    for (const std::string& l : lines)
        for (char c : l) {
            size_t v = abc.find(c);
            if (v == std::string::npos) continue;  // '=' and anything else
            // Old bits run off the top of acc, which does no harm because only the lowest bits are
            // still to be written. For QQ== the count goes 6, 12, one byte is written, and the 4
            // bits left at the end are dropped.
            acc = (acc << 6) | uint32_t(v);
            bits += 6;
            if (bits >= 8) {
                bits -= 8;
                out.push_back(uint8_t(acc >> bits));
            }
        }
    return out;
}

// The two lengths are what the file header will announce. Feed does not compare them with the
// forks, so a test can announce more or less than it sends.
tAttachmentInfo Info(const std::string& macName, uint64_t dataLen, uint64_t resLen) {
    tAttachmentInfo info;
    info.macType = 0x54455354;     // 'TEST'
    info.macCreator = 0x5A52446F;  // 'ZRDo'
    info.finderFlags = 0x2140;
    // The Mac name is a length byte and at most 31 characters; longer names are cut.
    info.name[0] = uint8_t(macName.size() > 31 ? 31 : macName.size());
    memcpy(info.name + 1, macName.data(), info.name[0]);
    info.dataLength = dataLen;
    info.resLength = resLen;
    info.created = kMacEpoch2000;  // 2000-01-01 00:00:00
    // The year 2000 has 366 days, so this is 2001-01-01 01:00:00. It differs from the creation
    // date, which would show the two fields being swapped.
    info.modified = kMacEpoch2000 + 86400 * 366 + 3600;
    return info;
}

// Feeds one file through an encoder in pieces; resFirst chooses the order of the forks.
struct Fed {
    // One result for each call, in call order: Open, WriteHeaders, then the pieces and the end
    // call of each fork.
    std::vector<int32_t> status;
    LineSink sink;
};
// Plays the caller's side of an encoder: open, headers, then both forks. It goes on after an
// error, so the caller has to look at all the results.
void Feed(CBodyPart& enc, Fed& out, const std::string& fileName, const tAttachmentInfo& info, const Bytes& res,
          const Bytes& data, bool resFirst, size_t piece = 700) {
    out.status.push_back(enc.Open(&out.sink, ""));
    out.status.push_back(enc.WriteHeaders(fileName.c_str(), 65001, &info));
    auto fork = [&](bool isRes) {
        const Bytes& b = isRes ? res : data;
        for (size_t off = 0; off < b.size(); off += piece) {
            // The last piece holds what is left: 3000 bytes in pieces of 700 are four full ones
            // and one of 200.
            size_t n = std::min(piece, b.size() - off);
            out.status.push_back(isRes ? enc.ResFork(b.data() + off, n) : enc.DataFork(b.data() + off, n));
        }
        // A call with null and length zero ends a fork. It is made for an empty fork as well,
        // because the encoder has to hear the end of both.
        out.status.push_back(isRes ? enc.ResFork(nullptr, 0) : enc.DataFork(nullptr, 0));
    };
    fork(!resFirst ? false : true);
    fork(!resFirst ? true : false);
}

// An empty list would count as success, but Feed records at least four results: Open, WriteHeaders
// and two fork ends.
bool AllZero(const std::vector<int32_t>& s) {
    for (int32_t x : s)
        if (x) return false;
    return true;
}

// The shell looks the tool up on the path and exits with 0 if it is there. Tests that need a
// missing tool are skipped, not failed.
bool Have(const char* tool) { return system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }

// The body of a part: the lines after the first empty line.
std::vector<std::string> Body(const std::vector<std::string>& lines) {
    size_t i = 0;
    while (i < lines.size() && !lines[i].empty()) i++;
    // The extra one steps over the empty line itself. If there is no empty line, the limit keeps
    // the start at the end of the list and the result is empty.
    return std::vector<std::string>(lines.begin() + std::min(i + 1, lines.size()), lines.end());
}

}  // namespace

TEST(MacCRC, MatchesTheShiftRegisterDefinition) {
    EXPECT_EQ(MacCRC16("123456789", 9), 0x31C3);  // the published check value of CRC-16/XMODEM
    EXPECT_EQ(MacCRC16("", 0), 0);
    for (size_t n : {1u, 2u, 7u, 128u, 1000u}) {
        Bytes b = Random(n, uint32_t(n));
        EXPECT_EQ(MacCRC16(b.data(), b.size()), ShiftRegisterCRC(b)) << n;
        // Running over pieces gives the same as one pass.
        uint16_t c = MacCRC16(b.data(), n / 2);
        // The third argument carries on from the checksum of the first half. With n = 1 that half
        // is empty and its checksum is 0, so the second call covers everything; with 7 the halves
        // are 3 and 4 bytes.
        EXPECT_EQ(MacCRC16(b.data() + n / 2, n - n / 2, c), ShiftRegisterCRC(b)) << n;
    }
}

// ---- BinHex ----------------------------------------------------------------------------------

struct HexbinForks {
    // The status stays at -1 until the command has run, so a result that was not filled in does
    // not look like success.
    int status = -1;
    std::string data, rsrc, info, log, name;
};
HexbinForks RunHexbin(const std::string& text) {
    TempDir dir;
    dir.File("in.hqx", text);
    HexbinForks r;
    // Without -n hexbin names the files after the Mac name the header carries.
    r.log = RunCommand("cd '" + dir.path + "' && hexbin -3 in.hqx 2>&1", &r.status);
    int st = 0;
    std::string base;
    for (const std::string& f : SplitLines(RunCommand("cd '" + dir.path + "' && ls", &st)))
        if (f.size() > 5 && f.compare(f.size() - 5, 5, ".info") == 0) base = f.substr(0, f.size() - 5);
    r.name = base;
    r.data = ReadFile(dir.path + "/" + base + ".data");
    r.rsrc = ReadFile(dir.path + "/" + base + ".rsrc");
    r.info = ReadFile(dir.path + "/" + base + ".info");
    return r;
}

TEST(MacBinHex, HexbinGivesBackBothForksInEveryOrder) {
    if (!Have("hexbin")) GTEST_SKIP() << "hexbin (macutils) not installed";
    struct Case {
        const char* what;
        size_t data, res;
        bool resFirst;
        bool mime;
        size_t piece;
    };
    // The encoder must give the same file whichever fork arrives first and however small the
    // pieces are. Feeding single bytes puts a call border inside every run of equal bytes, where
    // the run-length coder has to carry its state over.
    const std::vector<Case> cases = {
        {"resource fork first", 3000, 1200, true, true, 700},
        {"data fork first", 3000, 1200, false, true, 700},
        {"empty data fork", 0, 900, true, true, 100},
        {"empty resource fork", 5000, 0, true, true, 4096},
        {"287-byte resource fork, byte pieces", 40, 287, true, true, 1},
        {"outside MIME", 777, 333, true, false, 50},
    };
    for (const Case& c : cases) {
        Bytes data = Random(c.data, 1), res = Random(c.res, 2);
        tAttachmentInfo info = Info("Report 7", c.data, c.res);
        // The first argument turns MIME on. With 0 no Content lines are written and the output is
        // the BinHex text alone.
        CBPBinHexEncode enc(c.mime ? 1 : 0, 0);
        Fed f;
        Feed(enc, f, "Report 7.doc", info, res, data, c.resFirst, c.piece);
        EXPECT_TRUE(AllZero(f.status)) << c.what;
        if (c.mime) {
            ASSERT_GE(f.sink.lines.size(), 3u) << c.what;
            EXPECT_EQ(f.sink.lines[0], "Content-Type: application/mac-binhex40; name=\"Report 7.doc\"") << c.what;
            EXPECT_EQ(f.sink.lines[1], "Content-Disposition: attachment; filename=\"Report 7.doc\"") << c.what;
            // BinHex is already plain 7-bit text, so the part needs no transfer encoding.
            EXPECT_EQ(f.sink.text.find("Content-Transfer-Encoding"), std::string::npos) << c.what;
        } else {
            EXPECT_EQ(f.sink.text.find("Content-"), std::string::npos) << c.what;
        }
        // A colon closes a BinHex stream. If it is missing, the encoder has not finished its last
        // line.
        EXPECT_EQ(f.sink.lines.back().back(), ':') << c.what;
        HexbinForks h = RunHexbin(f.sink.text);
        ASSERT_EQ(h.status, 0) << c.what << h.log;
        EXPECT_EQ(Sha(h.data), Sha(Str(data))) << c.what;
        EXPECT_EQ(Sha(h.rsrc), Sha(Str(res))) << c.what;
        // hexbin writes the Finder information as a MacBinary header.
        Bytes info128(h.info.begin(), h.info.end());
        ASSERT_GE(info128.size(), 128u) << c.what;
        // Byte 1 is the length of the name and the name starts at byte 2. The type, the creator
        // and the two fork lengths follow at offsets 65, 69, 83 and 87.
        EXPECT_EQ(std::string(h.info, 2, info128[1]), "Report 7") << c.what;
        EXPECT_EQ(BE32(info128, 65), 0x54455354u) << c.what;
        EXPECT_EQ(BE32(info128, 69), 0x5A52446Fu) << c.what;
        EXPECT_EQ(BE32(info128, 83), c.data) << c.what;
        EXPECT_EQ(BE32(info128, 87), c.res) << c.what;
    }
}

TEST(MacBinHex, EmptyDataForkWritesResourceBytesAtOnceAndResourceFirstIsHeld) {
    // With no data fork nothing is held back: the resource fork's lines appear before its end.
    {
        Bytes res = Random(4000, 5);
        CBPBinHexEncode enc(1, 0);
        LineSink sink;
        ASSERT_EQ(enc.Open(&sink, ""), 0);
        tAttachmentInfo info = Info("r", 0, res.size());
        ASSERT_EQ(enc.WriteHeaders("r", 65001, &info), 0);
        size_t before = sink.lines.size();
        ASSERT_EQ(enc.ResFork(res.data(), res.size()), 0);
        // Three bytes become four characters and a line holds 64, so 4000 bytes would fill about
        // 83 lines; the run-length coding takes off a few. The limit of 50 leaves room for that.
        EXPECT_GT(sink.lines.size(), before + 50) << "4000 bytes are about 80 lines of BinHex";
        ASSERT_EQ(enc.ResFork(nullptr, 0), 0);
        // The data fork was announced as empty, but its end call is still accepted after the
        // resource fork is complete.
        EXPECT_EQ(enc.DataFork(nullptr, 0), 0);
        EXPECT_EQ(sink.lines.back().back(), ':');
    }
    // A resource fork that comes first waits for the data fork.
    {
        Bytes res = Random(4000, 6), data = Random(100, 7);
        CBPBinHexEncode enc(1, 0);
        LineSink sink;
        ASSERT_EQ(enc.Open(&sink, ""), 0);
        tAttachmentInfo info = Info("r", data.size(), res.size());
        ASSERT_EQ(enc.WriteHeaders("r", 65001, &info), 0);
        size_t before = sink.lines.size();
        ASSERT_EQ(enc.ResFork(res.data(), res.size()), 0);
        ASSERT_EQ(enc.ResFork(nullptr, 0), 0);
        // BinHex stores the data fork before the resource fork, so nothing of the resource fork
        // may be written yet. One line is allowed for.
        EXPECT_LE(sink.lines.size(), before + 1);
        ASSERT_EQ(enc.DataFork(data.data(), data.size()), 0);
        ASSERT_EQ(enc.DataFork(nullptr, 0), 0);
        // The end of the data fork releases the held resource fork: 4100 bytes come out here,
        // again a little over 80 lines before run-length coding.
        EXPECT_GT(sink.lines.size(), before + 60);
        EXPECT_EQ(sink.lines.back().back(), ':');
        // After the end every fork call with data is refused.
        EXPECT_EQ(enc.DataFork("x", 1), kBPErrFinished);
        EXPECT_EQ(enc.ResFork("x", 1), kBPErrFinished);
    }
}

TEST(MacBinHex, LongNamesFoldAndTheHeaderKeepsTheMacName) {
    if (!Have("hexbin")) GTEST_SKIP() << "hexbin (macutils) not installed";
    const std::string longName = std::string(251, 'n') + ".txt";  // 255 characters
    Bytes data = Random(300, 9), res = Random(300, 10);
    tAttachmentInfo info = Info("Short Mac name", data.size(), res.size());
    CBPBinHexEncode enc(1, 0);
    Fed f;
    // The long name goes only into the MIME headers. The BinHex header takes its name from the
    // attachment information, and hexbin must report that one.
    Feed(enc, f, longName, info, res, data, true);
    EXPECT_TRUE(AllZero(f.status));
    ASSERT_GE(f.sink.lines.size(), 4u);
    EXPECT_EQ(f.sink.lines[0], "Content-Type: application/mac-binhex40;");
    // The parameter moves to a line of its own, and the blank in front marks that line as a
    // continuation of the header.
    EXPECT_EQ(f.sink.lines[1].rfind(" name=\"", 0), 0u) << f.sink.lines[1];
    for (const std::string& l : f.sink.lines) EXPECT_LE(l.size(), 255u) << l;
    HexbinForks h = RunHexbin(f.sink.text);
    ASSERT_EQ(h.status, 0) << h.log;
    EXPECT_EQ(std::string(h.info, 2, uint8_t(h.info[1])), "Short Mac name");
    EXPECT_EQ(h.data, Str(data));
    EXPECT_EQ(h.rsrc, Str(res));
}

TEST(MacBinHex, ForksLongerOrShorterThanAnnouncedKeepTheFileWhole) {
    if (!Have("hexbin")) GTEST_SKIP() << "hexbin (macutils) not installed";
    // The header announces 500 data and 400 resource bytes; 520 data bytes come (20 refused) and
    // only 100 resource bytes (filled up with zeros).
    Bytes data = Random(520, 11), res = Random(100, 12);
    tAttachmentInfo info = Info("odd", 500, 400);
    CBPBinHexEncode enc(1, 0);
    LineSink sink;
    ASSERT_EQ(enc.Open(&sink, ""), 0);
    ASSERT_EQ(enc.WriteHeaders("odd", 65001, &info), 0);
    EXPECT_EQ(enc.ResFork(res.data(), res.size()), 0);
    EXPECT_EQ(enc.ResFork(nullptr, 0), 0);
    EXPECT_EQ(enc.DataFork(data.data(), 450), 0);
    // 450 bytes are already in, so 50 of these 70 still fit. They are encoded although the call
    // reports an error, and the comparison below expects all 500.
    EXPECT_EQ(enc.DataFork(data.data() + 450, 70), kBPErrBadCall);
    // The refused bytes do not end the fork. It still takes its end call, and the file then closes
    // properly.
    EXPECT_EQ(enc.DataFork(nullptr, 0), 0);
    HexbinForks h = RunHexbin(sink.text);
    ASSERT_EQ(h.status, 0) << h.log;
    EXPECT_EQ(h.data, Str(Bytes(data.begin(), data.begin() + 500)));
    Bytes padded = res;
    // The reader trusts the announced length, so the 300 missing bytes must be there as zeros for
    // the file to stay readable.
    padded.resize(400, 0);
    EXPECT_EQ(h.rsrc, Str(padded));
}

TEST(MacBinHex, SinkErrorsAreReturnedAndTheStreamIsNotWrittenOn) {
    Bytes data = Random(6000, 13), res = Random(600, 14);
    tAttachmentInfo info = Info("f", data.size(), res.size());
    CBPBinHexEncode enc(1, 0);
    LineSink sink;
    sink.failAfter = 10;
    ASSERT_EQ(enc.Open(&sink, ""), 0);
    ASSERT_EQ(enc.WriteHeaders("f", 65001, &info), 0);
    // Both resource calls succeed because nothing goes to the sink yet. The error can only appear
    // once the data fork starts to be written.
    EXPECT_EQ(enc.ResFork(res.data(), res.size()), 0);  // held in memory
    EXPECT_EQ(enc.ResFork(nullptr, 0), 0);
    // 6000 bytes need far more than ten lines, so the sink fails during this call and its error
    // comes back as the result. From then on the encoder counts as finished.
    EXPECT_EQ(enc.DataFork(data.data(), data.size()), 7155);
    EXPECT_EQ(enc.DataFork(data.data(), 10), kBPErrFinished);
    // Not a single further line may reach the sink after the failure.
    EXPECT_EQ(sink.lines.size(), 10u);
}

// ---- MacBinary -------------------------------------------------------------------------------

TEST(MacBinary, RecordLayoutPaddingAndCRC) {
    struct Case {
        const char* what;
        size_t data, res;
        bool resFirst;
        size_t dataPad, resPad;
    };
    // Each fork is filled up to a multiple of 128. 287 is two blocks and 31 bytes, so 97 zeros
    // follow; 1000 is seven blocks and 104 bytes, so 24 follow. An exact multiple, zero included,
    // gets none.
    const std::vector<Case> cases = {
        {"128-byte data fork has no padding", 128, 0, true, 0, 0},
        {"129-byte data fork gets 127 zeros", 129, 0, true, 127, 0},
        {"287-byte resource fork after data", 1000, 287, true, 24, 97},
        {"data fork arriving first", 1000, 287, false, 24, 97},
        {"resource fork only", 0, 300, true, 0, 84},
    };
    for (const Case& c : cases) {
        Bytes data = Random(c.data, 21), res = Random(c.res, 22);
        tAttachmentInfo info = Info("Budget Sheet", c.data, c.res);
        CBPMacBinaryEncode enc(1, 0);
        Fed f;
        Feed(enc, f, "budget.xls", info, res, data, c.resFirst, 77);
        EXPECT_TRUE(AllZero(f.status)) << c.what;
        ASSERT_GE(f.sink.lines.size(), 4u);
        EXPECT_EQ(f.sink.lines[0], "Content-Type: application/x-macbinary; name=\"budget.xls\"") << c.what;
        EXPECT_EQ(f.sink.lines[1], "Content-Transfer-Encoding: base64") << c.what;
        Bytes b = Base64Decode(Body(f.sink.lines));
        // For the forks of 1000 and 287 bytes this is 128 + 1000 + 24 + 287 + 97 = 1536, or twelve
        // blocks.
        ASSERT_EQ(b.size(), 128 + c.data + c.dataPad + c.res + c.resPad) << c.what;
        // MacBinary II: version 0, name, type, creator, Finder flags split over 73 and 101,
        // lengths, dates, versions 129 and the CRC of bytes 0-123 high byte first.
        EXPECT_EQ(b[0], 0);
        EXPECT_EQ(std::string(b.begin() + 2, b.begin() + 2 + b[1]), "Budget Sheet");
        EXPECT_EQ(BE32(b, 65), 0x54455354u);
        EXPECT_EQ(BE32(b, 69), 0x5A52446Fu);
        // The flags 0x2140 are stored apart: the high byte 21 here and the low byte 40 at offset
        // 101.
        EXPECT_EQ(b[73], 0x21);
        EXPECT_EQ(b[101], 0x40);
        EXPECT_EQ(BE32(b, 83), c.data);
        EXPECT_EQ(BE32(b, 87), c.res);
        EXPECT_EQ(BE32(b, 91), kMacEpoch2000);
        EXPECT_EQ(BE32(b, 95), kMacEpoch2000 + 86400u * 366 + 3600);
        EXPECT_EQ(b[122], 129);
        EXPECT_EQ(b[123], 129);
        // The checksum is compared with the bitwise one from this file, not with MacCRC16, so a
        // mistake in that function cannot hide itself.
        EXPECT_EQ(BE16(b, 124), ShiftRegisterCRC(Bytes(b.begin(), b.begin() + 124))) << c.what;
        EXPECT_EQ(Bytes(b.begin() + 128, b.begin() + 128 + c.data), data) << c.what;
        EXPECT_EQ(Bytes(b.begin() + 128 + c.data, b.begin() + 128 + c.data + c.dataPad), Bytes(c.dataPad, 0));
        // The resource fork starts on a block border after the padded data fork, at 1152 when the
        // data fork has 1000 bytes. The position is the same when the data fork arrives first.
        size_t r = 128 + c.data + c.dataPad;
        EXPECT_EQ(Bytes(b.begin() + r, b.begin() + r + c.res), res) << c.what;
        EXPECT_EQ(Bytes(b.begin() + r + c.res, b.end()), Bytes(c.resPad, 0)) << c.what;
    }
}

TEST(MacBinary, MacutilsReadTheRecordBack) {
    if (!Have("binhex") || !Have("hexbin") || !Have("macunpack")) GTEST_SKIP() << "macutils not installed";
    Bytes data = Random(5000, 31), res = Random(1234, 32);
    tAttachmentInfo info = Info("Chart", data.size(), res.size());
    CBPMacBinaryEncode enc(1, 1);  // no part headers: only the base64 text
    Fed f;
    Feed(enc, f, "chart", info, res, data, true, 999);
    EXPECT_TRUE(AllZero(f.status));
    EXPECT_FALSE(f.sink.lines.empty());
    EXPECT_EQ(f.sink.text.find("Content-"), std::string::npos);
    EXPECT_FALSE(f.sink.lines[0].empty()) << "without part headers only the base64 text is written";
    Bytes bin = Base64Decode(f.sink.lines);
    TempDir dir;
    dir.File("chart.bin", Str(bin));
    // binhex reads a MacBinary file and writes BinHex; hexbin splits that into the forks.
    int status = 0;
    std::string log = RunCommand("cd '" + dir.path + "' && binhex chart.bin > chart.hqx 2>&1 && hexbin -3 -n back chart.hqx 2>&1",
                                 &status);
    ASSERT_EQ(status, 0) << log;
    // The option -n gave the files the name back, so they are looked up under that name and not
    // under the Mac name.
    EXPECT_EQ(Sha(ReadFile(dir.path + "/back.data")), Sha(Str(data)));
    EXPECT_EQ(Sha(ReadFile(dir.path + "/back.rsrc")), Sha(Str(res)));
    // macunpack takes MacBinary files as its input too.
    log = RunCommand("cd '" + dir.path + "' && mkdir u && cd u && macunpack -3 ../chart.bin 2>&1 && ls", &status);
    ASSERT_EQ(status, 0) << log;
    // macunpack names its files after the Mac name in the record, so they begin with a capital
    // letter, unlike chart.bin.
    EXPECT_EQ(Sha(ReadFile(dir.path + "/u/Chart.data")), Sha(Str(data))) << log;
    EXPECT_EQ(Sha(ReadFile(dir.path + "/u/Chart.rsrc")), Sha(Str(res))) << log;
    // The Finder information macunpack read: type and creator.
    std::string finder = ReadFile(dir.path + "/u/Chart.info");
    ASSERT_GE(finder.size(), 128u) << log;
    // The type and the creator lie next to each other from byte 65 on, four characters each.
    EXPECT_EQ(finder.substr(65, 8), "TESTZRDo");
}

// ---- AppleDouble / AppleSingle -------------------------------------------------------------------

// A reader of the AppleSingle and AppleDouble formats (RFC 1740 appendices): magic, version,
// entries by id.
struct AppleFile {
    // The flag ok is set only after every entry was found to lie inside the file. With ok false
    // the other fields may be partly filled.
    uint32_t magic = 0, version = 0;
    std::map<uint32_t, Bytes> entries;
    bool ok = false;
};
AppleFile ReadAppleFile(const Bytes& b) {
    AppleFile a;
    // The fixed part takes 26 bytes: magic, version, 16 bytes not looked at here, and the entry
    // count at offset 24.
    if (b.size() < 26) return a;
    a.magic = BE32(b, 0);
    a.version = BE32(b, 4);
    uint16_t n = BE16(b, 24);
    if (b.size() < 26 + size_t(n) * 12) return a;
    for (uint16_t i = 0; i < n; i++) {
        // Each table entry takes 12 bytes: id, offset and length. The offset counts from the start
        // of the file, not from the end of the table.
        uint32_t id = BE32(b, 26 + i * 12), off = BE32(b, 30 + i * 12), len = BE32(b, 34 + i * 12);
        // The sum is made in 64 bits. In 32 bits an offset of FFFFFFF0 with a length of 20 hex
        // would wrap to 10 hex and pass the check.
        if (uint64_t(off) + len > b.size()) return a;
        a.entries[id] = Bytes(b.begin() + off, b.begin() + off + len);
    }
    a.ok = true;
    return a;
}

// Python's email package splits the message; every leaf part's type, file name and decoded
// payload come back.
struct Leaf {
    // The name is a dash when the part has no name parameter.
    std::string type, name;
    Bytes payload;
};
// The script prints the number of defects and then the content types in the order of the tree. It
// writes one line to a list file and one payload file for each leaf, and both are read back here
// before the directory goes out of scope.
std::vector<Leaf> SplitWithPython(const std::string& message, int* defects, std::string* tree) {
    TempDir dir;
    const char* script = R"PY(
import sys, email
from email import policy
m = email.message_from_bytes(open(sys.argv[1], 'rb').read(), policy=policy.default)
d = len(m.defects) + sum(len(p.defects) for p in m.walk())
tree = []
n = 0
with open(sys.argv[2] + '/list', 'w') as out:
    for p in m.walk():
        tree.append(p.get_content_type())
        if p.is_multipart():
            continue
        open('%s/p%d' % (sys.argv[2], n), 'wb').write(p.get_payload(decode=True) or b'')
        out.write('%s %s\n' % (p.get_content_type(), p.get_param('name') or '-'))
        n += 1
print(d)
print(' '.join(tree))
)PY";
    std::string s = dir.File("split.py", script);
    std::string m = dir.File("m.eml", message);
    int status = 0;
    std::vector<std::string> out = SplitLines(RunCommand(kPython + s + " " + m + " " + dir.path, &status));
    EXPECT_EQ(status, 0);
    *defects = out.size() > 0 ? std::stoi(out[0]) : -1;
    *tree = out.size() > 1 ? out[1] : "";
    std::vector<Leaf> leaves;
    std::vector<std::string> list = SplitLines(ReadFile(dir.path + "/list"));
    for (size_t i = 0; i < list.size(); i++) {
        Leaf l;
        std::stringstream in(list[i]);
        in >> l.type >> l.name;
        // The script numbers the payload files with the same counter that adds the lines of the
        // list, so line i belongs to file p followed by i.
        std::string p = ReadFile(dir.path + "/p" + std::to_string(i));
        l.payload.assign(p.begin(), p.end());
        leaves.push_back(l);
    }
    return leaves;
}

TEST(MacMIME, AppleDoubleAndAppleSingleReadBackByTheRFC1740Reader) {
    struct Case {
        const char* what;
        size_t data, res;
        bool resFirst;
        const char* tree;
    };
    // The form depends on the data fork alone. With data, the resource fork goes into a header
    // part and the data into a second part; without data, a single part holds everything and no
    // inner multipart appears.
    const std::vector<Case> cases = {
        {"both forks: AppleDouble", 2500, 900, true, "multipart/mixed multipart/appledouble application/applefile "
                                                    "application/octet-stream"},
        {"data fork first is held until the header part is out", 2500, 900, false,
         "multipart/mixed multipart/appledouble application/applefile application/octet-stream"},
        {"no data fork: AppleSingle", 0, 700, true, "multipart/mixed application/applefile"},
        {"287-byte resource fork", 10, 287, true,
         "multipart/mixed multipart/appledouble application/applefile application/octet-stream"},
    };
    for (const Case& c : cases) {
        Bytes data = Random(c.data, 41), res = Random(c.res, 42);
        tAttachmentInfo info = Info("Plan.q", c.data, c.res);
        CBPMacMIMEEncode enc(1, 0);
        Fed f;
        Feed(enc, f, "Plan.q", info, res, data, c.resFirst, 333);
        EXPECT_TRUE(AllZero(f.status)) << c.what;
        // Wrapped in a message so Python reads the part as a mail reader would.
        std::string msg = "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n--outer\r\n" +
                          f.sink.text + "\r\n--outer--\r\n";
        int defects = -1;
        std::string tree;
        std::vector<Leaf> leaves = SplitWithPython(msg, &defects, &tree);
        EXPECT_EQ(defects, 0) << c.what << "\n" << msg.substr(0, 600);
        EXPECT_EQ(tree, c.tree) << c.what;
        ASSERT_FALSE(leaves.empty()) << c.what;
        EXPECT_EQ(leaves[0].type, "application/applefile");
        EXPECT_EQ(leaves[0].name, "Plan.q");
        AppleFile a = ReadAppleFile(leaves[0].payload);
        ASSERT_TRUE(a.ok) << c.what;
        // The last hex digit tells the two formats apart: 7 for AppleDouble, 0 for AppleSingle.
        EXPECT_EQ(a.magic, c.data ? 0x00051607u : 0x00051600u) << c.what;
        EXPECT_EQ(a.version, 0x00020000u);
        // Entry 3 is the file name, 2 the resource fork, 8 the dates and 9 the Finder information.
        EXPECT_EQ(Str(a.entries[3]), "Plan.q");
        EXPECT_EQ(a.entries[2], res) << c.what;
        ASSERT_EQ(a.entries[8].size(), 16u);
        // Dates in this format count from the start of 2000, while the attachment information
        // counts from the Mac epoch. Creation therefore becomes 0 and the modification date
        // 31626000.
        EXPECT_EQ(BE32(a.entries[8], 0), 0u) << "created at 2000-01-01 00:00:00";
        EXPECT_EQ(BE32(a.entries[8], 4), 86400u * 366 + 3600);
        // The backup and access dates are not known, and this value, the most negative one, says
        // so.
        EXPECT_EQ(BE32(a.entries[8], 8), 0x80000000u);
        EXPECT_EQ(BE32(a.entries[8], 12), 0x80000000u);
        ASSERT_EQ(a.entries[9].size(), 32u);
        EXPECT_EQ(BE32(a.entries[9], 0), 0x54455354u);
        EXPECT_EQ(BE32(a.entries[9], 4), 0x5A52446Fu);
        EXPECT_EQ(BE16(a.entries[9], 8), 0x2140);
        // The type, the creator and the flags take 10 of the 32 bytes; the other 22 have to be
        // zero.
        EXPECT_EQ(Bytes(a.entries[9].begin() + 10, a.entries[9].end()), Bytes(22, 0));
        if (c.data) {
            ASSERT_EQ(leaves.size(), 2u) << c.what;
            EXPECT_EQ(leaves[1].name, "Plan.q");
            EXPECT_EQ(leaves[1].payload, data) << c.what;
            EXPECT_NE(f.sink.text.find("x-mac-type=\"54455354\"; x-mac-creator=\"5A52446F\""), std::string::npos);
        } else {
            EXPECT_EQ(leaves.size(), 1u) << c.what;
            // A file announced without data is complete after the resource fork, so data that
            // comes later is refused.
            EXPECT_EQ(enc.DataFork("x", 1), kBPErrFinished);
        }
    }
}

TEST(MacMIME, NeedsMIMEAndLeavesOutPartHeadersWhenAsked) {
    CBPMacMIMEEncode plain(0, 0);
    LineSink s1;
    // This format consists of MIME parts, so without MIME the encoder already refuses to open.
    EXPECT_EQ(plain.Open(&s1, ""), kBPErrBadCall);
    // Without part headers only the base64 of the header part and of the data come out.
    // 123 header bytes and 301 resource bytes: the first stream ends with '=' padding.
    Bytes data = Random(90, 51), res = Random(301, 52);
    // The name must stay one character long. 123 + 301 = 424 leaves one byte over after groups of
    // three, which gives the padding the loop below looks for. A name of three characters would
    // make 426, without padding, and both streams would land in the first list.
    tAttachmentInfo info = Info("x", data.size(), res.size());
    CBPMacMIMEEncode enc(1, 1);
    Fed f;
    Feed(enc, f, "x", info, res, data, true);
    EXPECT_TRUE(AllZero(f.status));
    EXPECT_EQ(f.sink.text.find("Content-"), std::string::npos);
    // Boundary lines begin with two hyphens, and base64 has no hyphen at all, so a match could
    // only come from a boundary.
    EXPECT_EQ(f.sink.text.find("--"), std::string::npos);
    Bytes all = Base64Decode(f.sink.lines);
    Bytes header = MakeAppleFileHeader(info);
    Bytes want = header;
    want.insert(want.end(), res.begin(), res.end());
    // The two base64 streams are separate (the first is padded), so decode them apart.
    std::vector<std::string> first, second;
    bool inSecond = false;
    for (const std::string& l : f.sink.lines) {
        (inSecond ? second : first).push_back(l);
        // The switch comes after the line was added, so the line with the padding still belongs to
        // the first stream.
        if (l.find('=') != std::string::npos) inSecond = true;
    }
    (void)all;
    ASSERT_FALSE(second.empty());
    Bytes one = Base64Decode(first);
    AppleFile a = ReadAppleFile(one);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.entries[2], res);
    // 90 bytes make 120 characters without padding, so this stream could not be told apart by a
    // padding sign of its own.
    EXPECT_EQ(Base64Decode(second), data);
}

// A 255-character file name: every header line stays within 255 characters, the name parameter
// folds onto its own line, and Python still finds the file name (shortened, extension kept).
TEST(MacParts, LongFileNamesStayWithinTheHeaderLineLimit) {
    const std::string longName = std::string(251, 'q') + ".txt";
    // All three encoders are held to the same limit, each with a fresh object, as an encoder
    // cannot be used again once it has finished.
    for (int kind = 0; kind < 3; kind++) {
        Bytes data = Random(200, 61), res = Random(300, 62);
        tAttachmentInfo info = Info("Mac name", data.size(), res.size());
        std::unique_ptr<CBodyPart> enc;
        if (kind == 0) enc.reset(new CBPBinHexEncode(1, 0));
        if (kind == 1) enc.reset(new CBPMacBinaryEncode(1, 0));
        if (kind == 2) enc.reset(new CBPMacMIMEEncode(1, 0));
        Fed f;
        Feed(*enc, f, longName, info, res, data, true);
        EXPECT_TRUE(AllZero(f.status)) << kind;
        bool folded = false;
        for (const std::string& l : f.sink.lines) {
            // The start of the folded line takes 7 characters and the closing quote one more. That
            // leaves 247 for the name, so a name of 255 cannot go in whole.
            EXPECT_LE(l.size(), 255u) << kind;
            if (l.rfind(" name=\"", 0) == 0) folded = true;
        }
        EXPECT_TRUE(folded) << kind;
        std::string msg = "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n--outer\r\n" +
                          f.sink.text + "\r\n--outer--\r\n";
        int defects = -1;
        std::string tree;
        std::vector<Leaf> leaves = SplitWithPython(msg, &defects, &tree);
        EXPECT_EQ(defects, 0) << kind << tree;
        ASSERT_FALSE(leaves.empty()) << kind;
        // The last leaf is the data part for AppleDouble and the only part for the other two.
        const std::string& n = leaves.back().name;
        // A missing name comes back as a single dash and is caught here. The cut on the next line
        // needs at least four characters.
        EXPECT_GE(n.size(), 8u) << kind;
        EXPECT_EQ(n.substr(n.size() - 4), ".txt") << kind << " " << n;
    }
}
