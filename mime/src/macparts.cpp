// Body-part encoders for Macintosh files: BinHex 4.0, MacBinary II and AppleDouble/AppleSingle.
#include "mime/macparts.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>

#include "doc/mimetype.h"
#include "zp/zp_log.h"

namespace {

// The longest header line, without its final zero; the line buffers are one byte larger for it.
constexpr size_t kLineMax = 255;

void Put32(std::vector<uint8_t>& v, uint32_t x) {
    for (int s = 24; s >= 0; s -= 8) v.push_back(uint8_t(x >> s));
}
void Put16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(uint8_t(x >> 8));
    v.push_back(uint8_t(x));
}
void Set32(uint8_t* p, uint32_t x) {
    p[0] = uint8_t(x >> 24);
    p[1] = uint8_t(x >> 16);
    p[2] = uint8_t(x >> 8);
    p[3] = uint8_t(x);
}

// The Mac name of the file: the stored short name, else the file name, at most 63 bytes (the
// longest name BinHex and MacBinary carry).
std::vector<uint8_t> MacName(const tAttachmentInfo& info, const char* fileName) {
    std::vector<uint8_t> n;
    if (info.name[0]) {
        n.assign(info.name + 1, info.name + 1 + info.name[0]);
    } else if (fileName) {
        size_t l = strlen(fileName);
        n.assign(fileName, fileName + (l > 63 ? 63 : l));
    }
    if (n.size() > 63) n.resize(63);
    return n;
}

// Works on a copy, so the caller's record is not changed, and a null record becomes an empty one.
// A name already present is kept. The header makers can then pass a null file name to MacName.
tAttachmentInfo WithName(const tAttachmentInfo* info, const char* fileName) {
    tAttachmentInfo r = info ? *info : tAttachmentInfo();
    if (!r.name[0] && fileName) {
        std::vector<uint8_t> n = MacName(r, fileName);
        // The record's own name field holds 31 bytes; a longer file name is kept whole elsewhere.
        if (n.size() > 31) n.resize(31);
        r.name[0] = uint8_t(n.size());
        memcpy(r.name + 1, n.data(), n.size());
    }
    return r;
}

}  // namespace

// Takes the high bit first with polynomial 0x1021. Starting from 0, the text "123456789" gives
// 0x31C3. Passing an earlier result as crc continues the sum, so a fork can be summed piece by
// piece with the same result as in one go.
uint16_t MacCRC16(const void* data, size_t length, uint16_t crc) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < length; i++) {
        crc ^= uint16_t(p[i]) << 8;
        for (int b = 0; b < 8; b++) crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
    }
    return crc;
}

void MakeMacBinaryHeader(const tAttachmentInfo& info, uint8_t h[128]) {
    // Bytes that are not set below must be zero, and they are part of the checksum. The name
    // starts at 2 and has at most 63 bytes, so it ends just before the type at 65.
    memset(h, 0, 128);
    std::vector<uint8_t> name = MacName(info, nullptr);
    h[1] = uint8_t(name.size());
    if (!name.empty()) memcpy(h + 2, name.data(), name.size());
    Set32(h + 65, info.macType);
    Set32(h + 69, info.macCreator);
    // The Finder flags are split: for 0x2100 the high byte 0x21 goes here and the low byte 0x00 to
    // offset 101.
    h[73] = uint8_t(info.finderFlags >> 8);
    Set32(h + 83, uint32_t(info.dataLength));
    Set32(h + 87, uint32_t(info.resLength));
    Set32(h + 91, info.created);
    Set32(h + 95, info.modified);
    h[101] = uint8_t(info.finderFlags);
    h[122] = 129;  // written by MacBinary II
    h[123] = 129;  // readable by MacBinary II readers
    // Covers the first 124 bytes, so it has to be computed after every other field is in place.
    uint16_t crc = MacCRC16(h, 124);
    h[124] = uint8_t(crc >> 8);
    h[125] = uint8_t(crc);
}

// Gives 20 bytes plus the name, so 28 for a name of 8. The checksum is not included; WriteHeaders
// sends it right after.
std::vector<uint8_t> MakeBinHexHeader(const tAttachmentInfo& info) {
    std::vector<uint8_t> name = MacName(info, nullptr);
    std::vector<uint8_t> h;
    h.push_back(uint8_t(name.size()));
    h.insert(h.end(), name.begin(), name.end());
    h.push_back(0);
    Put32(h, info.macType);
    Put32(h, info.macCreator);
    Put16(h, info.finderFlags);
    Put32(h, uint32_t(info.dataLength));
    Put32(h, uint32_t(info.resLength));
    return h;
}

