// The MIME encoder: start of a message, options, the line writer, attachment-record intake,
// the header and name events and the text translators.
#include "mime/immime.h"

#include <cstdio>
#include <new>
#include <cstring>
#include <strings.h>

#include "charset/charset.h"
#include "data/object_types.h"
#include "doc/dt_altbody.h"
#include "doc/dt_html.h"
#include "doc/dtmg.h"
#include "doc/dttextplain.h"
#include "mime/content_headers.h"
#include "mime/name_trans.h"
#include "zp/zp_codepage.h"
#include "zp/zp_config.h"
#include "zp/zp_log.h"
#include "mime/encoder_options.h"
#include "zp/cfg_fields.h"

namespace {

uint16_t Rd16(const uint8_t* p) {
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}

}  // namespace

std::unique_ptr<CIMMIME> NewMIMEEncoder(uint16_t outParts) { return std::make_unique<CIMMIME>(outParts); }

CIMMIME::CIMMIME(uint16_t parts) : outParts(parts) {}

CIMMIME::~CIMMIME() {
    out = nullptr;  // the output may be gone already
    FreeSMIME();
    textSink_.Reset(nullptr);
    DeleteTranslators();
    pAttEncoder.reset();
    CloseScan();
}

DocStatus CTextPartSink::Flush() {
    for (; blanks_; blanks_--)
        if (DocStatus s = out_->WriteLine("", 0)) return s;
    return 0;
}

DocStatus CTextPartSink::Write(const void* data, uint64_t len) {
    if (!out_) return kMIMEErrNoObject;
    if (DocStatus s = Flush()) return s;
    return out_->Write(data, len);
}

DocStatus CTextPartSink::WriteLine(const void* text, uint64_t len) {
    if (!out_) return kMIMEErrNoObject;
    if (len == 0) {
        blanks_++;
        return 0;
    }
    if (DocStatus s = Flush()) return s;
    return out_->WriteLine(text, len);
}

DocStatus CTextPartSink::Finish(bool dropOne) {
    if (!out_) return 0;
    if (dropOne && blanks_) blanks_--;
    return Flush();
}

void CIMMIME::DeleteTranslators() {
    (void)textSink_.Finish(false);
    if (pInTrans != pOutTrans) delete pInTrans;
    delete pOutTrans;
    pInTrans = pOutTrans = nullptr;
}

