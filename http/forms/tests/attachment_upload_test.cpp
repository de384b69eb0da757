// Files posted in multipart forms, received over a scripted core server: each becomes an
// attachment under a safe name with its types, MacBinary uploads from MSIE are decoded into their
// forks, pictures are converted when a format is asked for and get a JPEG thumbnail as resource
// fork, and the virus scan's verdict decides whether the attachment stays. Every body is also
// received cut in two at every byte position, to the same calls and bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http/forms/attachment_upload.h"
#include "http/forms/form_reception.h"
#include "http/forms/form_state.h"
#include "http/http_session.h"
#include "mime/antivirus.h"
#include "mime/immime.h"
#include "mime/immimein.h"
#include "zp/zp_clock.h"
#include "scripted_core.h"
#include "session_fixture.h"

namespace {

using formtest::ScriptedCore;

// A stream whose first read ends at a given byte of the input: the body arrives cut there.
class CutStream : public CHTTPMemStream {
  public:
    // A cut equal to the body's size leaves the body whole. A cut in the middle still delivers
    // every byte, only over at least two reads.
    CutStream(std::string input, size_t cut) : CHTTPMemStream(std::move(input)), fCut(cut) {}
    ZPErr Rcv(void* buffer, size_t* length) override {
        // Only the read that would cross the cut is shortened. With a cut at 5 and a first read
        // asking for 100 bytes, 5 are returned; then fTaken equals fCut and later reads go through
        // untouched.
        if (fTaken < fCut && fTaken + *length > fCut) *length = fCut - fTaken;
        ZPErr r = CHTTPMemStream::Rcv(buffer, length);
        // Counts what the base stream reports in length after the read, not what was asked for, so
        // a short read does not move the cut.
        if (r == 0) fTaken += *length;
        return r;
    }