std::vector<uint8_t> MakeAppleFileHeader(const tAttachmentInfo& info) {
    std::vector<uint8_t> name = MacName(info, nullptr);
    const uint32_t n = uint32_t(name.size());
    std::vector<uint8_t> h;
    // The mark depends on the data fork: with one, this is the AppleDouble header file, and
    // without one it is AppleSingle. CBPMacMIMEEncode sets single_ by the same test, so the two
    // must stay in step.
    Put32(h, info.dataLength ? 0x00051607u : 0x00051600u);
    Put32(h, 0x00020000u);
    h.insert(h.end(), 16, 0);
    Put16(h, 4);
    // Each row is an id, an offset and a length. The fixed start is 26 bytes and four rows of 12
    // make 74, where the name begins. With a name of 8 the dates start at 82, the Finder data at
    // 98 and the resource fork at 130. That fork comes last so its bytes can simply follow this
    // header.
    const uint32_t entries[4][3] = {
        {3, 74, n}, {8, 74 + n, 16}, {9, 90 + n, 32}, {2, 122 + n, uint32_t(info.resLength)}};
    for (const auto& e : entries)
        for (uint32_t x : e) Put32(h, x);
    h.insert(h.end(), name.begin(), name.end());
    // A date before the epoch wraps round in unsigned arithmetic, which reads as a negative number
    // in signed 32-bit form.
    Put32(h, info.created - kMacEpoch2000);
    Put32(h, info.modified - kMacEpoch2000);
    Put32(h, 0x80000000u);  // backup date: none
    Put32(h, 0x80000000u);  // access date: none
    Put32(h, info.macType);
    Put32(h, info.macCreator);
    Put16(h, info.finderFlags);
    // Fills the Finder entry: type, creator and flags take 10 bytes, and 22 more make the 32
    // announced above.
    h.insert(h.end(), 22, 0);
    return h;
}

// ---- fork ordering ---------------------------------------------------------------------------

CMacForkPart::~CMacForkPart() = default;

// Must run before Start, because it clears the state of both forks, including bytes held back.
// ResourceIs tells which slot the resource fork takes, and the data fork gets the other.
void CMacForkPart::SetLengths(uint64_t resLength, uint64_t dataLength) {
    const Fork r = ResourceIs();
    const Fork d = r == kFirst ? kSecond : kFirst;
    fork_[r] = State();
    fork_[d] = State();
    fork_[r].announced = resLength;
    fork_[d].announced = dataLength;
    // A fork announced empty needs no end call.
    for (State& s : fork_) s.ended = s.announced == 0;
    finished_ = false;
}

// Closes the part after an error and returns that error, not the result of Finish. finished_ is
// set first, so Finish runs once at most; later data is then refused while late end calls are
// accepted.
int32_t CMacForkPart::Fail(int32_t status) {
    if (!finished_) {
        finished_ = true;
        (void)Finish();
    }
    return status;
}

// BeginFork is put off until the fork is first sent. A call with length 0 only makes sure that it
// has happened. Byte counts are not kept here but by the callers.
int32_t CMacForkPart::Send(Fork f, const uint8_t* data, size_t length) {
    State& s = fork_[f];
    if (!s.begun) {
        s.begun = true;
        if (int32_t r = BeginFork(f)) return r;
    }
    return length ? ForkBytes(f, data, length) : 0;
}

int32_t CMacForkPart::Complete(Fork f) {
    State& s = fork_[f];
    if (LengthIsFixed(f) && s.got < s.announced) {
        // A short fork is filled up, so the file still matches the lengths in its header.
        LogIMRFCe(2, "Mac attachment: %s fork ended after %llu of %llu bytes; padded with zero bytes",
                  f == ResourceIs() ? "resource" : "data", (unsigned long long)s.got, (unsigned long long)s.announced);
        static const uint8_t zeros[4096] = {0};
        // Padding passes through Send like real bytes, so checksums and counters include it. With
        // 1000 of 10000 bytes received, the pieces are 4096, 4096 and 808.
        while (s.got < s.announced) {
            uint64_t n = s.announced - s.got;
            if (n > sizeof zeros) n = sizeof zeros;
            if (int32_t r = Send(f, zeros, size_t(n))) return r;
            s.got += n;
        }
    }
    // A fork that had no bytes is begun here, so its start is written before its end.
    if (int32_t r = Send(f, nullptr, 0)) return r;
    s.closed = true;
    return EndFork(f);
}