int32_t CIMMIME::IInetMsg(CDocBuf* stream, int16_t cs) {
    LogIMRFCe(5, "CIMMIME::IInetMsg");
    FreeSMIME();  // still on the previous message's stream
    smimeRecipients_.clear();
    smimeSender_[0] = 0;
    formData_.clear();
    formTail_.clear();
    storedBody_.clear();
    altBody_.clear();
    haveAltBody_ = false;
    bHeaderDone_ = 0;
    storedBlockApplies_ = false;
    styledSeen_ = false;
    bBodyStarted = bAltStarted = bDocEditSeen = bFormData = bAltConverted = bFormDone = bStoredHdrsDone = 0;
    bUseSignature = bSignatureWanted_;
    pAttEncoder.reset();
    textSink_.Reset(nullptr);  // the last message's output may be gone
    DeleteTranslators();
    styleSave_.clear();
    textSave_.clear();
    haveStyleSave_ = haveTextSave_ = false;
    memset(&mhdr, 0, sizeof mhdr);
    outerBoundary[0] = relatedBoundary[0] = altBoundary[0] = signedBoundary[0] = 0;
    innerCount_ = 0;
    partCount_ = 0;
    envelopedSingle_ = inlinePart_ = forwardLogged_ = altPending_ = textEnded_ = false;
    bNoTextAttEncoding = 0;
    nRegular = nEmbedded = nMessages = 0;
    nSkippedHtml = 0;
    curatt = 0;
    // Attachment records belong to one message.
    regular_.DisposeAll();
    embedded_.DisposeAll();
    messages_.DisposeAll();
    pAttRec.reset();
    // The calendar texts and the calendar part belong to one message; the parsed calendar stays
    // with the encoder until a new one is made.
    calOwnText.clear();
    calStoredText.clear();
    calReplySource.clear();
    calMode = 0;
    bHasField1161 = calOwnerPending_ = calWritten_ = false;
    calRecipients_.reset();
    calDesc_.reset();
    smimeMode = -1;
    smimePassPhrase[0] = 0;
    bDetectURLs = 0;
    textSubtype = "plain";
    storedSubtype[0] = 0;
    CloseScan();
    // The event state of the base is per message too.
    hasAltBody = 0;
    bodySeen = 0;
    bodyTextCame = bodyTextEnded = 0;
    recipientsOpen = 0;
    headerSent = 0;
    styleBegun = 0;
    attIndex = 0;
    refsStarted = refsSkipped = 0;
    lastResult = 0;

    if (int32_t r = CIMRFCe::IInetMsg(stream, cs)) return lastResult = r;

    // The mail form holds each encoding option under the option's own number.
    struct {
        EncoderOption option;
        int16_t dflt;
    } const opts[] = {{kEncOptMIME, 1},        {kEncOptTextFormat, 0}, {kEncOptTextQP, 0},
                      {kEncOptMacEncoding, 1}, {kEncOptPCEncoding, 1}, {kEncOptDetectURLs, 0}};
    int16_t rawMac = 1, rawPC = 1;
    for (const auto& o : opts) {
        int16_t v = o.dflt;
        if (!GetCfgShort(nullptr, &v, kCfgFormMail, int16_t(o.option), 0)) v = o.dflt;
        if (o.option == kEncOptMIME) v = v != 0;
        if (o.option == kEncOptMacEncoding) rawMac = v;
        if (o.option == kEncOptPCEncoding) rawPC = v;
        SetOption(o.option, v);
    }
    LogIMRFCe(5, "CIMMIME::IInetMsg: MacEncoding=%d, PCEncoding=%d", rawMac, rawPC);
    if (!bMIME) {
        textFormat = 0;
        macEncoding = 2;
        pcEncoding = 3;
    }
    LogIMRFCe(5, "CIMMIME::IInetMsg: bMIME=%d, TextFormat=%d%s, Mac=%s, PC=%s", int(bMIME), int(textFormat),
              textFormat == 0 && bTextQP ? " (QP)" : "", macEncoding == 1 ? "MacMIME" : "BinHex",
              pcEncoding == 4 ? "Base64" : "UUEncode");
    lastResult = 0;
    GetSignature();
    return lastResult;
}

void CIMMIME::SetOption(int32_t n, int32_t v) {
    switch (n) {
        case kEncOptSMIMEMode:
            if (v >= 0 && v <= 2) smimeMode = int16_t(v);
            break;
        case kEncOptMIME: bMIME = v != 0; break;
        case kEncOptTextFormat: textFormat = v >= 1 && v <= 4 ? uint32_t(v) : 0; break;
        case kEncOptMacEncoding: macEncoding = v == kEncMacBinHex ? 2 : v == kEncMacBinary ? 5 : 1; break;
        case kEncOptPCEncoding: pcEncoding = v ? 4 : 3; break;
        case kEncOptTextQP: bTextQP = int16_t(v != 0); break;
        case kEncOptDetectURLs: bDetectURLs = int16_t(v != 0); break;
        default: break;
    }
}

void CIMMIME::SetOptionText(int32_t n, const char* text) {
    if (n == kEncOptSMIMEPass) snprintf(smimePassPhrase, 81, "%s", text ? text : "");
}

void CIMMIME::SetTextPartName(const char* name) { snprintf(textPartName, 81, "%s", name ? name : ""); }

void CIMMIME::SetSubject(const uint8_t* p) {
    if (!p) return;
    size_t n = p[0];
    if (n > 600) n = 600;
    memcpy(mhdr.Subject, p + 1, n);
    mhdr.Subject[n] = 0;
    memcpy(hdr.Subject, mhdr.Subject, n + 1);
}

