// The MIME encoder's body events: styled text, the body text with the multipart skeleton on its
// first piece, and the HTML alternative.
#include <cstring>
#include <new>
#include <string>
#include <vector>
#include <strings.h>

#include "doc/dt_altbody.h"
#include "data/object_types.h"
#include "doc/mimetype.h"
#include "doc/translator.h"
#include "mime/immime.h"
#include "zp/zp_log.h"
#include "zp/zp_mem.h"

namespace {

void DumpBytes(const char* title, const void* data, uint64_t length) {
    if (gLogModules[kLogIMRFCe].level < 5 || !data) return;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    char line[80];
    for (uint64_t i = 0; i < length; i += 16) {
        size_t n = 0;
        line[n++] = '"';
        for (uint64_t k = i; k < length && k < i + 16 && n + 5 < 75; k++) n += size_t(snprintf(line + n, 6, "\\x%02x", p[k]));
        line[n++] = '"';
        line[n] = 0;
        LogIMRFCe(5, "%s: %s", title, line);
    }
}

}  // namespace

int32_t CIMMIME::HeaderEnd() { return WriteLine("%s", ""); }

int32_t CIMMIME::StyleData(const void* data, uint64_t length) {
    LogIMRFCe(5, "CIMMIME::StyleData: %08lx/%lu", (unsigned long)(uintptr_t)data, (unsigned long)length);
    DumpBytes("StyleData", data, length);
    if (data && length) styledSeen_ = true;
    if (!bDocEditSeen) {
        if (IsStoredHeaderMessage(&mhdr) && bFormData)
            if (int32_t r = Header(&mhdr)) return r;
        if (haveStyleSave_ && data) styleSave_.append(static_cast<const char*>(data), length);
    }
    if (!pInTrans) return data ? kMIMEErrNoTranslator : 0;
    if (bDocEditSeen) return data ? 0 : pInTrans->DocEditData(nullptr, 0);
    return pInTrans->StyleData(data, length);
}

int32_t CIMMIME::DocEditData(const void* data, uint64_t length) {
    LogIMRFCe(5, "CIMMIME::DocEditData: %08lx/%lu", (unsigned long)(uintptr_t)data, (unsigned long)length);
    DumpBytes("DocEditData", data, length);
    if (data && length) styledSeen_ = true;
    if (IsStoredHeaderMessage(&mhdr) && bFormData)
        if (int32_t r = Header(&mhdr)) return r;
    if (haveStyleSave_ && data) {
        if (!bDocEditSeen) styleSave_.clear();  // the styled text is replaced by the newer form
        styleSave_.append(static_cast<const char*>(data), length);
    }
    if (!pInTrans) return data ? kMIMEErrNoTranslator : 0;
    bDocEditSeen = 1;
    return pInTrans->DocEditData(data, length);
}

int32_t CIMMIME::WriteTextPartHeaders(bool hasBody) {
    int32_t r = 0;
    const bool bounds = (outParts & kOutBoundaries) != 0;
    const int32_t E = embedded_.Count() + SignaturePictureCount(), R = regular_.Count() + (partCount_ > 0 && bFormDone == 0 && bFormData &&
                                                                  mhdr.FormID != 0 && (outParts & kOutFormData)
                                                              ? 1
                                                              : 0),
                  M = messages_.Count();
    if (relatedBoundary[0] && E > 0 && R + M > 0) {
        if (textFormat == 4)
            r = WriteLine("Content-Type: multipart/related; type=\"multipart/alternative\"; boundary=\"%s\"",
                          relatedBoundary);
        else
            r = WriteLine("Content-Type: multipart/related; type=\"text/%s\"; boundary=\"%s\"", textSubtype,
                          relatedBoundary);
        if (!r) r = HeaderEnd();
        if (!r && bounds) r = WriteLine("%s", "");
        if (!r && bounds) r = WriteLine("--%s", relatedBoundary);
        if (r) return r;
    }
    if (hasBody) {
        if (textFormat == 4 && altBoundary[0]) {
            r = WriteLine("Content-Type: multipart/alternative; boundary=\"%s\"", altBoundary);
            if (!r) r = HeaderEnd();
            if (!r && bounds) r = WriteLine("%s", "");
            if (!r && bounds) r = WriteLine("--%s", altBoundary);
            if (r) return r;
        }
        if (textPartName[0])
            r = WriteLine("Content-Type: text/%s; name=\"%s\"; charset=%s", textSubtype, textPartName, CharsetName());
        else
            r = WriteLine("Content-Type: text/%s; charset=%s", textSubtype, CharsetName());
        if (!r) r = WriteLine("Content-Transfer-Encoding: %s", TextTransferEncoding());
        if (!r && textPartName[0]) r = WriteLine("Content-Disposition: attachment; filename=\"%s\"", textPartName);
        if (r) return r;
    } else if (!envelopedSingle_ && mhdr.ObjType != kObjTypeFile) {
        if ((r = WriteLine("Content-Type: text/plain; charset=%s", CharsetName()))) return r;
    }
    if (mhdr.ObjType == kObjTypeFile || envelopedSingle_) return 0;
    return HeaderEnd();
}