// Moves the part on as far as the ended forks allow. The first fork is completed, then the held
// bytes of the second are sent, then the second is completed and the part finished. Nothing
// happens before Start, and it can be called after each change.
int32_t CMacForkPart::Advance() {
    if (!started_ || finished_) return 0;
    State& a = fork_[kFirst];
    State& b = fork_[kSecond];
    if (!a.closed) {
        if (!a.ended) return 0;
        if (int32_t r = Complete(kFirst)) return r;
        if (!b.held.empty()) {
            std::vector<uint8_t> held;
            // The bytes are moved out so that their memory is freed on leaving the block. Take has
            // already counted them in got, so they must not be added again.
            held.swap(b.held);
            if (int32_t r = Send(kSecond, held.data(), held.size())) return r;
        }
    }
    if (!b.closed && b.ended) {
        if (int32_t r = Complete(kSecond)) return r;
        finished_ = true;
        return Finish();
    }
    return 0;
}

// Null data with length 0 ends a fork, and null data with a length is an error. Other bytes go
// straight out if they belong to the first fork or if that one is closed; otherwise they are kept
// in memory.
int32_t CMacForkPart::Take(Fork f, const void* data, uint64_t length) {
    if (!data) {
        if (length) return kBPErrBadCall;
        if (finished_) return 0;
        fork_[f].ended = true;
        int32_t r = Advance();
        return r ? Fail(r) : 0;
    }
    if (finished_) return kBPErrFinished;
    State& s = fork_[f];
    // A fork announced with length 0 counts as ended from the start, so bytes for it are refused
    // here.
    if (s.closed || (s.ended && s.got >= s.announced)) return kBPErrBadCall;  // after its end
    int32_t status = 0;
    // Bytes over the limit are dropped and the rest is still used: with 90 of 100 received, a
    // piece of 25 gives 10 bytes, and the call returns an error although those 10 are sent.
    if (LengthIsFixed(f) && s.got + length > s.announced) {
        LogIMRFCe(2, "Mac attachment: %llu bytes beyond the announced %s fork length of %llu are left out",
                  (unsigned long long)(s.got + length - s.announced), f == ResourceIs() ? "resource" : "data",
                  (unsigned long long)s.announced);
        length = s.announced - s.got;
        status = kBPErrBadCall;
    }
    if (!length) return status;
    s.got += length;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    if (f == kSecond && !fork_[kFirst].closed) {
        // Arrived before the fork that goes out first: kept until that one has ended.
        try {
            s.held.insert(s.held.end(), p, p + length);
        } catch (const std::bad_alloc&) {
            return Fail(kBPErrNoObject);
        }
        return status;
    }
    if (!started_) return kBPErrNoObject;
    if (int32_t r = Send(f, p, size_t(length))) return Fail(r);
    return status;
}

int32_t CMacForkPart::ResFork(const void* data, uint64_t length) {
    // An end call before the headers are written is ignored, as there is no fork to end yet.
    if (!started_ && !data) return 0;
    return Take(ResourceIs(), data, length);
}

int32_t CMacForkPart::DataFork(const void* data, uint64_t length) {
    if (!started_ && !data) return 0;
    return Take(ResourceIs() == kFirst ? kSecond : kFirst, data, length);
}

// Each encoder's destructor calls this, not the base destructor, because the fork methods it
// reaches are virtual and the encoder's own versions are gone by the time the base is destroyed.
// Both forks are treated as ended, so a short one is padded where its length is fixed.
void CMacForkPart::Close() {
    if (!started_ || finished_ || closing_) return;
    closing_ = true;
    fork_[kFirst].ended = fork_[kSecond].ended = true;
    if (int32_t r = Advance()) (void)Fail(r);
    closing_ = false;
}

// If both forks were announced empty, Advance completes them here and the part is already finished
// when WriteHeaders returns.
int32_t CMacForkPart::Start() {
    started_ = true;
    int32_t r = Advance();
    return r ? Fail(r) : 0;
}

