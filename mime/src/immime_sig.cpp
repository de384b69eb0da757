// The administrator's global signature, added to the end of every outgoing text body.
#include <string>

#include "doc/dt_altbody.h"
#include "doc/translator.h"
#include "mime/cfg_documents.h"
#include "mime/html_attrs.h"
#include "mime/immime.h"
#include "zp/zp_log.h"
#include "zp/zp_mem.h"

namespace {

tMIMEDocSource gDocSource = nullptr;

// One signature for all encoders, refreshed when a message starts.
struct tGlobalSignature {
    std::string text;
    std::string docEdit;
    int16_t charset = 0;
    int embedded = 0;
    int other = 0;
};
tGlobalSignature gSig;

}  // namespace

void MIMESetDocumentSource(tMIMEDocSource source) { gDocSource = source; }
tMIMEDocSource MIMEGetDocumentSource() { return gDocSource; }

void CIMMIME::GetSignature() {
    gSig = tGlobalSignature();
    if (!bUseSignature) return;
    LogIMRFCe(6, "CIMMIME::GetSignature");
    if (gDocSource) gDocSource(GetCfgSignatureCB, this, "Global Signature");
}

int CIMMIME::GetCfgSignatureCB(const char*, const uint8_t* body, size_t bodyLength, const uint8_t* docEdit,
                               size_t docEditLength, int16_t charset, uint32_t, void*, int embedded, int other) {
    LogIMRFCe(6, "CIMMIME::GetCfgSignatureCB: sigText=%p/%u, Text=%p/%u, sigDocEdit=%p/%u, DocEdit=%p/%u",
              static_cast<const void*>(gSig.text.data()), unsigned(gSig.text.size()), static_cast<const void*>(body),
              unsigned(bodyLength), static_cast<const void*>(gSig.docEdit.data()), unsigned(gSig.docEdit.size()),
              static_cast<const void*>(docEdit), unsigned(docEditLength));
    gSig.text.assign(body ? reinterpret_cast<const char*>(body) : "", body ? bodyLength : 0);
    gSig.docEdit.assign(docEdit ? reinterpret_cast<const char*>(docEdit) : "", docEdit ? docEditLength : 0);
    gSig.charset = charset;
    gSig.embedded = embedded;
    gSig.other = other;
    return 1;
}

uint64_t CIMMIME::SignatureLength() const { return bUseSignature && !bNested ? gSig.text.size() : 0; }

void CIMMIME::SetSignature(CDocTranslator* translator) {
    CDocTranslator* t = translator ? translator : pInTrans;
    LogIMRFCe(6, "CIMMIME::SetSignature: incSig=%d, pDocTrans=%p, sigText=%p/%u, sigDocEdit=%p/%u", int(bUseSignature),
              static_cast<void*>(t), static_cast<const void*>(gSig.text.data()), unsigned(gSig.text.size()),
              static_cast<const void*>(gSig.docEdit.data()), unsigned(gSig.docEdit.size()));
    if (!t || bNested || !bUseSignature) return;
    if (gSig.text.empty()) {
        (void)t->SetSignature(nullptr, 0, nullptr, 0, uint16_t(gSig.charset));
        return;
    }
    if (!gSig.docEdit.empty()) {
        (void)t->SetSignature(gSig.text.data(), gSig.text.size(), gSig.docEdit.data(), gSig.docEdit.size(),
                              uint16_t(gSig.charset));
        return;
    }
    // A signature without styled data gets one plain run, as the translators take both.
    uint64_t size = 0;
    void* doc = MakeTextDocEditData(gSig.text.size(), &size);
    if (!doc) return;
    (void)t->SetSignature(gSig.text.data(), gSig.text.size(), doc, size, uint16_t(gSig.charset));
    ZPDisposePtr(doc);
}

int32_t CIMMIME::RewriteImageSources(std::string* text) { return ::RewriteImageSources(text, &embedded_, domain); }