int32_t CIMMIME::WriteSkeleton() {
    EndStoredHeaderFilter();  // the generated header is complete
    bBodyStarted = 1;
    lastResult = 0;
    // A message kept as it came, not restyled since: its own header and body.
    if (HasKeptBody() && storedBlockApplies_ && !styledSeen_) {
        bStoredHdrsDone = 1;
        return lastResult = WriteKeptMessage();
    }
    if (int32_t held = ReleaseHeldHeader()) return lastResult = held;
    const bool stored = IsStoredHeaderMessage(&mhdr);
    if (bFormData && !stored && !bStoredHdrsDone) HandleFormData(&mhdr);
    int32_t r = 0;
    // The caller's stored header block, when the form data did not bring it: its fields were
    // left out of the generated header and are written here.
    if (storedBlockApplies_ && !bStoredHdrsDone) {
        bStoredHdrsDone = 1;
        const std::string& block = StoredHeaderBlock();
        if ((r = ReplayStoredHeaders(block.data(), uint32_t(block.size())))) return lastResult = r;
    }
    if (!bMIME) {
        if (outParts & kOutHeaders) r = HeaderEnd();
        return lastResult = r;
    }
    const bool hasBody = pOutTrans != nullptr;
    // The signature's pictures count with the message's own when the body is HTML.
    // The HTML that carries the message's own HTML body writes the signature's pictures as
    // pictures (an HTML alternative always may), and so does an HTML text made from the
    // message's styled text, which takes the signature's pictures along with its runs.
    ChooseSignaturePictures(hasBody && mhdr.ObjType != kObjTypeFile &&
                            (textFormat == 4 || dynamic_cast<CDTAltBody*>(pOutTrans) != nullptr ||
                             (textFormat == 2 && styledSeen_)));
    const int32_t E = embedded_.Count() + SignaturePictureCount(), M = messages_.Count();
    int32_t R = regular_.Count();
    nEmbedded = E;
    if ((outParts & kOutHeaders) && !bNested)
        if ((r = WriteLine("MIME-Version: 1.0"))) return lastResult = r;
    if ((r = StartSMIME())) return r;
    int32_t J;
    if (mhdr.ObjType == kObjTypeFile) {
        J = 1;
    } else {
        J = E + R + M;
        envelopedSingle_ = false;
        if (J == 1 && R == 1 && !hasBody) {
            MLItem* only = regular_.Current();
            const uint8_t* f = only ? MLItem::GetFieldPtr(only, 8010) : nullptr;
            char name[256] = {0}, type[130] = {0};
            if (f) snprintf(name, sizeof name, "%.*s", int(f[0]), reinterpret_cast<const char*>(f + 1));
            if (GetMIMETypeForFile(name, 0, 0, type, sizeof type - 1) == 0)
                envelopedSingle_ =
                    strcasecmp(type, "application/pkcs7-mime") == 0 || strcasecmp(type, "application/x-pkcs7-mime") == 0;
            else
                envelopedSingle_ = strlen(name) > 4 && strcasecmp(name + strlen(name) - 4, ".p7m") == 0;
        }
        if (!envelopedSingle_) J++;
        if (bFormData && mhdr.FormID != 0 && !bFormDone && (outParts & kOutFormData) && mhdr.FormID != 161 &&
            mhdr.FormID != 163) {
            J++;
            R++;
        }
        if (textFormat == 4 && hasBody) J++;
        // An invitation, or a message answering one, carries its calendar part.
        if (mhdr.FormID == 161 || mhdr.FormID == 163 || !calReplySource.empty()) J++;
    }
    partCount_ = J;
    const bool bounds = (outParts & kOutBoundaries) != 0;
    if (J >= 2) {
        MakeMessageBoundary(outerBoundary, sizeof outerBoundary);
        const int32_t atts = E + R + M;
        if (textFormat == 4 && hasBody && atts > 0) InnerBoundary(altBoundary);
        if (E > 0 && R + M > 0) InnerBoundary(relatedBoundary);
        if (outParts & kOutHeaders) {
            if (textFormat == 4 && atts == 0)
                r = WriteLine("Content-Type: multipart/alternative; boundary=\"%s\"", outerBoundary);
            else if (E == 0 || R + M > 0)
                r = WriteLine("Content-Type: multipart/mixed; boundary=\"%s\"", outerBoundary);
            else if (textFormat == 4)
                r = WriteLine("Content-Type: multipart/related; type=\"multipart/alternative\"; boundary=\"%s\"",
                              outerBoundary);
            else
                r = WriteLine("Content-Type: multipart/related; type=\"text/%s\"; boundary=\"%s\"", textSubtype,
                              outerBoundary);
            if (r) return lastResult = r;
        }
        if (outParts & kOutBodyText) {
            if ((r = HeaderEnd()) || (r = WriteLine("This is a multi-part message in MIME format.")))
                return lastResult = r;
        }
        if (bounds)
            if ((r = WriteLine("%s", "")) || (r = WriteLine("--%s", outerBoundary))) return lastResult = r;
    }
    if ((J > 1 && (outParts & kOutPartHeaders)) || (J <= 1 && (outParts & kOutHeaders)))
        if ((r = WriteTextPartHeaders(hasBody))) return lastResult = r;
    return 0;
}