int32_t CIMMIME::WriteLine(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(lineBuf, sizeof lineBuf, format, ap);
    va_end(ap);
    if (n < 0) return kMIMEErrBadCall;
    LogIMRFCe(6, "CIMMIME::WriteLine: %s", lineBuf);
    if (n > 1023) {
        lineBuf[0] = 0;
        return kMIMEErrLineTooLong;
    }
    if (!out) return kMIMEErrNoObject;
    return out->WriteLine(lineBuf, uint64_t(n));
}

void CIMMIME::MakeMessageBoundary(char* buffer, size_t size) const {
    FormatBoundary(buffer, size, mhdr.ItemID, mhdr.MessageID, mhdr.Date);
}

// Inner boundaries are made like the outer one, from the message's own ids and a count of the
// boundaries made for it, so the same message always encodes to the same text.
void CIMMIME::InnerBoundary(char* buffer) {
    FormatBoundary(buffer, 80, mhdr.ItemID, mhdr.MessageID, mhdr.Date + ++innerCount_);
}

// ---- attachment records ----------------------------------------------------------------------

int32_t CIMMIME::GetAttachmentCount() { return messages_.Count() + embedded_.Count() + regular_.Count(); }

int32_t CIMMIME::AcceptInetCliAttachments(CRecordDataStore* rows) {
    curatt = 0;
    regular_.DisposeAll();
    embedded_.DisposeAll();
    messages_.DisposeAll();
    return CInetMsg::AcceptInetCliAttachments(rows);
}

int32_t CIMMIME::AcceptInetCliAttachment(const MLItem* row) {
    if (!row) return 0;
    if (row->ObjType != kObjTypeText && row->ObjType != kObjTypeFile && row->ObjType != kObjTypeArchive &&
        row->ObjType != kObjTypeMGFile) return 0;
    if (!formData_.empty() && !bStoredHdrsDone) HandleFormData(&mhdr);
    if (MLItem::GetFieldLong(row, 8028) == 0x4D474953) {  // 'MGIS': an HTML body kept as a file
        LogIMRFCe(5, "CIMMIME::AcceptInetCliAttachment: ignoring AttachN.html");
        nSkippedHtml++;
        return 0;
    }
    std::unique_ptr<MLItem> rec(new (std::nothrow) MLItem());
    if (!rec) return kMIMEErrMemory;
    const uint8_t* nm = MLItem::GetFieldPtr(row, 8010);
    bool emb = IsEmbeddedRecord(row);
    LogIMRFCe(5, "CIMMIME::AcceptInetCliAttachment: Size=%lu, Name=%.*s, %c", (unsigned long)row->size,
              nm ? int(nm[0]) : 0, nm ? reinterpret_cast<const char*>(nm + 1) : "", emb ? 'e' : 'r');
    if (!MLItem::CopyFrom(rec.get(), row)) return kMIMEErrMemory;
    if (emb) {
        if (embedded_.Add(rec.get())) {
            rec.release();
            nEmbedded++;
        }
    } else if (regular_.Add(rec.get())) {
        rec.release();
    }
    LogIMRFCe(5, "CIMMIME::AcceptCliData: regular=%d, embedd=%d, curatt=%d", regular_.Count(), embedded_.Count(),
              int(curatt));
    curatt++;
    return 0;
}

int32_t CIMMIME::FileRecord(MLItem* raw) {
    std::unique_ptr<MLItem> rec(raw);
    if (rec->ObjType == kObjTypeMessage || rec->ObjType == kObjTypeConfItem) {
        if (messages_.Add(rec.get())) {
            rec.release();
            nMessages++;
            LogIMRFCe(5, "CIMMIME::AcceptMGPData: message=%d, curatt=%d", messages_.Count(), int(curatt));
        }
    } else if (IsEmbeddedRecord(rec.get())) {
        if (embedded_.Add(rec.get())) {
            rec.release();
            nEmbedded++;
            LogIMRFCe(5, "CIMMIME::AcceptMGPData: embedded=%d, curatt=%d", embedded_.Count(), int(curatt));
        }
    } else if (regular_.Add(rec.get())) {
        rec.release();
        nRegular++;
        LogIMRFCe(5, "CIMMIME::AcceptMGPData: regular=%d, curatt=%d", regular_.Count(), int(curatt));
    }
    curatt++;
    return 0;
}

