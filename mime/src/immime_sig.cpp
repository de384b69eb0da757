// The administrator's global signature, added to the end of every outgoing text body.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>
#include <vector>

#include "doc/dt_altbody.h"
#include "doc/dtmg.h"
#include "doc/translator.h"
#include "image/imagelib.h"
#include "mime/cfg_documents.h"
#include "mime/html_attrs.h"
#include "mime/immime.h"
#include "zp/zp_log.h"
#include "zp/zp_mem.h"

namespace {

tMIMEDocSource gDocSource = nullptr;
tMIMEDocPictureSource gPictureSource = nullptr;

struct tSignaturePicture {
    std::string name, data;
    const char* type;  // as the bytes show it, or null
};

// The MIME type of a picture's bytes, for a type list that names none for its file name.
const char* PictureTypeOfData(const std::string& data) {
    switch (IdentifyImage(data.data(), data.size(), nullptr, kFormatNone, 0)) {
        case kFormatGIF:
        case kFormatGIFRunLength: return "image/gif";
        case kFormatPNG: return "image/png";
        case kFormatJPEG: return "image/jpeg";
        case kFormatBMP: return "image/bmp";
        default: return nullptr;
    }
}
using tSignaturePictures = std::vector<tSignaturePicture>;


// Bounds on what one signature brings along: pictures beyond them are left out.
constexpr size_t kMaxSignaturePictures = 64;
constexpr size_t kMaxSignaturePictureBytes = 16u << 20;  // all pictures together
constexpr size_t kMaxPictureNameLength = 255;

// The last path step of a picture's name: the styled text may name it by a path.
const char* BaseName(const char* name) {
    const char* slash = name ? strrchr(name, '/') : nullptr;
    return slash ? slash + 1 : name;
}

// Collects the names of the pictures a styled text shows.
class tPictureNames : public CDocTranslator {
public:
    int32_t BodyData(const char*, uint64_t) override { return 0; }
    int32_t Body(const char*, uint64_t) override { return 0; }
    int32_t Object(const tObjectInfo& o) override {
        if (o.name && *o.name && names.size() < kMaxSignaturePictures) names.emplace_back(BaseName(o.name));
        return 0;
    }
    bool Shows(const char* name) const {
        for (const std::string& n : names)
            if (n == BaseName(name)) return true;
        return false;
    }
    std::vector<std::string> names;
};

bool ReadPictureNames(const std::string& docEdit, const std::string& text, tPictureNames* names) {
    CDTMG reader;
    if (reader.IInboundTranslator(names, nullptr, nullptr, nullptr)) return false;
    int32_t r = reader.DocEditData(docEdit.data(), docEdit.size());
    if (!r) r = reader.DocEditData(nullptr, 0);
    if (!r && !text.empty()) r = reader.BodyData(text.data(), text.size());
    if (!r) r = reader.BodyData(nullptr, 0);
    return r == 0;
}

struct tPictureGathering {
    tSignaturePictures* out;
    const tPictureNames* shown;
    size_t bytes = 0;
};

int TakeSignaturePicture(const char* name, const uint8_t* data, size_t length, void* user) {
    auto* g = static_cast<tPictureGathering*>(user);
    if (g->out->size() >= kMaxSignaturePictures) {
        LogIMRFCe(2, "CIMMIME::GetSignature: more than %u pictures, the rest left out", unsigned(kMaxSignaturePictures));
        return 0;
    }
    // A picture without data or name has nothing to send or to be found by, and one the text
    // does not show is not sent.
    if (!name || !*name || !data || length == 0 || !g->shown->Shows(name)) return 1;
    const size_t nameLength = strnlen(name, kMaxPictureNameLength + 1);
    if (nameLength > kMaxPictureNameLength) return 1;
    if (length > kMaxSignaturePictureBytes - g->bytes) {
        LogIMRFCe(2, "CIMMIME::GetSignature: picture of %lu bytes left out (%lu bytes taken)", (unsigned long)length,
                  (unsigned long)g->bytes);
        return 1;
    }
    for (const tSignaturePicture& p : *g->out)
        if (p.name.size() == nameLength && memcmp(p.name.data(), name, nameLength) == 0) return 1;
    g->out->push_back(tSignaturePicture{std::string(name, nameLength),
                                        std::string(reinterpret_cast<const char*>(data), length), nullptr});
    g->out->back().type = PictureTypeOfData(g->out->back().data);
    g->bytes += length;
    return 1;
}

}  // namespace