int32_t CIMMIME::WriteHTMLPartHeaders() {
    if (!(outParts & kOutPartHeaders) || !(altBoundary[0] || outerBoundary[0])) return 0;
    int32_t r = WriteLine("Content-Type: text/html; charset=%s", CharsetName());
    if (!r) r = WriteLine("Content-Transfer-Encoding: quoted-printable");
    if (!r) r = HeaderEnd();
    return r;
}

int32_t CIMMIME::SwitchToHTML(bool altBody) {
    int32_t r = MakeOutbound(altBody ? 2 : 1, true);
    if (r) return r;
    return WriteHTMLPartHeaders();
}

namespace {

// Holds what a translator writes, call by call, so that it can be dropped or handed on unchanged
// (the target may treat whole lines differently from bytes).
class CHeldOutput : public CDocBuf {
  public:
    DocStatus IDocBuf() override { return 0; }
    DocStatus Write(const void* data, uint64_t len) override { return Hold(false, data, len); }
    DocStatus WriteLine(const void* text, uint64_t len) override { return Hold(true, text, len); }
    DocStatus HandOn(CDocBuf* to) const {
        size_t start = 0;
        for (const Piece& p : pieces_) {
            const char* at = bytes_.data() + start;
            const uint64_t len = p.end - start;
            DocStatus r = p.line ? to->WriteLine(at, len) : to->Write(at, len);
            if (r) return r;
            start = p.end;
        }
        return 0;
    }

  private:
    // One call: where its bytes end in bytes_, and whether it wrote a line.
    struct Piece {
        size_t end;
        bool line;
    };
    DocStatus Hold(bool line, const void* data, uint64_t len) {
        if (!data && len) return kMIMEErrBadCall;
        try {
            pieces_.reserve(pieces_.size() + 1);  // nothing is appended unless both fit
            bytes_.append(static_cast<const char*>(data ? data : ""), size_t(len));
            pieces_.push_back(Piece{bytes_.size(), line});
        } catch (const std::bad_alloc&) {
            return kMIMEErrMemory;
        }
        return 0;
    }
    std::string bytes_;
    std::vector<Piece> pieces_;
};

}  // namespace