int32_t CIMMIME::FeedPackets(int16_t kind, const uint8_t* data, size_t length) {
    uint8_t pkt[10 + 1046];
    size_t off = 0;
    do {
        size_t n = length - off < 1046 ? length - off : 1046;
        memset(pkt, 0, 10);
        int16_t k = kind;
        memcpy(pkt + 2, &k, 2);
        uint16_t w = uint16_t(n) | (off + n == length ? 0x8000 : 0);
        memcpy(pkt + 8, &w, 2);
        if (n) memcpy(pkt + 10, data + off, n);
        if (int32_t r = CInetMsg::AcceptMGPData(8, pkt, 10 + n)) return r;
        off += n;
    } while (off < length);
    return 0;
}

int32_t CIMMIME::AcceptMGPData(int32_t msgClass, const uint8_t* body, size_t length) {
    if (!body) return kInetMsgErrBadCall;
    int16_t kind = -1;
    uint16_t word = 0;
    if (msgClass == 8 && length >= 10) {
        kind = int16_t(Rd16(body + 2));
        word = Rd16(body + 8);
    }
    const bool last = (word & 0x8000) != 0;
    size_t count = word & 0x7FFF;
    if (length >= 10 && count > length - 10) count = length - 10;

    if (kind == 3 && bNested && bNestedPartHdr && (outParts & kOutPartHeaders)) {
        int32_t r = WriteLine("Content-Type: message/rfc822");
        if (!r) r = WriteLine("Content-Transfer-Encoding: 7bit");
        if (!r) r = WriteLine("Content-Disposition: attachment");
        if (!r) r = WriteLine("%s", "");
        if (r) return r;
    }
    if (kind == 70 && (textFormat == 0 || textFormat == 4) && !(bBodyStarted && textFormat == 4) &&
        !bAltConverted) {
        if (bBodyStarted) return 0;  // text format 0: the text was written already
        if (!InitHTMLTextTable()) {
            LogIMRFCe(1, "CIMMIME::AcceptMGPData: Unable to create HTML to PlainText conversion table");
            return kMIMEErrMemory;
        }
        altBody_.append(reinterpret_cast<const char*>(body + 10), count);
        haveAltBody_ = true;
        if (!last) return 0;
        char* text = nullptr;
        void* docEdit = nullptr;
        uint64_t textLen = 0, docEditLen = 0;
        if (!HTMLBodyToText(altBody_.data(), altBody_.size(), &text, &textLen, &docEdit, &docEditLen)) {
            LogIMRFCe(1, "CIMMIME::AcceptMGPData: unable to convert altbody");
            altBody_.clear();
            return kMIMEErrMemory;
        }
        bAltConverted = 1;
        // The derived text is the message's body: it gets translators and a text part.
        if (hdr.BodySize < int32_t(textLen)) hdr.BodySize = int32_t(textLen);
        int32_t r = FeedPackets(kDataDocEdit, static_cast<const uint8_t*>(docEdit), docEditLen);
        if (r) LogIMRFCe(1, "CIMMIME::AcceptMGPData: error sending docedit data: %d", int(r));
        if (!r) {
            r = FeedPackets(kDataBody, reinterpret_cast<const uint8_t*>(text), textLen);
            if (r) LogIMRFCe(1, "CIMMIME::AcceptMGPData: unable to send body data");
        }
        ZPDisposePtr(text);
        ZPDisposePtr(docEdit);
        if (!r && textFormat == 4) {
            r = FeedPackets(kDataAltBody, reinterpret_cast<const uint8_t*>(altBody_.data()), altBody_.size());
            if (r) LogIMRFCe(1, "CIMMIME::AcceptMGPData: unable to send altbody");
        }
        altBody_.clear();
        return r;
    }
    int32_t result = CInetMsg::AcceptMGPData(msgClass, body, length);
    if (msgClass != 8 || length < 10) return result;
    bool complete = false;
    if (kind == 7) {
        pAttRec.reset(new (std::nothrow) MLItem());
        if (pAttRec && !MLItem::InitFromObjData(pAttRec.get(), body, int32_t(length - 10), hdr.CharSet, true, true))
            pAttRec.reset();
        complete = true;
    } else if (kind == 44 && int16_t(Rd16(body + 4)) != -1) {
        if (!pAttRec) {
            pAttRec.reset(new (std::nothrow) MLItem());
            if (pAttRec &&
                !MLItem::InitFromObjData(pAttRec.get(), body, int32_t(length - 10), hdr.CharSet, true, last))
                pAttRec.reset();
        } else if (!MLItem::AppendFieldData(pAttRec.get(), body, int32_t(length - 10), true)) {
            pAttRec.reset();
        }
        complete = last;
    }
    if (complete) {
        if (pAttRec) FileRecord(pAttRec.release());
        else curatt++;
    }
    return result;
}