// The signature one message gets. Its pictures are shared with the encoders whose messages
// carry them, so a newer signature does not pull them away.
struct CIMMIME::tSignature {
    std::string text;
    std::string docEdit;
    int16_t charset = 0;
    int embedded = 0;
    int other = 0;
    std::shared_ptr<const tSignaturePictures> pictures;
};

void MIMESetDocumentSource(tMIMEDocSource source) { gDocSource = source; }
tMIMEDocSource MIMEGetDocumentSource() { return gDocSource; }
void MIMESetDocumentPictureSource(tMIMEDocPictureSource source) { gPictureSource = source; }
tMIMEDocPictureSource MIMEGetDocumentPictureSource() { return gPictureSource; }

void CIMMIME::GetSignature() {
    sig_.reset();
    sigPictures_.clear();
    sigPicturesHeld_.reset();
    sigPicturesDone_ = false;
    if (!bUseSignature) return;
    LogIMRFCe(6, "CIMMIME::GetSignature");
    try {
        sig_ = std::make_shared<tSignature>();
        if (!gDocSource || !gDocSource(GetCfgSignatureCB, this, "Global Signature")) {
            sig_.reset();
            return;
        }
        // Only styled text shows pictures.
        tSignature& sig = *sig_;
        if (sig.embedded <= 0 || sig.docEdit.empty() || !gPictureSource) return;
        tPictureNames shown;
        if (!ReadPictureNames(sig.docEdit, sig.text, &shown) || shown.names.empty()) return;
        auto pictures = std::make_shared<tSignaturePictures>();
        tPictureGathering g{pictures.get(), &shown};
        (void)gPictureSource(TakeSignaturePicture, &g, "Global Signature");
        if (!pictures->empty()) sig.pictures = std::move(pictures);
    } catch (const std::bad_alloc&) {
        LogIMRFCe(1, "CIMMIME::GetSignature: out of memory for the signature");
    }
}

void CIMMIME::ChooseSignaturePictures(bool htmlBody) {
    sigPictures_.clear();
    sigPicturesHeld_.reset();
    sigPicturesDone_ = false;
    if (!htmlBody || !bUseSignature || bNested || IsStoredHeaderMessage(&mhdr) || !sig_ || sig_->text.empty() ||
        sig_->docEdit.empty() || !sig_->pictures)
        return;
    const tSignaturePictures& all = *sig_->pictures;
    for (size_t i = 0; i < all.size(); i++) {
        // A picture named like one of the message's own files is that file: the styled text's
        // reference finds the file first.
        const char* name = all[i].name.c_str();
        if (messages_.Find(name, -1, false) || embedded_.Find(name, -1, false) || regular_.Find(name, -1, false))
            continue;
        sigPictures_.push_back(i);
    }
    if (!sigPictures_.empty()) sigPicturesHeld_ = sig_->pictures;
}

namespace {

// The signature picture of the encoder's choice that a styled text's object name names.
const tSignaturePicture* FindSignaturePicture(const std::shared_ptr<const void>& held,
                                              const std::vector<size_t>& chosen, const char* name) {
    if (!name || !held) return nullptr;
    const auto& all = *static_cast<const tSignaturePictures*>(held.get());
    const char* base = BaseName(name);
    for (size_t i : chosen) {
        const char* own = all[i].name.c_str();
        if (strcmp(own, name) == 0 || strcmp(BaseName(own), base) == 0) return &all[i];
    }
    return nullptr;
}

}  // namespace

bool CIMMIME::SignaturePictureID(const char* name, char* id, size_t size) const {
    if (!id || size == 0) return false;
    const tSignaturePicture* p = FindSignaturePicture(sigPicturesHeld_, sigPictures_, name);
    if (!p) return false;
    MakeContentID(p->name.c_str(), domain, id, size);
    return id[0] != 0;
}

