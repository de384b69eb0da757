// One stored message written as Internet mail: the item and its sender, the recipients with the
// address-book lists expanded, the form fields, the files' records, the body and the files' forks.
#include "mime/message_render.h"

#include <algorithm>
#include <climits>
#include <vector>

#include "mgp/mgp_conn.h"
#include "mime/message_files.h"
#include "zp/zp_codepage.h"

ZPErr AddRecipientList(CInetClient* core, CInetMsg* encoder, InetLogProc log) {
    if (!encoder) return 0;
    constexpr size_t kMaxListDepth = 5;
    struct Level {
        int32_t nextRow;
        int16_t parent;
        bool last;
    };
    std::vector<Level> stack;
    const int16_t message = core->GetCurrentObjID();
    CMessageListData* rows = core->GetObjectAttachmentList(-1);
    int32_t row = 0;
    uint8_t topKind = 0;
    bool lastPassed = false;
    ZPErr status = 0;
    auto pass = [&](const MLItem* e, bool last) {
        MLItem entry;
        MLItem::CopyFrom(&entry, e);
        entry.ObjType = topKind;
        if (last && !(e->ObjType == 34 && e->Index == 0)) lastPassed = true;
        return ZPErr(encoder->AcceptInetCliRecipient(&entry, last ? 1 : 0));
    };
    // Back to the list (or message) below the one just walked.
    auto pop = [&]() {
        while (!stack.empty()) {
            Level up = stack.back();
            stack.pop_back();
            core->CloseObject(0);
            ZPErr r = core->SetOpenInetObj(up.parent, nullptr);
            if (r == 0) {
                rows = core->GetObjectAttachmentList(-1);
                row = up.nextRow;
                return true;
            }
            if (IsConnFatalError(r)) {
                status = r;
                return false;
            }
        }
        rows = nullptr;
        return false;
    };
    while (rows && status == 0) {
        if (row >= rows->RowCount()) {
            if (stack.empty() || !pop()) break;
            continue;
        }
        const bool rowIsLast = row == rows->RowCount() - 1;
        const MLItem* e = rows->GetItem(row++);
        if (!e) continue;
        bool last;
        if (stack.empty()) {
            topKind = e->ObjType;
            last = rowIsLast;
        } else {
            // A list's own sender and owner entries are no members.
            if (e->ObjType == 8 || e->ObjType == 34) continue;
            last = rowIsLast && stack.back().last;
        }
        const uint8_t userClass = uint8_t(e->userClass & 0xFF);
        if (userClass != 12 && userClass != 13) {
            status = pass(e, last);
            continue;
        }
        const int32_t serverIndex = core->GetRecipientServerIndex(e->ObjType, e->Index);
        if (serverIndex < 0 || serverIndex > INT16_MAX) continue;
        const int16_t parent = core->GetCurrentObjID();
        ZPErr r = core->OpenResume(parent, int16_t(serverIndex), 0);
        if (r == 0) r = core->WaitForObject(-1);
        if (r) {
            if (IsConnFatalError(r)) {
                status = r;
                break;
            }
            if (log) log(3, "AddRecipientList: list entry %d not opened: %d", int(serverIndex), int(r));
            if (core->GetCurrentObjID() != parent) core->SetOpenInetObj(parent, nullptr);
            status = pass(e, last);
            continue;
        }
        CMessageListData* members = core->GetObjectAttachmentList(-1);
        if (stack.size() >= kMaxListDepth || !members) {
            if (members && log) log(2, "AddRecipientList: AB Entry nested too deeply.");
            core->CloseObject(0);
            if (core->GetCurrentObjID() != parent) core->SetOpenInetObj(parent, nullptr);
            status = pass(e, last);
            continue;
        }
        stack.push_back(Level{row, parent, last});
        rows = members;
        row = 0;
    }
    while (!stack.empty()) {
        stack.pop_back();
        core->CloseObject(0);
    }
    if (core->GetCurrentObjID() != message) core->SetOpenInetObj(message, nullptr);
    if (status == 0 && !lastPassed) status = encoder->AcceptInetCliRecipient(nullptr, 1);
    return status;
}

ZPErr RenderOpenMessage(CInetClient* core, CIMRFCe* encoder, CDocBuf* output, const MessageRenderOptions& options,
                        std::string* storedHeaders) {
    auto step = [&](RenderStep s) {
        if (options.onStep) options.onStep(s);
    };
    if (storedHeaders) storedHeaders->clear();
    step(RenderStep::kMessage);
    // A message that carries its stored Internet headers is written from them: the fields they
    // hold are not generated again (its own Message-ID among them). Any other message gets the
    // header the encoder builds.
    std::string stored = StoredInternetText(core, options.row);
    if (options.log) options.log(5, "Stored header block: %zu bytes", stored.size());
    if (!stored.empty()) encoder->SetStoredMessageMode(stored);
    const uint16_t charset = core->GetServerCharset();
    if (encoder->IInetMsg(output, int16_t(charset ? charset : kCPUTF8)) != 0) return 1002;
    for (const auto& [number, value] : options.encoderOptions) encoder->SetOption(number, value);
    if (options.writeUID) encoder->SetWriteUID(true);
    MLItem sender;
    const bool haveSender = FindMessageSender(core, &sender);
    // The encoder dates the message by what the store keeps of it (its date field, else its row's
    // date), so the same message gives the same text (and so the same size) every time it is read.
    const MLItem* item = core->GetObjectItem(-1);
    if (!item) item = options.row;
    if (!item) return kInetErrNoObject;
    // The encoder plans its text parts from the announced body size: the body that arrived with
    // the open is its size.
    int32_t sizes[3] = {0, int32_t(std::min<uint64_t>(core->GetBodyLength(-1), INT32_MAX)), 0};
    ZPErr r = encoder->AcceptInetCliMessage(item, core->GetObjectHeader(-1), sizes, haveSender ? &sender : nullptr, 1);
    if (r) return r;
    step(RenderStep::kRecipients);
    if (options.log) options.log(5, "Processing Recipient List");
    if ((r = AddRecipientList(core, encoder, options.log))) return r;
    // The form fields carry the stored Internet headers among others.
    if (FieldList* fields = core->GetObjectFormFields(-1)) {
        r = encoder->AcceptInetCliFields(fields);
        if (r && options.fieldsFatal) return r;
    }
    // The files' records go to the encoder before the body (it plans the message's parts from
    // them), their forks after it.
    CMessageFiles files;
    if ((r = files.Announce(core, encoder))) return r;
    step(RenderStep::kBody);
    BodyFeedResult fed = FeedMessageBody(core, encoder, options.bodyPiece, options.optionalReadFatal);
    if (fed.status == BodyFeed::kEncoderFailed) return fed.code;
    if (fed.status != BodyFeed::kDone) return options.bodyReadError;
    if (fed.html && (r = encoder->AcceptInetCliData(70, nullptr, 0))) return r;
    step(RenderStep::kFiles);
    if ((r = files.Write(core, encoder))) return r;
    if ((r = encoder->EndInetCliData())) return r;
    if (storedHeaders) *storedHeaders = std::move(stored);
    return 0;
}