int32_t CIMMIME::GetCurrAttachmentIndex() {
    int32_t r;
    if (MLItem* m = messages_.Current()) r = m->Index;
    else if (MLItem* e = embedded_.Current()) r = e->Index;
    else if (MLItem* g = regular_.Current()) r = g->Index;
    else r = messages_.Count() + embedded_.Count() + regular_.Count() + int32_t(nSkippedHtml);
    LogIMRFCe(5, "CIMMIME::GetCurrAttachmentIndex: %d", int(r));
    return r;
}

int32_t CIMMIME::GetNextAttachmentIndex() {
    int32_t r;
    if (MLItem* m = messages_.Next()) r = m->Index;
    else if (MLItem* e = embedded_.Next()) r = e->Index;
    else if (MLItem* g = regular_.Next()) r = g->Index;
    else {
        r = messages_.Count() + embedded_.Count() + regular_.Count() + int32_t(nSkippedHtml);
        if (r == 0) r = -1;
    }
    LogIMRFCe(5, "CIMMIME::GetNextAttachmentIndex: %d", int(r));
    return r;
}

// ---- header, names, translators --------------------------------------------------------------

// Item flag bit 2 marks a picture embedded in the text (the list row's flags, or the status word
// of the type block that object data brings).
bool CIMMIME::IsEmbeddedRecord(const MLItem* m) { return (m->flags & 4) || (MLItem::GetStatus(m) & 4); }

bool CIMMIME::IsStoredHeaderMessage(const tInetMsgHeader* h) {
    return h && IsMailObjType(h->ObjType) && (h->ObjFlags & 0x08) && !(h->ObjFlags & 0x20);
}

