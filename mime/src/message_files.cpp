// The files of a message for the encoders of the mail read protocols: their records before the
// body, their forks after it.
#include "mime/message_files.h"

#include <algorithm>
#include <cstring>

#include "data/item_kinds.h"
#include "inetcli/inet_object.h"
#include "mime/bodypart.h"
#include "mime/immime.h"
#include "mime/mime_intake.h"
#include "zp/zp_endian.h"
#include "data/item_fields.h"

namespace {

constexpr size_t kPiece = 16384;
constexpr uint32_t kStoredHTMLTag = 0x4D474953;  // 'MGIS': an HTML body the gateway kept as a file

// The counted-string field `id` of an item, or empty.
std::string ItemText(const MLItem* item, uint16_t id) {
    const uint8_t* p = item ? MLItem::GetFieldPtr(item, id) : nullptr;
    return p ? std::string(reinterpret_cast<const char*>(p + 1), p[0]) : std::string();
}

// A counted string inside the file information block (at most `room` bytes after the count).
std::string InfoText(const uint8_t* info, size_t at, size_t room) {
    if (!info) return std::string();
    size_t n = std::min<size_t>(info[at], room);
    return std::string(reinterpret_cast<const char*>(info + at + 1), n);
}

}  // namespace

namespace {

// A raw form field of the open message (its form fields, then its late ones), or empty.
std::string RawFormField(CInetClient* core, int16_t id) {
    const FieldList* lists[2] = {core->GetObjectFormFields(-1), core->GetObjectLateFields(-1)};
    for (const FieldList* fields : lists) {
        for (int32_t i = 0; fields && i < fields->count; i++) {
            const FieldValue* v = &fields->items[i];
            if (v->fieldID != id) continue;
            // Raw data (kind 122) has no text length: its bytes are the whole value.
            uint64_t len = 0;
            const uint8_t* t = GetFieldValueHandle(v, &len);
            if (!t) t = GetFieldValueData(v, &len);
            if (t && len) return std::string(reinterpret_cast<const char*>(t), size_t(len));
        }
    }
    return std::string();
}

}  // namespace

std::string StoredInternetText(CInetClient* core, const MLItem* row) {
    std::string block;
    const MLItem* items[2] = {core->GetObjectItem(-1), row};
    for (const MLItem* item : items) {
        uint16_t kind = 0;
        uint32_t n = 0;
        const uint8_t* v = item ? MLItem::FindField(item, kFieldInternetHeaders, &kind, &n) : nullptr;
        if (v && n) {
            block.assign(reinterpret_cast<const char*>(v), n);
            break;
        }
    }
    if (block.empty()) block = RawFormField(core, 8014);
    if (block.empty()) return block;
    // A message kept as it came: its body follows the header block after an empty line.
    std::string body = RawFormField(core, int16_t(kKeptBodyField));
    if (!body.empty()) {
        if (block.size() < 2 || block.compare(block.size() - 2, 2, "\r\n") != 0) block += "\r\n";
        block += "\r\n";
        block += body;
    }
    return block;
}

bool FindMessageSender(CInetClient* core, MLItem* sender) {
    CInetObject* o = core->GetInetObject(-1);
    for (int32_t k = 0; o && o->fListData && k < o->fListData->RowCount(); k++) {
        MLItem* rc = o->fListData->GetItem(k);
        if (rc && rc->ObjType == 34 && rc->Index != 0) {
            MLItem::CopyFrom(sender, rc);
            return true;
        }
    }
    FieldList* fields = core->GetObjectFormFields(-1);
    FieldValue* from = fields ? FindFieldValue(fields, 1002, -1) : nullptr;
    if (!from && fields) from = FindFieldValue(fields, 1002, 0);
    uint64_t len = 0;
    const uint8_t* t = from ? GetFieldValueData(from, &len) : nullptr;
    if (!t || !len) return false;
    uint8_t p[256];
    p[0] = uint8_t(len > 255 ? 255 : len);
    memcpy(p + 1, t, p[0]);
    MLItem::SetFieldData(sender, 8010, 0, p, size_t(p[0]) + 1);
    return true;
}

ZPErr CMessageFiles::OpenFile(CInetClient* core, int16_t message, int16_t index) {
    // The encoder reads an attachment from its object: a large one must not be handed over to the
    // streamed download while it opens (the object would then hold no data to read).
    HoldStreamDownloads(true);
    ZPErr r = core->OpenObject(message, index, false);
    if (r == 0) r = core->WaitForObject(-1);
    HoldStreamDownloads(false);
    if (r && core->GetCurrentObjID() != message) CloseFile(core, message);
    return r;
}

void CMessageFiles::CloseFile(CInetClient* core, int16_t message) {
    if (core->GetCurrentObjID() != message) (void)core->CloseObjectRequest(-1);
    if (core->GetCurrentObjID() != message) (void)core->SetOpenInetObj(message, nullptr);
}