// ---- BinHex 4.0 ------------------------------------------------------------------------------

CBPBinHexEncode::~CBPBinHexEncode() { Close(); }

int32_t CBPBinHexEncode::Open(CDocBuf* s, const char* id) {
    stream_.reset(new (std::nothrow) CBSBinHexEncode());
    if (!stream_) return kBPErrNoObject;
    stream_->Init(s);
    crc_[0] = crc_[1] = 0;
    return CBodyPart::Open(s, id);
}

int32_t CBPBinHexEncode::Put16(uint16_t v) {
    uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
    return stream_->Write(b, 2);
}

// The part headers go to the sink as plain lines; the BinHex header and its checksum then go
// through the encoder. SetLengths and Start must follow these writes, as Start may already write
// forks and finish the stream.
int32_t CBPBinHexEncode::WriteHeaders(const char* fileName, uint16_t charset, const tAttachmentInfo* in) {
    if (!sink || !stream_) return kBPErrNoObject;
    const tAttachmentInfo info = WithName(in, fileName);
    if (!bNoPartHeaders) {
        if (bMIME) {
            Names nm;
            PrepareNames(fileName, charset, in, false, &nm);
            const size_t n = strlen(nm.encoded);
            char line[kLineMax + 1];
            size_t len = 0;
            char t[kLineMax + 1];
            if (int32_t s = Append(line, &len, false, "Content-Type: application/mac-binhex40;")) return s;
            snprintf(t, sizeof t, " name=\"%s\"", nm.encoded);
            // The 8 stands for the blank, name= and the two quotes. With 39 bytes on the line, an
            // encoded name of more than 208 bytes passes the limit.
            if (int32_t s = Append(line, &len, len + n + 8 > kLineMax, t)) return s;
            if (int32_t s = sink->WriteLine(line, len)) return s;
            if (int32_t s = DispositionAndID(nm.encoded, 12)) return s;  // ends with the empty line
        } else if (int32_t s = sink->WriteLine("", 0)) {
            return s;
        }
    }
    std::vector<uint8_t> h = MakeBinHexHeader(info);
    if (int32_t s = stream_->Write(h.data(), h.size())) return Fail(s);
    if (int32_t s = Put16(MacCRC16(h.data(), h.size()))) return Fail(s);
    SetLengths(info.resLength, info.dataLength);
    return Start();
}

// Each fork has its own running checksum, and padding sent by Complete is part of it.
int32_t CBPBinHexEncode::ForkBytes(Fork f, const uint8_t* data, size_t length) {
    crc_[f] = MacCRC16(data, length, crc_[f]);
    return stream_->Write(data, length);
}

// Written straight to the stream, so the checksum does not enter into itself.
int32_t CBPBinHexEncode::EndFork(Fork f) { return Put16(crc_[f]); }

int32_t CBPBinHexEncode::Finish() {
    if (!stream_) return 0;
    // The empty write ends the encoding. Dropping the stream afterwards makes a second call do
    // nothing.
    int32_t s = stream_->Write(nullptr, 0);
    stream_.reset();
    return s;
}

// ---- MacBinary II ----------------------------------------------------------------------------

CBPMacBinaryEncode::~CBPMacBinaryEncode() { Close(); }

int32_t CBPMacBinaryEncode::Open(CDocBuf* s, const char* id) {
    stream_.reset(new (std::nothrow) CBSBase64Encode());
    if (!stream_) return kBPErrNoObject;
    stream_->Init(s);
    written_[0] = written_[1] = 0;
    return CBodyPart::Open(s, id);
}

int32_t CBPMacBinaryEncode::WriteHeaders(const char* fileName, uint16_t charset, const tAttachmentInfo* in) {
    if (!sink || !stream_) return kBPErrNoObject;
    info_ = WithName(in, fileName);
    if (!bNoPartHeaders) {
        if (bMIME) {
            Names nm;
            PrepareNames(fileName, charset, in, false, &nm);
            const size_t n = strlen(nm.encoded);
            char line[kLineMax + 1];
            size_t len = 0;
            char t[kLineMax + 1];
            if (int32_t s = Append(line, &len, false, "Content-Type: application/x-macbinary;")) return s;
            snprintf(t, sizeof t, " name=\"%s\"", nm.encoded);
            if (int32_t s = Append(line, &len, len + n + 8 > kLineMax, t)) return s;
            if (int32_t s = sink->WriteLine(line, len)) return s;
            if (int32_t s = Put("Content-Transfer-Encoding: base64")) return s;
            if (int32_t s = DispositionAndID(nm.encoded, 12)) return s;
        } else if (int32_t s = sink->WriteLine("", 0)) {
            return s;
        }
    }
    uint8_t h[128];
    MakeMacBinaryHeader(info_, h);
    // The 128-byte header does not pass through ForkBytes, so it is not counted in written_ and
    // does not affect the padding of the forks.
    if (int32_t s = stream_->Write(h, sizeof h)) return Fail(s);
    SetLengths(info_.resLength, info_.dataLength);
    return Start();
}