int32_t CIMMIME::Header(tInetMsgHeader* rec) {
    LogIMRFCe(5, "CIMMIME::Header: BodySize=%ld, NAttach=%u, FormID=%d, CharSet=%u", long(rec->BodySize),
              unsigned(rec->NAttach), int(rec->FormID), unsigned(rec->CharSet));
    // A stored header block stands in for generated fields only where the form data handling
    // will write it: plain messages and invitations. Any other form keeps the generated header.
    const bool storedHeaderMessage = IsStoredHeaderMessage(rec);
    // A signing key given for the message signs all of it as it goes out: header, parts and
    // boundaries. An S/MIME message is left unsigned here: its stream feeds the S/MIME objects as
    // it is written, which a held body would reorder.
    if (!bHeaderDone_ && !bNested && (outParts & kOutHeaders) && rec->FormID != 145 && !SigningStageOn())
        (void)StartSigningStage();
    if (HasStoredHeaderBlock() && !bHeaderDone_) {
        const int32_t form = rec->FormID == 141 ? 0 : rec->FormID;
        storedBlockApplies_ = (form == 0 || form == 161) && IsMailObjType(rec->ObjType) && !storedHeaderMessage;
        if (!storedBlockApplies_) {
            EndStoredHeaderFilter();
            if (int32_t held = ReleaseHeldHeader()) return held;
        }
    }
    if (storedHeaderMessage) {
        // A repeated call (from the body events) only hands the form data over.
        if (bHeaderDone_) return bFormData ? HandleFormData(&mhdr) : 0;
        bHeaderDone_ = 1;
        if (rec->FormID == 141) rec->FormID = 0;
        if (rec->FormID == 145) bFormDone = 1;
        mhdr = *rec;
        if (outParts & kOutHeaders) {
            if (int32_t r = CIMRFCe::Header(rec)) return lastResult = r;
        }
        bUseSignature = 0;
        if (int32_t r = SetUpTextTranslators()) return r;
        // Form data that came before the header: its stored headers follow the generated ones.
        return bFormData ? HandleFormData(&mhdr) : 0;
    }
    bHeaderDone_ = 1;
    // Form 141 is a plain message: no form-id line either.
    if (rec->FormID == 141) rec->FormID = 0;
    if (!textPartName[0] && (outParts & kOutHeaders)) {
        if (int32_t r = CIMRFCe::Header(rec)) return lastResult = r;
    }
    mhdr = *rec;
    if (mhdr.FormID == 141) mhdr.FormID = 0;
    if (mhdr.FormID == 145 || (mhdr.FormID >= 20500 && mhdr.FormID <= 20999)) bFormDone = 1;
    // A plain text that may be signed is written quoted-printable, so no transport recodes a
    // signed 8-bit text and breaks its signature.
    if (mhdr.FormID == 145 && textFormat == 0) bTextQP = 1;
    // An invitation's text goes as plain text and HTML beside its calendar part, whichever of the
    // two the configuration chose.
    if ((mhdr.FormID == 161 || mhdr.FormID == 163) && (textFormat == 0 || textFormat == 2)) textFormat = 4;
    return SetUpTextTranslators();
}

void CIMMIME::Name(tResolvedName* rec) {
    LogIMRFCe(5, "CIMMIME::Name");
    if (!rec) return;
    if (IsStoredHeaderMessage(&mhdr) && !formData_.empty()) return;
    if (!(outParts & kOutHeaders) || textPartName[0]) return;
    if (mhdr.FormID == 145) CollectSMIMERecipient(rec);
    tResolvedName copy = *rec;
    if ((mhdr.FormID == 161 || mhdr.FormID == 163) && (rec->nameType == 1 || rec->nameType == 2)) {
        // The invitation's attendees: the bare address of every To and Cc recipient. A resource,
        // group or room (by its flags) is a resource attendee, everyone else an individual.
        tResolvedName attendee = *rec;
        attendee.nameType = VCalResourceCutype(rec->flags) ? kCalRecipResource : kCalRecipIndividual;
        char addr[256] = {0};
        if (NormalizeAddress(rec->fullAddress, addr, sizeof addr, nullptr, 0) == 1 && addr[0])
            snprintf(attendee.fullAddress, sizeof attendee.fullAddress, "%s", addr);
        if (!calRecipients_) calRecipients_.reset(new (std::nothrow) CRecipientList());
        if (!calRecipients_ || !calRecipients_->AddRecipient(attendee))
            LogIMRFCe(1, "CIMMIME::Name: calendar recipient not kept");
    }
    if (copy.nameType != 0) PrepareName(&copy);
    CIMRFCe::Name(&copy);
}

