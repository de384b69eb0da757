// The S/MIME road of the MIME encoder: a message on the S/MIME form (145) whose form data asks
// for signing and/or encryption is written as multipart/signed or application/pkcs7-mime around
// the entity the encoder would otherwise have written.
#include <cstring>
#include <string>

#include "mime/dbmcstm.h"
#include "mime/immime.h"
#include "mime/name_trans.h"
#include "mime/smime.h"
#include "zp/zp_log.h"
#include "mime/encoder_options.h"

void CIMMIME::FreeSMIME() {
    if (CDBMCStm* s = dynamic_cast<CDBMCStm*>(out)) {
        if (pSMIME) {
            s->SetFeedMode(CDBMCStm::kSendOnly);
            s->AttachSMIME(nullptr, nullptr, nullptr);
            s->ClearSMIMECopy();
        }
    }
    if (pSMIME) {
        FreeSMIMEContext(pSMIME);
        delete pSMIME;
        pSMIME = nullptr;
    }
    signedBoundary[0] = 0;
}

void CIMMIME::ReadSMIMEFields() {
    const uint8_t* p = formData_.data();
    uint64_t left = formData_.size();
    tFormField f;
    while (GetNextFormData(&p, &left, bigEndianFields != 0, &f)) {
        if (f.id == 8059 && (f.kind == 6 || f.kind == 7 || f.kind == 14))
            SetOption(kEncOptSMIMEMode, f.number);
        if (f.id == 8060 && f.text) {
            uint32_t n = f.textLength > 80 ? 80 : f.textLength;
            memcpy(smimeSender_, f.text, n);
            smimeSender_[n] = 0;
        }
    }
}

void CIMMIME::CollectSMIMERecipient(const tResolvedName* name) {
    if (!name || name->nameType < 1 || name->nameType > 3) return;
    char addr[256] = {0};
    if (NormalizeAddress(name->fullAddress, addr, sizeof addr, nullptr, 0) != 1 || !addr[0]) return;
    for (const std::string& r : smimeRecipients_)
        if (strcasecmp(r.c_str(), addr) == 0) return;
    smimeRecipients_.push_back(addr);
}

namespace {
constexpr uint16_t kSMIMEWantedFlags = 0x08 | 0x20;
}  // namespace

int32_t CIMMIME::StartSMIME() {
    if (mhdr.FormID != 145 || !bMIME || bNested) return 0;
    // Only a message being sent asks for protection: its flags carry both the draft (0x08) and
    // the sent (0x20) bit. A stored copy (a message received with its headers, one in a sent
    // folder, a draft) keeps its settings in the form data but is written as it is.
    if ((mhdr.ObjFlags & kSMIMEWantedFlags) != kSMIMEWantedFlags) {
        LogIMRFCe(5, "CIMMIME::StartSMIME: flags %04x ask for no S/MIME", unsigned(mhdr.ObjFlags));
        return 0;
    }
    ReadSMIMEFields();
    if (smimeMode < 0) return 0;
    if (!(outParts & kOutHeaders)) return 0;  // a piece of the message: written as it is
    // Only a message on its way out over a connection stream is wrapped; a copy written into a
    // buffer (an IMAP4 FETCH of the sent message) shows the message as stored.
    CDBMCStm* stream = dynamic_cast<CDBMCStm*>(out);
    if (!stream) {
        LogIMRFCe(5, "CIMMIME::StartSMIME: not a connection stream; the message is written as stored");
        return 0;
    }
    char sender[256] = {0};
    if (smimeSender_[0])
        snprintf(sender, sizeof sender, "%s", smimeSender_);
    else if (NormalizeAddress(fromName.fullAddress, sender, sizeof sender, nullptr, 0) != 1)
        sender[0] = 0;
    if (!sender[0]) {
        // Never sent unprotected when protection was asked for.
        LogIMRFCe(1, "CIMMIME::StartSMIME: S/MIME message cannot be built (no sender address)");
        errorCode = kMIMEErrBadCall;
        return lastResult = kMIMEErrBadCall;
    }
    FreeSMIME();
    int32_t err = 0;
    pSMIME = SMIMESetup(SMIMELogCallback, smimeMode, sender, smimePassPhrase, true, &err);
    if (!pSMIME) {
        errorCode = err ? err : kMIMEErrBadCall;
        return lastResult = errorCode;
    }
    if (smimeMode != kSMIMESign)
        for (const std::string& r : smimeRecipients_) (void)AddRecipient(pSMIME, r.c_str());
    if (int32_t r = SMIMEAttachStream(pSMIME, stream)) {
        FreeSMIME();
        errorCode = r;
        return lastResult = r;
    }
    int32_t r = 0;
    if (smimeMode == kSMIMESign) {
        InnerBoundary(signedBoundary);
        if ((r = WriteLine("Content-Type: multipart/signed; protocol=\"application/pkcs7-signature\";")) ||
            (r = WriteLine(" micalg=%s; boundary=\"%s\"", SMIMEMicAlg(), signedBoundary)) || (r = HeaderEnd()) ||
            (r = WriteLine("This is a cryptographically signed message in MIME format.")) || (r = WriteLine("%s", "")) ||
            (r = WriteLine("--%s", signedBoundary)))
            return lastResult = r;
        stream->SetFeedMode(CDBMCStm::kSendAndFeed);
    } else {
        if (smimeMode == kSMIMESignEncrypt) InnerBoundary(signedBoundary);
        if ((r = WriteLine("Content-Type: application/pkcs7-mime; smime-type=enveloped-data; name=\"smime.p7m\"")) ||
            (r = WriteLine("Content-Transfer-Encoding: base64")) ||
            (r = WriteLine("Content-Disposition: attachment; filename=\"smime.p7m\"")) || (r = HeaderEnd()))
            return lastResult = r;
        stream->SetFeedMode(smimeMode == kSMIMEEncrypt ? CDBMCStm::kFeedOnly : CDBMCStm::kFeedAndKeep);
    }
    return 0;
}

int32_t CIMMIME::FinishSMIME() {
    if (!pSMIME) return 0;
    CDBMCStm* stream = dynamic_cast<CDBMCStm*>(out);
    if (!stream) return 0;
    stream->SetFeedMode(CDBMCStm::kSendOnly);
    int32_t r = 0;
    if (lastResult == 0) {
        if (pSMIME->mode == kSMIMESign) {
            if (!(r = WriteLine("%s", ""))) r = WriteLine("--%s", signedBoundary);
        }
        if (!r) r = DoSMIMEStuff(pSMIME, stream, outParts, signedBoundary);
        if (!r && pSMIME->mode == kSMIMESign) {
            if (!(r = WriteLine("%s", ""))) r = WriteLine("--%s--", signedBoundary);
        }
        if (r) {
            LogIMRFCe(1, "CIMMIME::EndOfMessage: S/MIME could not be finished: %d", int(r));
            errorCode = r;
            lastResult = r;
        }
    }
    FreeSMIME();
    return r;
}