// Translates the saved text (with its styled text, when given) into the HTML part's body.
int32_t CIMMIME::TranslateHTMLAlternative(const std::string& style, const std::string& text) {
    int32_t r = 0;
    if (!style.empty())
        r = bDocEditSeen ? pInTrans->DocEditData(style.data(), style.size()) : pInTrans->StyleData(style.data(), style.size());
    if (!r && !style.empty()) r = bDocEditSeen ? pInTrans->DocEditData(nullptr, 0) : pInTrans->StyleData(nullptr, 0);
    if (!r && !text.empty()) r = pInTrans->BodyData(text.data(), text.size());
    if (!r) r = pInTrans->BodyData(nullptr, 0);
    return r;
}

// The HTML alternative made from the saved styled text and body text of a text-format-4 message.
int32_t CIMMIME::WriteHTMLAlternative() {
    int32_t r = 0;
    const char* b = altBoundary[0] ? altBoundary : outerBoundary;
    if (b[0] && (outParts & kOutBoundaries))
        if ((r = WriteLine("%s", "")) || (r = WriteLine("--%s", b))) return lastResult = r;
    std::string style = std::move(styleSave_), text = std::move(textSave_);
    styleSave_.clear();
    textSave_.clear();
    haveStyleSave_ = haveTextSave_ = false;
    // Plain text takes the signature's pictures only through styled text: it gets one plain run
    // of its own, so the HTML shows the pictures its related parts carry.
    const int16_t docEditWas = bDocEditSeen;
    if (style.empty() && SignaturePictureCount() > 0 && (outParts & kOutBodyText)) {
        uint64_t size = 0;
        if (void* doc = MakeTextDocEditData(text.size(), &size)) {
            style.assign(static_cast<const char*>(doc), size);
            ZPDisposePtr(doc);
            bDocEditSeen = 1;
        }
    }
    struct RestoreDocEdit {
        CIMMIME* self;
        int16_t was;
        ~RestoreDocEdit() { self->bDocEditSeen = was; }
    } restoreDocEdit{this, docEditWas};
    if (style.empty() || !(outParts & kOutBodyText)) {
        if ((r = SwitchToHTML(false))) return lastResult = r;
        if ((outParts & kOutBodyText) && (r = TranslateHTMLAlternative(style, text))) return lastResult = r;
    } else {
        // Styled text the reader cannot take (damaged, or of a form it does not know) must not
        // cost the part its text: the HTML is held until it is complete, and made again from the
        // text alone when the styled text fails.
        CDocBuf* const target = out;
        CHeldOutput held;
        out = &held;
        r = MakeOutbound(1, true);
        if (!r) r = TranslateHTMLAlternative(style, text);
        DeleteTranslators();
        out = target;
        textSink_.Reset(out);  // never left on the held output
        if (r) {
            LogIMRFCe(2, "CIMMIME::WriteHTMLAlternative: unreadable styled text (%d); HTML made from the text alone",
                      int(r));
            r = SwitchToHTML(false);
            if (!r) r = TranslateHTMLAlternative(std::string(), text);
            DeleteTranslators();
            if (r) return lastResult = r;
        } else if ((r = WriteHTMLPartHeaders()) || (r = held.HandOn(out))) {
            return lastResult = r;
        }
    }
    if ((outParts & kOutBoundaries) && altBoundary[0])
        if ((r = WriteLine("%s", "")) || (r = WriteLine("--%s--", altBoundary))) return lastResult = r;
    DeleteTranslators();
    return 0;
}