ZPErr CMessageFiles::Announce(CInetClient* core, CInetMsg* encoder) {
    fFiles.clear();
    fMessage = core->GetCurrentObjID();
    const tItemInfo* info = core->GetItemInfo(-1);
    if (!info || fMessage <= 0) return 0;
    const int32_t count = std::min<int32_t>(info->attachments, INT16_MAX);
    for (int32_t a = 0; a < count; a++) {
        if (ZPErr r = OpenFile(core, fMessage, int16_t(a))) return r;
        const MLItem* item = core->GetObjectItem(-1);
        ZPErr r = 0;
        if (item && IsFileType(item->ObjType) && uint32_t(MLItem::GetFieldLong(item, 8028)) != kStoredHTMLTag) {
            File f;
            f.index = int16_t(a);
            f.embedded = CIMMIME::IsEmbeddedRecord(item);
            const uint8_t* fi = core->GetFileInfo(-1);
            if (fi) {
                f.dataLength = ZPLoad64(fi + kFileInfoDataFork);
                f.resLength = ZPLoad64(fi + kFileInfoResourceFork);
            }
            // The item's name, else the long name of the file information, else its short one.
            f.name = ItemText(item, 8010);
            if (f.name.empty()) f.name = InfoText(fi, 208, 62);
            if (f.name.empty()) f.name = InfoText(fi, 96, 22);
            r = encoder->AcceptInetCliAttachment(item);
            if (r == 0) fFiles.push_back(std::move(f));
        }
        CloseFile(core, fMessage);
        if (r) return r;
    }
    return 0;
}

ZPErr CMessageFiles::Write(CInetClient* core, CInetMsg* encoder) {
    if (fFiles.empty()) return 0;
    if (core->GetCurrentObjID() != fMessage) return kInetErrNoCurrent;
    // The encoder gives the embedded pictures their places first (they come first in its lists).
    std::vector<const File*> order;
    for (const File& f : fFiles)
        if (f.embedded) order.push_back(&f);
    for (const File& f : fFiles)
        if (!f.embedded) order.push_back(&f);
    std::vector<uint8_t> piece(kPiece);
    for (const File* f : order) {
        if (ZPErr r = OpenFile(core, fMessage, f->index)) return r;
        tAttachmentInfo info;
        info.dataLength = f->dataLength;
        info.resLength = f->resLength;
        uint8_t desc[kAttachmentDescriptorSize];
        WriteAttachmentDescriptor(info, desc);
        ZPErr r = encoder->Attachment(f->name.c_str(), desc);
        // One fork, piece by piece; `sent` counts its bytes. rc 3 is the fork's end.
        auto pump = [&](uint16_t kind, uint64_t* sent) -> int32_t {
            uint64_t n = piece.size();
            int32_t rc = core->ReadObjectDataFresh(kind, piece.data(), &n, 1);
            while (rc == 0) {
                if (n) {
                    int32_t e = kind == kDataDataFork ? encoder->DataFork(piece.data(), n)
                                                      : encoder->ResFork(piece.data(), n);
                    if (e) return -e;
                    *sent += n;
                }
                n = piece.size();
                rc = core->ReadObjectData(kind, piece.data(), &n, 1);
            }
            return rc;
        };
        uint64_t resSent = 0, dataSent = 0;
        if (r == 0 && f->resLength) {
            int32_t rc = pump(kDataResFork, &resSent);
            if (rc < 0) r = -rc;
        }
        if (r == 0) {
            int32_t rc = pump(kDataDataFork, &dataSent);
            if (rc < 0) r = -rc;
            else if (dataSent < f->dataLength) r = kInetErrNoObject;
        }
        if (r == 0) r = encoder->DataFork(nullptr, 0);
        CloseFile(core, fMessage);
        if (r) return r;
    }
    return 0;
}

BodyFeedResult FeedMessageBody(CInetClient* core, CInetMsg* encoder, size_t piece, bool optionalReadFatal) {
    static const uint16_t kKinds[4] = {kDataStyle, kDataDocEdit, kDataBody, kDataAltBody};
    BodyFeedResult out;
    std::vector<uint8_t> buf(piece);
    for (uint16_t kind : kKinds) {
        const bool essential = kind == kDataBody;
        bool any = false;
        uint64_t n = buf.size();
        int32_t rc = core->ReadObjectDataFresh(kind, buf.data(), &n, 1);
        bool refused = false;
        while (rc == 0 && !refused) {
            if (n) {
                // The encoder would end the text at the first HTML piece itself; ending it here
                // keeps a failure to do so essential, apart from a refused HTML body.
                if (kind == kDataAltBody && !any)
                    if (int32_t e = encoder->EndBodyText()) return {BodyFeed::kEncoderFailed, e, out.html};
                any = true;
                if (kind == kDataAltBody) out.html = true;
                if (int32_t e = encoder->AcceptInetCliData(int16_t(kind), buf.data(), n)) {
                    if (essential) return {BodyFeed::kEncoderFailed, e, out.html};
                    refused = true;
                    break;
                }
            }
            n = buf.size();
            rc = core->ReadObjectData(kind, buf.data(), &n, 1);
        }
        if (refused || rc == 3) continue;
        if (essential) return {BodyFeed::kBodyReadFailed, 0, out.html};
        if (optionalReadFatal && any) return {BodyFeed::kOptionalReadFailed, 0, out.html};
    }
    if (!out.html)
        if (int32_t e = encoder->AcceptInetCliData(kDataBody, nullptr, 0))
            return {BodyFeed::kEncoderFailed, e, false};
    return out;
}
