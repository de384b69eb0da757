// Arbitrary multipart form bodies and MacBinary headers through the multipart reader and the
// attachment upload, over the scripted core server of the form tests. The first byte chooses: an
// MSIE user agent or not, the input as the whole body (boundary "zrF") or as the content of one
// file part (typed application/x-macbinary, image/png or none, as an "Attachment" or an "Embed"),
// and an image format asked for by a pending "AttImgControl".
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "http/forms/attachment_upload.h"
#include "http/forms/form_reception.h"
#include "http/forms/form_state.h"
#include "http/http_session.h"
#include "http/http_wire.h"
#include "tests/scripted_core.h"

namespace {

class UploadFuzzSession : public CICHTTP {
  public:
    int16_t CoreCurrentObjID() override { return 7; }
    ZPErr CoreAddBodyText(const void*, uint64_t, uint64_t) override { return 0; }
    ZPErr IdleConnLimitIO(int32_t) override { return 0; }
};

const char* const kFileTypes[] = {"application/x-macbinary", "image/png", "", "image/bmp"};
const char* const kFormats[] = {"", "BEST", "JPEG", "PNG"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t pick = data[0];
    const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    if (input.size() >= kMacBinaryHeaderBytes && IsMacBinaryHeader(data + 1, size - 1))
        LogMacBinaryHeader(0, data + 1);
    (void)IsVoiceClipWave(input.data(), input.size());

    std::string body;
    if (pick & 2) {
        body = input;
    } else {
        const char* field = (pick & 0x40) ? "Embed" : "Attachment";
        const char* format = kFormats[(pick >> 4) & 3];
        if (*format) body += std::string("--zrF\r\nContent-Disposition: form-data; name=\"AttImgControl\"\r\n\r\n") + format + "\r\n";
        const char* type = kFileTypes[(pick >> 2) & 3];
        body += std::string("--zrF\r\nContent-Disposition: form-data; name=\"") + field + "\"; filename=\"f.bin\"\r\n";
        if (*type) body += std::string("Content-Type: ") + type + "\r\n";
        body += "\r\n" + input + "\r\n--zrF--\r\n";
    }
    UploadFuzzSession s;
    s.stream.reset(new CHTTPMemStream(""));
    auto core = std::make_unique<formtest::ScriptedCore>(s);
    core->record = false;
    core->item.ObjType = 3;
    SetFormCore(s, std::move(core));
    BeginFormRequest(s);
    if (pick & 1) s.reqHeaders.Set("user-agent", "Mozilla/4.0 (compatible; MSIE 5.23; Mac_PowerPC)");
    s.reqHeaders.Set("content-type", "multipart/form-data; boundary=zrF");
    s.hPostData = ZPNewHandle64(body.size() + 1);
    if (!s.hPostData) return 0;
    void* p = ZPLockHandle(s.hPostData);
    memcpy(p, body.data(), body.size());
    static_cast<char*>(p)[body.size()] = 0;
    ZPUnlockHandle(s.hPostData);
    s.bodyReceived = 1;
    FormOpRecord op;
    (void)ReceiveMultipartFormData(s, &op, "zrF");
    return 0;
}