// The address line entry of a name: the bare address, with the display name (given, or taken
// from the text around the address) in front of it. 8-bit display names are turned into encoded
// words by the header writer, outside the quotes.
void CIMMIME::PrepareName(tResolvedName* n) {
    char addr[256] = {0};
    if (NormalizeAddress(n->fullAddress, addr, sizeof addr, nullptr, 0) != 1 || !addr[0]) return;
    std::string display = n->userName;
    const std::string full = n->fullAddress;
    if (display.empty() && strlen(addr) < full.size()) {
        size_t at = full.find(addr);
        if (at != std::string::npos) {
            std::string t = at > 0 ? full.substr(0, at) : full.substr(strlen(addr));
            if (at > 0 && !t.empty() && t.back() == '<') t.pop_back();
            if (at == 0 && !t.empty() && t[0] == '>') t.erase(0, 1);
            if (t.size() > 128) t.resize(128);
            while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
            if (t.size() >= 2 && ((t.front() == '"' && t.back() == '"') || (t.front() == '(' && t.back() == ')')))
                t = t.substr(1, t.size() - 2);
            display = t;
        }
    }
    snprintf(n->fullAddress, sizeof n->fullAddress, "%s", addr);
    if (display.empty() || display.size() + strlen(addr) + 5 >= 255) return;
    std::string line;
    if (display.find(addr) != std::string::npos) {
        line = display;
    } else if (display[0] == '"') {
        line = display + " <" + addr + ">";
    } else {
        line = "\"";
        for (char c : display) {
            if (c == '"' || c == '\\') line.push_back('\\');
            if (c == '\r' || c == '\n') c = ' ';
            line.push_back(c);
        }
        line += "\" <" + std::string(addr) + ">";
    }
    if (line.size() < sizeof n->fullAddress) snprintf(n->fullAddress, sizeof n->fullAddress, "%s", line.c_str());
}

void CIMMIME::TranslatorLog(int32_t level, const char* fmt, ...) {
    if (gLogModules[kLogIMRFCd].level < level) return;
    va_list ap;
    va_start(ap, fmt);
    char buf[1024];
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    LogIMRFCd(level, "%s", buf);
}

int CIMMIME::TranslatorYield(void*) { return 1; }

int32_t CIMMIME::MakeOutbound(int kind, bool qp) {
    DeleteTranslators();
    CDocTranslator* o = nullptr;
    switch (kind) {
        case 1: {
            o = new (std::nothrow) CDTTextHTML();
            textSubtype = "html";
            break;
        }
        case 2: {
            o = new (std::nothrow) CDTAltBody();
            textSubtype = "html";
            break;
        }
        default: {
            o = new (std::nothrow) CDTTextPlain();
            textSubtype = "plain";
            break;
        }
    }
    if (!o) return lastResult = kMIMEErrNoObject;
    pOutTrans = o;
    if (kind == 1) o->SetQPEncode(1);  // the HTML writer makes its encoder when it starts
    uint16_t cs = mhdr.CharSet ? mhdr.CharSet : uint16_t(charset ? charset : kCPUTF8);
    o->SetSrcCharSet(cs);
    o->SetDstCharSet(GetInternetCodePage(cs));
    textSink_.Reset(out);
    CDocBuf* sink = kind == 0 && !qp ? static_cast<CDocBuf*>(&textSink_) : out;
    // The translators format a line only when the encoder's log takes it: their per-character
    // trace would otherwise cost more than the conversion itself.
    o->SetLogLevel(gLogModules[kLogIMRFCd].level);
    if (int32_t r = o->IOutboundTranslator(sink, TranslatorLog, TranslatorYield, this)) return lastResult = r;
    // The part's transfer encoding is chosen here, so the writer is told rather than left to
    // read the setting itself.
    // (Only ever switched on: the plain writer makes its encoder on any call.)
    if (kind == 0 && qp) o->SetQPEncode(1);
    o->SetObjectURLCallback(ObjectURL, this);
    o->SetObjectTypeCallback(ObjectType, this);
    auto* in = new (std::nothrow) CDTMG();
    if (!in) return lastResult = kMIMEErrNoObject;
    pInTrans = in;
    in->SetSrcCharSet(cs);
    in->SetDstCharSet(GetInternetCodePage(cs));
    in->SetLogLevel(gLogModules[kLogIMRFCd].level);
    if (int32_t r = in->IInboundTranslator(o, TranslatorLog, TranslatorYield, this)) return lastResult = r;
    // The HTML-body writer adds the signature itself; every other text gets it from its reader.
    if (!IsStoredHeaderMessage(&mhdr)) SetSignature(kind == 2 ? o : nullptr);
    return 0;
}