int32_t CBPMacBinaryEncode::BeginFork(Fork) { return 0; }

int32_t CBPMacBinaryEncode::ForkBytes(Fork f, const uint8_t* data, size_t length) {
    written_[f] += length;
    return stream_->Write(data, length);
}

int32_t CBPMacBinaryEncode::EndFork(Fork f) {
    // Each fork fills up to a multiple of 128 bytes.
    static const uint8_t zeros[128] = {0};
    // A fork of 300 bytes leaves 44 over, so 84 zeros bring it to 384. An empty fork or an exact
    // multiple of 128 gets none.
    const uint64_t rest = written_[f] % 128;
    return rest ? stream_->Write(zeros, size_t(128 - rest)) : 0;
}

int32_t CBPMacBinaryEncode::Finish() {
    if (!stream_) return 0;
    int32_t s = stream_->Write(nullptr, 0);
    stream_.reset();
    return s;
}

// ---- AppleDouble / AppleSingle ---------------------------------------------------------------

CBPMacMIMEEncode::~CBPMacMIMEEncode() { Close(); }

int32_t CBPMacMIMEEncode::Open(CDocBuf* s, const char* id) {
    // The part is built from MIME headers and, with a data fork, a multipart, so there is no form
    // of it outside MIME.
    if (!bMIME) return kBPErrBadCall;
    stream_.reset(new (std::nothrow) CBSBase64Encode());
    if (!stream_) return kBPErrNoObject;
    stream_->Init(s);
    return CBodyPart::Open(s, id);
}

int32_t CBPMacMIMEEncode::WriteHeaders(const char* fileName, uint16_t charset, const tAttachmentInfo* in) {
    if (!sink || !stream_) return kBPErrNoObject;
    info_ = WithName(in, fileName);
    // With no data fork there is nothing for a second part, and everything goes into one applefile
    // part.
    single_ = info_.dataLength == 0;
    Names nm;
    PrepareNames(fileName, charset, in, false, &nm);
    snprintf(encodedName_, sizeof encodedName_, "%s", nm.encoded);
    // The data part's type comes from the lower-cased name.
    char lower[256];
    size_t i = 0;
    // The cast to uint8_t is needed because tolower must not get a negative value, which a plain
    // char above 127 may be.
    for (const char* p = fileName ? fileName : ""; *p && i < sizeof lower - 1; p++) lower[i++] = char(tolower(uint8_t(*p)));
    lower[i] = 0;
    const bool mac = HasMacCodes(in);
    dataType_[0] = 0;
    // A failed lookup and an empty result both end in the general binary type. The Mac codes are
    // read from the record only when HasMacCodes accepts it, so a null record is not touched for
    // them.
    if (GetMIMETypeForFile(lower, mac ? in->macType : 0, mac ? in->macCreator : 0, dataType_, sizeof dataType_ - 1) != 0 ||
        !dataType_[0])
        snprintf(dataType_, sizeof dataType_, "application/octet-stream");
    if (!bNoPartHeaders) {
        const size_t n = strlen(nm.encoded);
        char line[kLineMax + 1];
        size_t len = 0;
        char t[kLineMax + 1];
        if (!single_) {
            // The boundary is fixed here once and then used by BeginFork for the delimiters and by
            // EndFork for the closing one, so all must see the same text.
            if (given_[0])
                snprintf(boundary_, sizeof boundary_, "%s", given_);
            else
                MakePartBoundary(boundary_, sizeof boundary_);
            snprintf(t, sizeof t, "Content-Type: multipart/appledouble; boundary=\"%s\"%s", boundary_, mac ? ";" : "");
            if (int32_t s = Append(line, &len, false, t)) return s;
            if (mac) {
                char ty[9], cr[9];
                FormatMacTypeHex(ty, sizeof ty, in->macType);
                FormatMacTypeHex(cr, sizeof cr, in->macCreator);
                snprintf(t, sizeof t, " x-mac-type=\"%s\"; x-mac-creator=\"%s\"", ty, cr);
                if (int32_t s = Append(line, &len, true, t)) return s;
            }
            if (int32_t s = sink->WriteLine(line, len)) return s;
        } else {
            if (int32_t s = Append(line, &len, false, "Content-Type: application/applefile;")) return s;
            snprintf(t, sizeof t, " name=\"%s\"", nm.encoded);
            if (int32_t s = Append(line, &len, len + n + 8 > kLineMax, t)) return s;
            if (int32_t s = sink->WriteLine(line, len)) return s;
            if (int32_t s = Put("Content-Transfer-Encoding: base64")) return s;
        }
        if (int32_t s = DispositionAndID(nm.encoded, 12)) return s;
    }
    SetLengths(info_.resLength, info_.dataLength);
    return Start();
}