  private:
    size_t fCut, fTaken = 0;
};

// The length is passed explicitly because the data holds zero bytes; built from the pointer alone,
// the string would end at the first of them. The same 74 is the byte count expected in the PNG
// case's UploadFile call.
const std::string kPNG(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x08\x00\x00\x00\x08\x08\x02\x00"
    "\x00\x00\x4b\x6d\x29\xdc\x00\x00\x00\x11\x49\x44\x41\x54\x78\x9c\x63\x38\x21\x27\x87\x15\x31\x0c\x2d\x09\x00"
    "\x90\xbf\x41\x01\xb2\x9f\x3e\x22\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    74);

// A 24-bit BMP of side x side pixels.
std::string MakeBMP(int side) {
    // BMP rows are padded to a multiple of 4 bytes: a side of 5 gives 15 bytes rounded up to 16,
    // while 96 gives 288, which needs no padding.
    const int row = (side * 3 + 3) & ~3;
    // 54 is the 14-byte file header plus the 40-byte info header, and also the offset of the first
    // pixel written at byte 10. A side of 96 makes 54 + 288 * 96 = 27702 bytes.
    const uint32_t size = uint32_t(54 + row * side);
    std::string b(size, '\0');
    // memcpy is used since fields such as the one at offset 2 are not aligned for a 32-bit store.
    // The value goes in the host's byte order, which must be little-endian to match BMP.
    auto put32 = [&b](size_t at, uint32_t v) { memcpy(&b[at], &v, 4); };
    auto put16 = [&b](size_t at, uint16_t v) { memcpy(&b[at], &v, 2); };
    b[0] = 'B';
    b[1] = 'M';
    put32(2, size);
    put32(10, 54);
    put32(14, 40);
    put32(18, uint32_t(side));
    put32(22, uint32_t(side));
    put16(26, 1);
    put16(28, 24);
    put32(34, uint32_t(row * side));
    for (int y = 0; y < side; y++)
        for (int x = 0; x < side; x++) {
            char* p = &b[size_t(54 + y * row + x * 3)];
            // The casts keep the low byte, so the gradient starts over once x * 20 passes 255, at
            // x = 13. Pixels differ from each other, which gives the converters a picture that is
            // not one flat colour.
            p[0] = char(x * 20);
            p[1] = char(y * 20);
            p[2] = char(0x80);
        }
    return b;
}

// A MacBinary II file: the header, then the data fork and the resource fork, each padded to 128.
std::string MacBinary(const std::string& name, const char* type, const char* creator, const std::string& data,
                      const std::string& rsrc, uint32_t dataLength = 0xFFFFFFFF, uint32_t rsrcLength = 0xFFFFFFFF) {
    // Bytes left alone stay zero. That matters for 0, 74 and 82, which the header check requires
    // to be zero.
    std::string h(128, '\0');
    // The name is a length byte followed by its characters from offset 2. It must not exceed 63
    // bytes, or it would run into the type at 65.
    h[1] = char(name.size());
    memcpy(&h[2], name.data(), name.size());
    memcpy(&h[65], type, 4);
    memcpy(&h[69], creator, 4);
    h[73] = char(0x21);
    // MacBinary numbers are big-endian whatever the host, so the bytes are written one at a time
    // from the highest: 1 << 20 becomes 00 10 00 00.
    auto be32 = [&h](size_t at, uint32_t v) {
        for (int i = 0; i < 4; i++) h[at + size_t(i)] = char(v >> (24 - 8 * i));
    };
    // 0xFFFFFFFF stands for the fork's real size. Any other value goes into the header as given,
    // which lets a test promise more bytes than the file carries.
    be32(83, dataLength == 0xFFFFFFFF ? uint32_t(data.size()) : dataLength);
    be32(87, rsrcLength == 0xFFFFFFFF ? uint32_t(rsrc.size()) : rsrcLength);
    be32(91, 3000000000u);
    be32(95, 3000000100u);
    // The outer remainder keeps a fork that already fills its blocks from getting a whole extra
    // one: 300 bytes get 84 zeros, 256 bytes get none.
    auto padded = [](const std::string& s) { return s + std::string((128 - s.size() % 128) % 128, '\0'); };
    return h + padded(data) + (rsrc.empty() ? std::string() : padded(rsrc));
}

// An empty type leaves out the Content-Type line altogether. The file name is put between the
// quotes unescaped, so a Windows path goes out with its bare backslashes.
std::string FilePart(const std::string& field, const std::string& fileName, const std::string& type,
                     const std::string& bytes) {
    // The CRLF after the bytes belongs to the next delimiter and not to the file. Parts can
    // therefore be joined directly, as long as kEnd comes last.
    return "--zrB\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + fileName + "\"\r\n" +
           (type.empty() ? std::string() : "Content-Type: " + type + "\r\n") + "\r\n" + bytes + "\r\n";
}
std::string FieldPart(const std::string& field, const std::string& value) {
    return "--zrB\r\nContent-Disposition: form-data; name=\"" + field + "\"\r\n\r\n" + value + "\r\n";
}
const std::string kEnd = "--zrB--\r\n";

// A fake scan client: the verdict the test sets, the bytes it was sent.
struct FakeScan {
    // The scan callbacks are plain functions that get no test object, so their results and records
    // are static. They outlive a test, which is why ScanningOn clears the records when it starts
    // and the results when it ends.
    static inline int32_t startResult = 0, sendResult = 0, finishResult = 0;
    static inline std::string scanned, startedFor;
    static inline int destroyed = 0;
    // Only a non-null token to hand back as the stream; no callback here looks through it.
    static inline tScanStream* const kStream = reinterpret_cast<tScanStream*>(&destroyed);
    static int32_t Start(void*, const char* name, const char* policy, tScanStream** out) {
        // Name and policy are joined with a bar so that a test can check where the policy begins.
        startedFor = std::string(name) + "|" + policy;
        *out = startResult == 0 ? kStream : nullptr;
        return startResult;
    }
    static int32_t Send(tScanStream*, const void* data, uint64_t length) {
        // The bytes are recorded before the result is returned, so a send that reports an error
        // has still added its data.
        scanned.append(static_cast<const char*>(data), size_t(length));
        return sendResult;
    }
    static int32_t Finish(tScanStream*, int32_t, tScanResult** result) {
        *result = reinterpret_cast<tScanResult*>(&finishResult);
        // A result object is handed out with every verdict, failures included, since the
        // violation's details are read from it.
        return finishResult;
    }
    static int32_t Count(tScanResult*, int32_t* count) {
        *count = 1;
        return 0;
    }
    static int32_t Violation(tScanResult*, int32_t, int32_t field, char* text, uint32_t* size) {
        // The blanks around the file name are deliberate input: the expected refusal text shows
        // the name without them, so they have to be trimmed on the way. Field 0 is the name, any
        // other field the virus.
        snprintf(text, *size, "%s", field == 0 ? " eicar.com " : "Eicar-Test-Signature");
        return 0;
    }
    static void Free(tScanResult*) {}
    static void Destroy(tScanStream*) { destroyed++; }
};

// Web uploads scanned with no engine reachable (the server list names a closed port); the fake
// client installed when the test wants one.
class ScanningOn {
  public:
    // The source has to be set before the settings are applied from it. Without the fake client
    // the scan is switched on but has nothing to talk to, which is the unreachable engine of the
    // tests.
    explicit ScanningOn(bool client) {
        tAntivirusSource source;
        // One flag is on and all others are off; likewise one text below is filled and the rest
        // are empty.
        source.flag = [](int16_t form, int16_t field) { return form == 84 && field == 2026; };
        source.text = [](int16_t form, int16_t field) { return std::string(form == 81 && field == 1528 ? "127.0.0.1:1" : ""); };
        SetAntivirusSource(source);
        ApplyAntivirusSettings();
        FakeScan::scanned.clear();
        FakeScan::startedFor.clear();
        FakeScan::destroyed = 0;
        // Static, so that the pointer given to ScanClientInstall still points at a live table
        // after the constructor returns.
        static const tScanClientOps ops = {FakeScan::Start, FakeScan::Send,  FakeScan::Finish, FakeScan::Count,
                                           FakeScan::Violation, FakeScan::Free, FakeScan::Destroy, nullptr};
        if (client) ScanClientInstall(&ops);
    }
    // Takes the client out and applies an empty source, so that later tests run without these
    // settings. The results go back to 0 here, not in the constructor, so a test sets them after
    // creating the object.
    ~ScanningOn() {
        ScanClientInstall(nullptr);
        SetAntivirusSource(tAntivirusSource{});
        ApplyAntivirusSettings();
        FakeScan::startResult = FakeScan::sendResult = FakeScan::finishResult = 0;
    }
};

// Copies of everything a test checks, because the session, its stream and the core are gone once
// Receive returns.
struct Outcome {
    int result = 0;
    std::string calls, uploaded, resource, out, reason;
    bool answeredBeforeRemoval = false;  // a response was written when the attachment was removed
};

class AttachmentUpload : public httptest::OperationTest {
  protected:
    // The body received (cut at that byte; npos: whole) with a User-Agent.
    Outcome Receive(const std::string& body, const std::string& agent, size_t cut = std::string::npos,
                    const std::function<void(CICHTTP&, ScriptedCore&)>& setup = nullptr) {
        formtest::SchemaSession s;
        StartRequest(s, "POST", "/Mailbox/__FormSave");
        // The session owns the stream from the next line on. The raw pointer is kept to read the
        // output later and is valid only while the session lives.
        auto* stream = new CutStream(body, cut == std::string::npos ? body.size() : cut);
        s.stream.reset(stream);
        auto owned = std::make_unique<ScriptedCore>(s);
        // The reference is taken before ownership moves to the session; the move passes on the
        // pointer and leaves the object where it is.
        ScriptedCore& core = *owned;
        SetFormCore(s, std::move(owned));
        BeginFormRequest(s);
        s.curOp = opFormSave;
        s.requestStart = ZPMicroseconds();
        s.reqHeaders.Set("content-type", "multipart/form-data; boundary=zrB");
        // The length is that of the whole body even when it is cut, since a cut changes only how
        // the bytes arrive.
        s.reqHeaders.Set("content-length", std::to_string(body.size()).c_str());
        if (!agent.empty()) s.reqHeaders.Set("user-agent", agent.c_str());
        core.item.ObjType = 3;  // a message being written
        if (setup) setup(s, core);
        FormOpRecord op;
        Outcome o;
        // Runs in the middle of the reception, when the core removes the attachment. Output
        // already present at that moment means the client was answered too early. If nothing is
        // removed, the flag stays false.
        core.onDeleteLastListItem = [&] { o.answeredBeforeRemoval = !stream->Output().empty(); };
        o.result = ReceiveMultipartFormData(s, &op, "zrB");
        o.calls = core.Calls();
        o.uploaded = core.uploaded;
        o.resource = core.resource;
        o.out = stream->Output();
        o.reason = httptest::VarText(s, "SRVR_ERR_REASON");
        return o;
    }
    // Looks for the texts in the given order and allows other calls between them. Each search
    // starts after the previous match, so one call cannot satisfy two entries.
    static bool Has(const std::string& calls, const std::vector<std::string>& want) {
        size_t at = 0;
        for (const std::string& w : want) {
            const size_t found = calls.find(w, at);
            if (found == std::string::npos) return false;
            at = found + w.size();
        }
        return true;
    }
};

// The agent under which the MacBinary cases are decoded; the same kind of upload with the Linux
// agent below is stored undecoded.
constexpr const char* kMSIE = "Mozilla/4.0 (compatible; MSIE 5.23; Mac_PowerPC)";

TEST_F(AttachmentUpload, BodiesCutAtEveryBytePositionGiveTheSameAttachments) {
    const std::string data300(300, 'd');
    // Data that imitates the delimiter: first one letter short of it, then the full boundary with
    // a single dash after it. Both must come through as file bytes, at every cut, although a
    // parser has to hold them back until it sees what follows.
    const std::string bin = std::string("\r\n--zr") + std::string(200, '\x01') + "\r\n--zrB-";
    struct Case {
        const char* name;
        std::string body;
        const char* agent;
        // In UploadFile the first number is the fork, 12 for data and 13 for resource, and the
        // second the byte count. Entries with a full count, such as (12,3,1,1) for "abc", must
        // hold at every cut too, so those bytes have to arrive in one call however the body is
        // split.
        std::vector<std::string> calls;  // in this order
        std::string uploaded;            // the data forks' bytes
        bool thumbnail;                  // a JPEG resource fork
    } cases[] = {
        {"a plain file under its last path element", FieldPart("Subject", "s") + FilePart("Attachment", "../../x.bin", "", bin) + kEnd,
         "", {"NewAttachment(x.bin,", "UploadFile(12,", "UploadFile(13,0,0,1)", "UploadFile(13,0,0,0)"}, bin, false},
        {"a pending AttName wins over the file name", FieldPart("AttName", "named.txt") + FilePart("Attachment", "other.bin", "application/octet-stream", "abc") + kEnd,
         "", {"NewAttachment(named.txt,TEXT,", "UploadFile(12,3,1,1)", "UploadFile(13,0,0,0)"}, "abc", false},
        {"MacBinary from MSIE: the data fork, padding passed over", FilePart("Attachment", "m.bin", "application/x-macbinary", MacBinary("Read Me", "TEXT", "ttxt", data300, "")) + kEnd,
         kMSIE, {"NewAttachment(Read Me,TEXT,0,", "UploadFile(12,", "UploadFile(13,0,0,1)", "UploadFile(13,0,0,0)"}, data300, false},
        {"MacBinary from MSIE with a resource fork", FilePart("Attachment", "m.bin", "application/x-macbinary", MacBinary("Two", "APPL", "ttxt", std::string(256, 'e'), "RSRC")) + kEnd,
         kMSIE, {"NewAttachment(Two,APPL,0,", "UploadFile(12,256,1,1)", "UploadFile(13,4,1,1)", "UploadFile(13,0,0,0)"}, std::string(256, 'e'), false},
        {"MacBinary from another browser is stored as it came", FilePart("Attachment", "m.bin", "application/x-macbinary", MacBinary("X", "TEXT", "ttxt", "abc", "")) + kEnd,
         "Mozilla/5.0 (X11; Linux x86_64)", {"NewAttachment(m.bin,", "UploadFile(13,0,0,0)"}, MacBinary("X", "TEXT", "ttxt", "abc", ""), false},
        {"a PNG stored as it came, with a thumbnail", FilePart("Attachment", "red.png", "image/png", kPNG) + kEnd,
         "", {"NewAttachment(red.png,", "UploadFile(12,74,1,1)", "UploadFile(13,", "UploadFile(13,0,0,0)"}, kPNG, true},
    };
    // The uncut run is checked against the table first and then serves as the reference for the
    // cut ones.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome whole = Receive(c.body, c.agent);
        EXPECT_EQ(whole.result, 0) << whole.calls;
        EXPECT_TRUE(Has(whole.calls, c.calls)) << whole.calls;
        EXPECT_EQ(whole.uploaded, c.uploaded) << whole.calls;
        // Checks both ways: the JPEG start bytes must be in the resource fork when a thumbnail is
        // due, and absent otherwise.
        EXPECT_EQ(whole.resource.find("\xFF\xD8\xFF") != std::string::npos, c.thumbnail) << whole.calls;
        // Cuts at 0 and at the full size are left out because they give the uncut run again.
        for (size_t cut = 1; cut < c.body.size(); cut++) {
            const Outcome o = Receive(c.body, c.agent, cut);
            // The chunks the forks get may differ; the attachments, their bytes and ends do not.
            if (o.result != whole.result || o.uploaded != whole.uploaded || o.resource != whole.resource ||
                !Has(o.calls, c.calls)) {
                // Reports the first bad position with its calls and leaves the loop, as
                // neighbouring cuts would mostly repeat the same failure.
                ADD_FAILURE() << c.name << ": cut at " << cut << ": " << o.calls;
                break;
            }
        }
    }
}

TEST_F(AttachmentUpload, NamesAreMadeSafeAndShort) {
    struct Case {
        const char* name;
        std::string fileName;
        // The limit of 63 bytes includes the extension: 59 letters and the 4 of ".pdf". The base
        // name is shortened, never the extension.
        std::string longName;  // as the attachment is created
    } cases[] = {
        {"a path climbing up", "../../x", "x"},
        {"a Windows path", "C:\\Users\\me\\report.doc", "report.doc"},
        {"characters no file name takes", "a*b?c<d>e|f.txt", "a-b-c-d-e-f.txt"},
        {"4 KB of name keep their extension in 63 bytes", std::string(4096, 'n') + ".pdf", std::string(59, 'n') + ".pdf"},
        {"70 bytes of name", std::string(66, 'q') + ".txt", std::string(59, 'q') + ".txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = Receive(FilePart("Attachment", c.fileName, "", "abc") + kEnd, "");
        EXPECT_EQ(o.result, 0) << o.calls;
        // The bracket and the comma pin both ends of the name, so leftover path or a longer name
        // does not match.
        EXPECT_NE(o.calls.find("NewAttachment(" + c.longName + ","), std::string::npos) << o.calls;
    }
    // A name that is only a path has no last element: no attachment.
    const Outcome o = Receive(FilePart("Attachment", "dir/", "", "abc") + kEnd, "");
    // The missing name is an error of its own, and it must be found before an attachment is
    // created.
    EXPECT_EQ(o.result, kUploadNoFileName);
    EXPECT_EQ(o.calls.find("NewAttachment"), std::string::npos) << o.calls;
}

TEST_F(AttachmentUpload, MacBinaryForksLongerThanTheDataEndWithIt) {
    // The header promises 1 MB in each fork; 50 bytes come.
    const std::string mb = MacBinary("Short", "TEXT", "ttxt", std::string(50, 's'), "", 1u << 20, 1u << 20);
    const Outcome o = Receive(FilePart("Attachment", "m.bin", "application/x-macbinary", mb) + kEnd, kMSIE);
    EXPECT_EQ(o.result, 0) << o.calls;
    // The padding counts as data here: with 1 MB promised, the fork takes the whole 128-byte
    // block, 50 letters and 78 zeros. With a true length of 50 it would have stopped before the
    // zeros.
    EXPECT_EQ(o.uploaded, std::string(50, 's') + std::string(128 - 50, '\0'));
    // The fork is still open when the data runs out, so an empty call (12,0,0,1) closes it before
    // the resource fork is finished.
    EXPECT_TRUE(Has(o.calls, {"NewAttachment(Short,TEXT,", "UploadFile(12,128,1,0)", "UploadFile(12,0,0,1)", "UploadFile(13,0,0,0)"})) << o.calls;
    // A header with a set byte 74, or with no fork, is no MacBinary header: the file is stored whole.
    std::string bad = MacBinary("Bad", "TEXT", "ttxt", "abc", "");
    bad[74] = 1;
    const Outcome b = Receive(FilePart("Attachment", "m.bin", "application/x-macbinary", bad) + kEnd, kMSIE);
    EXPECT_EQ(b.uploaded, bad);
    // No data and no resource makes both lengths zero, and the file is the bare 128-byte header.
    const std::string empty = MacBinary("None", "TEXT", "ttxt", "", "");
    const Outcome e = Receive(FilePart("Attachment", "m.bin", "application/x-macbinary", empty) + kEnd, kMSIE);
    EXPECT_EQ(e.uploaded, empty);
}

TEST_F(AttachmentUpload, PicturesAreConvertedAndThumbnailed) {
    const std::string bmp = MakeBMP(96);
    // Embedded in a message: stored as PNG under the PNG extension, with a thumbnail.
    Outcome o = Receive(FilePart("Embed", "photo.bmp", "image/bmp", bmp) + kEnd, "");
    EXPECT_EQ(o.result, 0) << o.calls;
    // Compares the stored bytes and not just the new name, so a file merely renamed to .png would
    // fail.
    EXPECT_EQ(o.uploaded.compare(0, 8, "\x89PNG\r\n\x1a\n"), 0) << o.calls;
    EXPECT_NE(o.resource.find("\xFF\xD8\xFF"), std::string::npos);
    EXPECT_TRUE(Has(o.calls, {"NewAttachment(photo.png,", "UploadFile(12,", "UploadFile(13,", "UploadFile(13,0,0,0)"}))
        << o.calls;
    // An attachment asked for nothing keeps its bytes; one asked for JPEG becomes a JPEG.
    o = Receive(FilePart("Attachment", "photo.bmp", "image/bmp", bmp) + kEnd, "");
    EXPECT_EQ(o.uploaded, bmp);
    EXPECT_NE(o.resource.find("\xFF\xD8\xFF"), std::string::npos);
    // AttImgControl goes ahead of the file part, as AttName does in the earlier test: the file is
    // handled as it streams in, so the request has to be known by then.
    o = Receive(FieldPart("AttImgControl", "JPEG") + FilePart("Attachment", "photo.bmp", "image/bmp", bmp) + kEnd, "");
    EXPECT_EQ(o.uploaded.compare(0, 3, "\xFF\xD8\xFF"), 0) << o.calls;
    // A picture that cannot be read is stored as it came, with no thumbnail.
    const std::string broken = kPNG.substr(0, 40);
    // The first 40 of the 74 bytes: it still begins as a PNG but ends too early to be decoded. The
    // upload must succeed all the same.
    o = Receive(FilePart("Attachment", "cut.png", "image/png", broken) + kEnd, "");
    EXPECT_EQ(o.result, 0) << o.calls;
    EXPECT_EQ(o.uploaded, broken);
    EXPECT_TRUE(o.resource.empty());
}

TEST_F(AttachmentUpload, TheScanDecidesWhatIsKept) {
    const std::string file = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
    const std::string mb = MacBinary("Virus", "TEXT", "ttxt", file, "");
    struct Case {
        const char* name;
        bool client;
        // What the fake returns from each step. In the cases below, a finish of -3 is an
        // infection, -1 a repaired one and 10 an end without verdict; a send result of 2 breaks
        // the stream.
        int32_t start, send, finish;
        bool keepUnscanned;
        std::string part;
        const char* agent;
        int result;
        // An unreachable engine is noticed before anything is created, so there is nothing to
        // remove. A failure during or after sending finds the attachment already there, and it
        // must be deleted.
        bool created, removed, completed;
    } cases[] = {
        {"clean", true, 0, 0, 0, false, FilePart("Attachment", "a.txt", "", "clean"), "", 0, true, false, true},
        {"infected, no repair", true, 0, 0, -3, false, FilePart("Attachment", "e.com", "", file), "", kUploadInfected, true, true, false},
        {"infected and repaired", true, 0, 0, -1, false, FilePart("Attachment", "e.com", "", file), "", 0, true, false, true},
        {"an infected MacBinary upload", true, 0, 0, -3, false, FilePart("Attachment", "m.bin", "application/x-macbinary", mb), kMSIE, kUploadInfected, true, true, false},
        {"no engine reachable: refused", false, 0, 0, 0, false, FilePart("Attachment", "a.txt", "", "abc"), "", kUploadUnscanned, false, false, false},
        {"no engine reachable, unscanned kept", false, 0, 0, 0, true, FilePart("Attachment", "a.txt", "", "abc"), "", 0, true, false, true},
        {"the stream breaks: refused", true, 0, 2, 0, false, FilePart("Attachment", "a.txt", "", "abc"), "", kUploadUnscanned, true, true, false},
        {"the scan ends without a verdict: refused", true, 0, 0, 10, false, FilePart("Attachment", "a.txt", "", "abc"), "", kUploadUnscanned, true, true, false},
        {"the scan ends without a verdict, unscanned kept", true, 0, 0, 10, true, FilePart("Attachment", "a.txt", "", "abc"), "", 0, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Created anew for each case, so its destructor clears the verdicts before the next one
        // sets its own.
        ScanningOn on(c.client);
        FakeScan::startResult = c.start;
        FakeScan::sendResult = c.send;
        FakeScan::finishResult = c.finish;
        HTTPServerSettings settings = HTTPGetServerSettings();
        // These settings are shared by the whole process, so the option is turned off again right
        // after the reception and before the checks.
        settings.keepUnscannedUploads = c.keepUnscanned;
        HTTPSetServerSettings(settings);
        const Outcome o = Receive(c.part + kEnd, c.agent);
        settings.keepUnscannedUploads = false;
        HTTPSetServerSettings(settings);
        EXPECT_EQ(o.result, c.result) << o.calls;
        EXPECT_EQ(o.calls.find("NewAttachment") != std::string::npos, c.created) << o.calls;
        EXPECT_EQ(o.calls.find("DeleteLastListItem(0)") != std::string::npos, c.removed) << o.calls;
        // A refused file is gone before the refusal is sent: the client's next request must not
        // find it.
        EXPECT_FALSE(o.answeredBeforeRemoval) << o.out.substr(0, 200);
        // The closing call of the resource fork marks an attachment as complete; a refused one
        // must never get it.
        EXPECT_EQ(o.calls.find("UploadFile(13,0,0,0)") != std::string::npos, c.completed) << o.calls;
        if (c.result) EXPECT_EQ(Status(o.out), 500) << o.out.substr(0, 400);
        if (c.result == kUploadInfected)
            EXPECT_EQ(o.reason, "File 'eicar.com' is infected with virus 'Eicar-Test-Signature'");
        // The scan is asked for the file under its name, and sent its bytes (a MacBinary file's forks).
        if (c.client) EXPECT_NE(FakeScan::startedFor.find("|ScanOnly:1;;;"), std::string::npos);
        // Skipped when sending fails, as the stream may stop early. The MacBinary case is the only
        // one with an agent, and its scan also gets the block's padding: 68 bytes of file and 60
        // zeros.
        if (c.client && c.send == 0)
            EXPECT_EQ(FakeScan::scanned.substr(0, c.part.find("abc") != std::string::npos ? 3 : std::string::npos),
                      c.part.find("clean") != std::string::npos ? std::string("clean")
                      : c.part.find("abc") != std::string::npos ? std::string("abc")
                      : c.agent[0]                              ? file + std::string(128 - file.size(), '\0')
                                                                : file);
    }
}

TEST(AttachmentUploadParts, VoiceClipsAndMacBinaryHeaders) {
    // Long enough for a definite answer: all 96 bytes give 1 below, while the first 91 give -1,
    // which is kept apart from the 0 of a wave that does not qualify.
    std::string wave(96, '\0');
    memcpy(&wave[0], "RIFF", 4);
    memcpy(&wave[8], "WAVE", 4);
    auto le16 = [&wave](size_t at, uint16_t v) { memcpy(&wave[at], &v, 2); };
    le16(20, 17);
    le16(22, 1);
    le16(32, 256);
    le16(34, 4);
    le16(38, 505);
    EXPECT_EQ(IsVoiceClipWave(wave.data(), wave.size()), 1);
    EXPECT_EQ(IsVoiceClipWave(wave.data(), 91), -1);
    std::string stereo = wave;
    // Byte 22 is the low byte of the channel count, so this single change turns a voice clip into
    // a wave that is refused.
    stereo[22] = 2;
    EXPECT_EQ(IsVoiceClipWave(stereo.data(), stereo.size()), 0);
    const std::string mb = MacBinary("N", "TEXT", "ttxt", "abc", "");
    EXPECT_TRUE(IsMacBinaryHeader(reinterpret_cast<const uint8_t*>(mb.data()), mb.size()));
    // The header is 128 bytes, and one byte less is rejected even though those present are valid.
    EXPECT_FALSE(IsMacBinaryHeader(reinterpret_cast<const uint8_t*>(mb.data()), 127));
    for (size_t zero : {size_t(0), size_t(74), size_t(82)}) {
        // A fresh copy on each pass, so that exactly one of the three bytes is set and each is
        // shown to matter by itself.
        std::string bad = mb;
        bad[zero] = 1;
        EXPECT_FALSE(IsMacBinaryHeader(reinterpret_cast<const uint8_t*>(bad.data()), bad.size())) << zero;
    }
}

}  // namespace