int32_t CIMMIME::SetUpTextTranslators() {
    if (pOutTrans) {
        DeleteTranslators();
        styleSave_.clear();
        textSave_.clear();
        haveStyleSave_ = haveTextSave_ = false;
    }
    // The global signature counts as body text.
    const int64_t size = int64_t(mhdr.BodySize) + int64_t(SignatureLength());
    if (size < 1 && !hasAltBody) return 0;
    if (size == 0) textFormat = 2;
    int32_t r = 0;
    switch (textFormat) {
        // No enriched-text writer exists yet: format 1 is written as plain text, quoted-printable
        // as its part header says.
        case 1:
        case 0:
        case 3: r = MakeOutbound(0, textFormat == 1 || (textFormat == 0 && bTextQP)); break;
        case 2: r = MakeOutbound(hasAltBody ? 2 : 1, true); break;
        case 4:
            if (hasAltBody) {
                r = MakeOutbound(2, true);
            } else {
                haveStyleSave_ = haveTextSave_ = true;
                r = MakeOutbound(0, false);
            }
            break;
    }
    if (textFormat == 1) textSubtype = "plain";  // the enriched writer comes later: plain text meanwhile
    return r;
}

const char* CIMMIME::CharsetName() const {
    uint16_t cs = mhdr.CharSet ? mhdr.CharSet : uint16_t(charset ? charset : kCPUTF8);
    const char* n = CPToCharsetName(GetInternetCodePage(cs));
    return n ? n : "Unknown-8bit";
}

const char* CIMMIME::TextTransferEncoding() const {
    // The header says what the writer does: the HTML writers always encode; the plain writer
    // encodes when the mail text setting (kEncOptTextQP) asks for it, whatever the text format.
    if (pOutTrans && !dynamic_cast<const CDTTextPlain*>(pOutTrans)) return "quoted-printable";
    if (pOutTrans && (bTextQP || textFormat == 1)) return "quoted-printable";
    if (!pOutTrans && (textFormat == 1 || textFormat == 2 || (textFormat == 0 && bTextQP))) return "quoted-printable";
    const char* n = CharsetName();
    if (strcasecmp(n, "us-ascii") == 0 || (strncasecmp(n, "iso-2022-", 9) == 0)) return "7bit";
    return "8bit";
}

bool CIMMIME::ObjectType(const tObjectInfo* obj, void* user, char* type, uint32_t typeSize) {
    return obj && user && static_cast<const CIMMIME*>(user)->SignaturePictureType(obj->name, type, typeSize);
}

int32_t CIMMIME::ObjectURL(const tObjectInfo* obj, void* user, char* url, uint32_t urlSize, char* extra,
                           uint32_t) {
    if (!obj || !user || !url || !urlSize) return kMIMEErrObjectURL;
    if (extra) *extra = 0;
    CIMMIME* self = static_cast<CIMMIME*>(user);
    const char* name = obj->name;
    // A picture of the global signature goes out as a related part of its own. It is found by
    // name before the message's files: its index counts the signature's objects, not the files.
    if (urlSize > 4 && self->SignaturePictureID(name, url + 4, urlSize - 4)) {
        memcpy(url, "cid:", 4);
        return 0;
    }
    MLItem* rec = nullptr;
    for (CAttList* l : {&self->messages_, &self->embedded_, &self->regular_}) {
        rec = l->Find(name, obj->objectIndex, obj->objectIndex >= 0);
        if (rec) break;
    }
    if (rec && urlSize > 4) {
        const uint8_t* f = MLItem::GetFieldPtr(rec, 8010);
        char nm[256] = {0};
        if (f) snprintf(nm, sizeof nm, "%.*s", int(f[0]), reinterpret_cast<const char*>(f + 1));
        const_cast<tObjectInfo*>(obj)->objectIndex = rec->Index;
        memcpy(url, "cid:", 4);
        MakeContentID(nm, self->domain, url + 4, urlSize - 4);
        return 0;
    }
    snprintf(url, urlSize, "%s", name ? name : "");
    return 0;
}