// The first fork opens the applefile part and the second the data part. Complete begins even an
// empty fork, so the applefile header is written when there are no resource bytes.
int32_t CBPMacMIMEEncode::BeginFork(Fork f) {
    const bool headers = !bNoPartHeaders;
    if (f == kFirst) {
        if (headers && !single_) {
            const size_t n = strlen(encodedName_);
            char line[kLineMax + 1];
            size_t len = 0;
            char t[kLineMax + 1];
            snprintf(t, sizeof t, "--%s", boundary_);
            if (int32_t s = Put(t)) return s;
            if (int32_t s = Append(line, &len, false, "Content-Type: application/applefile;")) return s;
            snprintf(t, sizeof t, " name=\"%s\"", encodedName_);
            if (int32_t s = Append(line, &len, len + n + 8 > kLineMax, t)) return s;
            if (int32_t s = sink->WriteLine(line, len)) return s;
            if (int32_t s = Put("Content-Transfer-Encoding: base64")) return s;
            if (int32_t s = sink->WriteLine("", 0)) return s;
        }
        // Sent through the same base64 stream as the fork, so header and resource bytes form one
        // unbroken encoding.
        std::vector<uint8_t> h = MakeAppleFileHeader(info_);
        return stream_->Write(h.data(), h.size());
    }
    if (single_) return 0;
    if (headers) {
        const size_t n = strlen(encodedName_);
        char line[kLineMax + 1];
        size_t len = 0;
        char t[kLineMax + 1];
        // Ends the encoded text of the first part before the delimiter line.
        if (int32_t s = sink->WriteLine("", 0)) return s;
        snprintf(t, sizeof t, "--%s", boundary_);
        if (int32_t s = Put(t)) return s;
        snprintf(t, sizeof t, "Content-Type: %s;", dataType_);
        if (int32_t s = Append(line, &len, false, t)) return s;
        snprintf(t, sizeof t, " name=\"%s\"", encodedName_);
        if (int32_t s = Append(line, &len, len + n + 8 > kLineMax, t)) return s;
        if (int32_t s = sink->WriteLine(line, len)) return s;
        if (int32_t s = Put("Content-Transfer-Encoding: base64")) return s;
        if (int32_t s = sink->WriteLine("", 0)) return s;
    }
    return 0;
}

int32_t CBPMacMIMEEncode::ForkBytes(Fork f, const uint8_t* data, size_t length) {
    if (f == kSecond && single_) return kBPErrBadCall;
    return stream_->Write(data, length);
}

int32_t CBPMacMIMEEncode::EndFork(Fork f) {
    if (f == kSecond && single_) return 0;
    // Ends the encoding of this part alone. The stream object is kept, because the data fork is
    // written through it next.
    if (int32_t s = stream_->Write(nullptr, 0)) return s;
    // The closing delimiter follows the data part; a single file has returned above, as it has no
    // boundary.
    if (f == kSecond && !bNoPartHeaders) {
        char t[96];
        if (int32_t s = sink->WriteLine("", 0)) return s;
        snprintf(t, sizeof t, "--%s--", boundary_);
        return Put(t);
    }
    return 0;
}

int32_t CBPMacMIMEEncode::Finish() {
    // Each fork's encoding was ended in EndFork, so only the stream is released.
    stream_.reset();
    return 0;
}