bool CIMMIME::SignaturePictureType(const char* name, char* type, size_t size) const {
    if (!type || size == 0) return false;
    const tSignaturePicture* p = FindSignaturePicture(sigPicturesHeld_, sigPictures_, name);
    if (!p || !p->type) return false;
    snprintf(type, size, "%s", p->type);
    return true;
}

int32_t CIMMIME::WriteSignaturePictures() {
    if (sigPicturesDone_ || sigPictures_.empty()) return 0;
    sigPicturesDone_ = true;
    // Held here: writing a part may yield to another encoder that fetches a new signature.
    const std::shared_ptr<const void> held = sigPicturesHeld_;
    const auto& all = *static_cast<const tSignaturePictures*>(held.get());
    for (size_t i : sigPictures_) {
        const tSignaturePicture& p = all[i];
        LogIMRFCe(5, "CIMMIME::WriteSignaturePictures: %s, %lu bytes", p.name.c_str(), (unsigned long)p.data.size());
        tAttachmentInfo info;
        info.dataLength = p.data.size();
        uint8_t desc[kAttachmentDescriptorSize];
        WriteAttachmentDescriptor(info, desc);
        pictureType_ = p.type;
        int32_t r = Attachment(p.name.c_str(), desc);
        pictureType_ = nullptr;
        if (!r) r = DataFork(p.data.data(), p.data.size());
        if (!r) r = DataFork(nullptr, 0);
        if (r) return lastResult = r;
    }
    return 0;
}

int CIMMIME::GetCfgSignatureCB(const char*, const uint8_t* body, size_t bodyLength, const uint8_t* docEdit,
                               size_t docEditLength, int16_t charset, uint32_t, void* user, int embedded, int other) {
    auto* self = static_cast<CIMMIME*>(user);
    if (!self || !self->sig_) return 0;
    tSignature& sig = *self->sig_;
    LogIMRFCe(6, "CIMMIME::GetCfgSignatureCB: Text=%p/%u, DocEdit=%p/%u", static_cast<const void*>(body),
              unsigned(bodyLength), static_cast<const void*>(docEdit), unsigned(docEditLength));
    sig.text.assign(body ? reinterpret_cast<const char*>(body) : "", body ? bodyLength : 0);
    sig.docEdit.assign(docEdit ? reinterpret_cast<const char*>(docEdit) : "", docEdit ? docEditLength : 0);
    sig.charset = charset;
    sig.embedded = embedded;
    sig.other = other;
    return 1;
}

uint64_t CIMMIME::SignatureLength() const { return bUseSignature && !bNested && sig_ ? sig_->text.size() : 0; }

void CIMMIME::SetSignature(CDocTranslator* translator) {
    CDocTranslator* t = translator ? translator : pInTrans;
    LogIMRFCe(6, "CIMMIME::SetSignature: incSig=%d, pDocTrans=%p, sigText=%u, sigDocEdit=%u", int(bUseSignature),
              static_cast<void*>(t), sig_ ? unsigned(sig_->text.size()) : 0u, sig_ ? unsigned(sig_->docEdit.size()) : 0u);
    if (!t || bNested || !bUseSignature) return;
    if (!sig_ || sig_->text.empty()) {
        (void)t->SetSignature(nullptr, 0, nullptr, 0, uint16_t(sig_ ? sig_->charset : 0));
        return;
    }
    const tSignature& sig = *sig_;
    if (!sig.docEdit.empty()) {
        (void)t->SetSignature(sig.text.data(), sig.text.size(), sig.docEdit.data(), sig.docEdit.size(),
                              uint16_t(sig.charset));
        return;
    }
    // A signature without styled data gets one plain run, as the translators take both.
    uint64_t size = 0;
    void* doc = MakeTextDocEditData(sig.text.size(), &size);
    if (!doc) return;
    (void)t->SetSignature(sig.text.data(), sig.text.size(), doc, size, uint16_t(sig.charset));
    ZPDisposePtr(doc);
}

int32_t CIMMIME::RewriteImageSources(std::string* text) { return ::RewriteImageSources(text, &embedded_, domain); }
