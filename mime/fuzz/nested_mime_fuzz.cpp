// Nested MIME into the message decoder: the input is read as a recipe for a tree of parts
// (containers of every kind inside each other, attached messages, digests, form data) whose
// headers, boundaries, encodings and bodies the bytes choose, so that the fuzzer reaches deep
// nesting and the container edges (boundaries cut, repeated, missing or inside encoded text)
// without first having to find the header syntax. Every part decoder has to keep to its lines
// and buffers, and every container to the nesting cap.
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "mime/immimein.h"
#include "tests/rfcd_recorder.h"

namespace {

// Answers every attachment's download request at once, nested messages included.
struct FuzzIn : CIMMIMEIn {
    void WaitRound(int32_t*) override {
        uint8_t request[kMGPRecvRecord] = {0};
        ZPStore16(request, uint16_t(ObjID));
        ZPStore16(request + 4, 5);
        (void)HandleMGPDownload(22, request);
    }
    void LogLine(int, const char*) override {}
    CIMMIMEIn* NewNestedDecoder() override { return new (std::nothrow) FuzzIn; }
};

struct Recipe {
    const uint8_t* p;
    size_t n;
    uint8_t Byte() {
        if (!n) return 0;
        n--;
        return *p++;
    }
    // Up to max raw bytes of the input, as text.
    std::string Text(size_t max) {
        size_t len = Byte() % (max + 1);
        if (len > n) len = n;
        std::string s(reinterpret_cast<const char*>(p), len);
        p += len;
        n -= len;
        return s;
    }
};

const char* const kContainers[] = {"multipart/mixed",   "multipart/alternative", "multipart/related",
                                   "multipart/digest",  "multipart/signed",      "multipart/appledouble",
                                   "message/rfc822",    "multipart/report",      "multipart/form-data"};
const char* const kLeaves[] = {"text/plain",
                               "text/plain; charset=utf-8",
                               "text/plain; charset=x-unknown",
                               "text/enriched",
                               "text/html",
                               "image/png",
                               "application/octet-stream",
                               "application/mac-binhex40",
                               "application/x-MG-Form-Data",
                               "message/delivery-status",
                               "text/rfc822-headers",
                               "application/pdf"};
const char* const kEncodings[] = {"", "7bit", "8bit", "binary", "quoted-printable", "base64", "x-uuencode", "bogus"};
const char* const kNames[] = {"",
                              "; name=\"a.bin\"",
                              "; name=\"=?utf-8?Q?gr=C3=BC=C3=9F.txt?=\"",
                              "; name*=x-unknown''%FF%FE.dat",
                              "; name=\"../../etc/passwd\"",
                              "; name=\"a\\\"b:c*d?e<f>g|h.exe\""};
const char* const kBodies[] = {"plain words",
                               "aGVsbG8gd29ybGQ=",
                               "--",
                               "begin 644 x.bin\n#86)C\n`\nend",
                               "(This file must be converted with BinHex 4.0)\n:!!!",
                               "=3D=\nsoft",
                               "<bold>strong</bold>",
                               ""};

std::string Boundary(Recipe& r, int depth) {
    switch (r.Byte() % 4) {
        case 0: return "b" + std::to_string(depth);
        case 1: return std::string(70 + r.Byte() % 240, char('a' + depth % 26));  // long, up to 300 and more
        case 2: return "b";  // the same at every level
        default: return "=_" + r.Text(20);
    }
}

// Writes one part (headers and body) at the given depth.
void Part(Recipe& r, std::string& out, int depth) {
    const uint8_t kind = r.Byte();
    const bool container = depth < 64 && (kind & 1);
    if (!container) {
        out += "Content-Type: ";
        out += kLeaves[(kind >> 1) % (sizeof kLeaves / sizeof *kLeaves)];
        out += kNames[r.Byte() % (sizeof kNames / sizeof *kNames)];
        out += "\n";
        if (const char* e = kEncodings[r.Byte() % (sizeof kEncodings / sizeof *kEncodings)]; *e)
            out += std::string("Content-Transfer-Encoding: ") + e + "\n";
        if (r.Byte() & 1) out += "Content-ID: <" + r.Text(12) + ">\nContent-Disposition: attachment\n";
        out += "\n";
        int lines = r.Byte() % 8;
        for (int i = 0; i < lines; i++) {
            uint8_t b = r.Byte();
            out += (b & 1) ? r.Text(90) : kBodies[(b >> 1) % (sizeof kBodies / sizeof *kBodies)];
            out += "\n";
        }
        return;
    }
    const char* type = kContainers[(kind >> 1) % (sizeof kContainers / sizeof *kContainers)];
    if (strcmp(type, "message/rfc822") == 0) {
        out += "Content-Type: message/rfc822\n";
        if (r.Byte() & 1) out += "Content-Transfer-Encoding: base64\n";  // decoded as text: nothing to find
        out += "\nFrom: n" + std::to_string(depth) + "@example.org\nSubject: " + r.Text(20) + "\nMIME-Version: 1.0\n";
        Part(r, out, depth + 1);
        return;
    }
    const std::string b = Boundary(r, depth);
    out += std::string("Content-Type: ") + type;
    if (!(r.Byte() % 16 == 0)) out += "; boundary=\"" + b + "\"";  // now and then none at all
    out += "\n\n";
    if (r.Byte() & 1) out += "preamble " + r.Text(30) + "\n";
    int parts = r.Byte() % 5;
    if (parts == 4) parts = 2 + r.Byte() % 60;  // many, often empty
    for (int i = 0; i < parts && r.n; i++) {
        out += "--" + b + "\n";
        if (r.Byte() % 8 == 0) continue;  // a part with no headers and no body
        Part(r, out, depth + 1);
    }
    switch (r.Byte() % 4) {
        case 0: break;  // the end boundary is missing
        case 1: out += "--" + b + "--\n"; break;
        case 2: out += "--" + b + "--  \nepilogue\n--" + b + "\nafter the end\n"; break;
        default: out += "--" + b.substr(0, b.size() / 2) + "\n--" + b + "--\n"; break;
    }
}

}  // namespace

// Input: one byte of mode (bit 0: an SMTP DATA transfer, bits 1-2: the HTML mode), then the recipe.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t mode = data[0];
    Recipe r{data + 1, size - 1};
    std::string message = "From: fuzz@example.org\nSubject: nested\nMIME-Version: 1.0\n";
    Part(r, message, 0);
    static rfcdtest::RecordingConn* conn = [] {
        auto* c = new rfcdtest::RecordingConn;
        c->keep = false;
        return c;
    }();
    FuzzIn dec;
    if (dec.OpenWithEnvelope(1, "gate", conn, 30, 0, 3900000000u, "peer", "from@example.org", "192.0.2.1",
                             "192.0.2.2", "helo", 0, 0, 0, 1, mode & 1) != 0)
        return 0;
    dec.inboundHTML = int16_t((mode >> 1) & 3);
    dec.SetDownloadTimeout(1);
    size_t start = 0;
    while (start < message.size()) {
        size_t end = message.find('\n', start);
        if (end == std::string::npos) end = message.size();
        dec.Line(message.data() + start, end - start);
        start = end + 1;
    }
    dec.Line(nullptr);
    return 0;
}