int32_t CIMMIME::Data(const void* data, uint64_t length) {
    LogIMRFCe(5, "CIMMIME::Data");
    if (!data && length) return kMIMEErrBadCall;
    int32_t r = 0;
    // A message without text still carries the global signature, alone in its text part.
    const bool signatureOnly = !data && !bBodyStarted && pInTrans && SignatureLength() > 0 &&
                               !IsStoredHeaderMessage(&mhdr) && !bAltStarted;
    if (!data && !bBodyStarted && !signatureOnly) {
        // The body ended before anything was written: the message has no text.
        mhdr.BodySize = 0;
        styleSave_.clear();
        textSave_.clear();
        haveStyleSave_ = haveTextSave_ = false;
        if (!bAltStarted) DeleteTranslators();
        textEnded_ = true;
        return WriteSkeleton();
    }
    if (!bBodyStarted) {
        if (!pOutTrans && IsStoredHeaderMessage(&mhdr) && data) {
            // Text without stored content headers: plain, or HTML when it looks like a document.
            const char* t = static_cast<const char*>(data);
            bool html = length > 9 && (strncasecmp(t, "<!doctype ", 10) == 0 || strncasecmp(t, "<html>", 6) == 0 ||
                                       strncmp(t, "<!--", 4) == 0);
            textFormat = 0;
            if ((r = MakeOutbound(0, false))) return r;
            textSubtype = html ? "html" : "plain";
        }
        if ((r = WriteSkeleton())) return r;
    }
    if (!data) {
        // The end of the text.
        if (textEnded_) return 0;
        textEnded_ = true;
        if (pInTrans && (outParts & kOutBodyText) && !envelopedSingle_) r = pInTrans->BodyData(nullptr, 0);
        if (!r) r = textSink_.Finish(true);
        if (r) return lastResult = r;
        if (haveTextSave_ && textFormat == 4 && !bAltConverted) {
            // The HTML alternative is made from the text unless the message brings its own HTML
            // before the next part begins.
            altPending_ = true;
        } else if (bAltStarted || !haveTextSave_) {
            if (bAltStarted && textFormat == 4 && (outParts & kOutBoundaries) && altBoundary[0])
                if ((r = WriteLine("%s", "")) || (r = WriteLine("--%s--", altBoundary))) return lastResult = r;
            DeleteTranslators();
        }
        return 0;
    }
    if ((mhdr.FormID == 161 || mhdr.FormID == 163) && calReplySource.empty()) {
        // The text of an invitation is its DESCRIPTION too.
        if (!calDesc_) calDesc_.reset(new (std::nothrow) VCalDescription());
        if (!calDesc_ || AddToVCalDDescription(calDesc_.get(), data, uint32_t(length)) != 0)
            LogIMRFCe(2, "CIMMIME::Data: the invitation's description is incomplete");
    }
    if (haveTextSave_ && !bAltStarted) textSave_.append(static_cast<const char*>(data), length);
    if (pInTrans && (outParts & kOutBodyText) && !envelopedSingle_) {
        if ((r = pInTrans->BodyData(static_cast<const char*>(data), length))) return lastResult = r;
    }
    return 0;
}

int32_t CIMMIME::FlushPendingAlt() {
    if (!altPending_) return 0;
    altPending_ = false;
    return WriteHTMLAlternative();
}

int32_t CIMMIME::AltData(const void* data, uint64_t length) {
    LogIMRFCe(5, "CIMMIME::AltData");
    int32_t r = 0;
    if (!bAltStarted) {
        if (bBodyStarted && !altPending_ && textFormat != 4) return 0;  // the text part is written already
        if (textFormat == 4 && bBodyStarted) {
            altPending_ = false;
            styleSave_.clear();
            textSave_.clear();
            haveStyleSave_ = haveTextSave_ = false;
            const char* b = altBoundary[0] ? altBoundary : outerBoundary;
            if (b[0] && (outParts & kOutBoundaries))
                if ((r = WriteLine("%s", "")) || (r = WriteLine("--%s", b))) return lastResult = r;
            if ((r = SwitchToHTML(true))) return lastResult = r;
        } else {
            textFormat = 2;
            if ((r = SetUpTextTranslators())) return r;
        }
        bAltStarted = 1;
        textEnded_ = false;  // the HTML is a text of its own, ended by its own end call
    }
    if (data) return Data(data, length);
    if (!pInTrans && !bBodyStarted) return Data(nullptr, 0);
    return Data(nullptr, 0);
}
