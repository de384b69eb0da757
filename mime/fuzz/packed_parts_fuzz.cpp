// Arbitrary bytes as the decoded body of a TNEF container, an AppleSingle or AppleDouble file or a
// PKCS#7 part (the first byte chooses which, and the size of the pieces they arrive in): every
// length read from the data must stay inside it, and the parts must end with bounded memory.
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "mime/content_headers.h"
#include "mime/immimein.h"
#include "mime/packed_parts.h"
#include "tests/rfcd_recorder.h"

namespace {

// Answers every attachment's download request at once.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t mode = data[0];
    const size_t piece = 1 + size_t(data[1]) * 13;
    data += 2;
    size -= 2;
    static rfcdtest::RecordingConn* conn = [] {
        auto* c = new rfcdtest::RecordingConn;
        c->keep = false;
        return c;
    }();
    FuzzIn dec;
    if (dec.OpenWithEnvelope(1, "gate", conn, 30, 0, 3900000000u, "peer", "from@example.org", "192.0.2.1",
                             "192.0.2.2", "helo", 0, 0, 0, 1, false) != 0)
        return 0;
    dec.SetDownloadTimeout(1);
    tResolvedName to{};
    snprintf(to.fullAddress, sizeof to.fullAddress, "%s", "bob@example.test");
    dec.AddEnvelopeRecipient(&to);
    tContentHeaders h;
    CMIMEPartDecoder* part = nullptr;
    switch (mode % 5) {
        case 0:
            (void)h.AddHeaderLine("Content-Type: application/ms-tnef");
            part = new CMPDMsTNEF(1);
            break;
        case 1:
            (void)h.AddHeaderLine("Content-Type: application/applefile; name=f.bin");
            part = new CMPDAppAppleFile(1);
            break;
        case 2:
            (void)h.AddHeaderLine("Content-Type: application/applefile");
            part = new CMPDAppAppleFile(1);
            part->SetAppleDoubleHeader();
            break;
        case 3:
            (void)h.AddHeaderLine("Content-Type: application/pkcs7-mime; smime-type=enveloped-data; name=smime.p7m");
            part = new CMPDPKCS7_MIME(1);
            break;
        default:
            (void)h.AddHeaderLine("Content-Type: application/pkcs7-mime; smime-type=signed-data; name=smime.p7m");
            part = new CMPDPKCS7_Signature(1);
            break;
    }
    (void)h.AddHeaderLine(nullptr);
    if (part->IMIMEPartDecoder(&dec, &h) != kPartDecoderSetupFailed) {
        for (size_t at = 0; at < size; at += piece) part->Decoder(data + at, size - at < piece ? size - at : piece);
        part->Decoder(nullptr, 0);
    }
    delete part;
    dec.Line(nullptr);
    return 0;
}
