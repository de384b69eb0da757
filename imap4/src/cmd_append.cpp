// APPEND: a new message in the target mailbox, filled from the client's literal by the intake
// decoder through the in-process message link, that is through the user's own session.
#include <strings.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <new>

#include "imap_commands.h"
#include "mailbox_store.h"
#include "message_link.h"
#include "mime/immimein.h"
#include "mime/inet_date.h"
#include "selected_state.h"

namespace {

class CIMAP4AppendHandler : public CIMAP4RequestHandler {
  public:
    int Start(CIMAPTokenizer* tokens) override;

  private:
    int Done(ZPErr r) { return r ? r : kIMAP4Complete; }
    int Bad() {
        ZPErr r = fSession->SendLine("%s BAD APPEND bad/missing parameters", fSession->Tag());
        fSession->NoteBadCommand();
        return Done(r);
    }
    // Removes the half-made message from the target folder.
    void DeleteMessage(CInetClient* core, int16_t target, int16_t message, const MLItem& made, uint32_t uid);
};

// The row of an open container with that item id (one row has it), or null.
MLItem* FindRow(CInetClient* core, int16_t container, uint32_t uid) {
    CInetObject* o = core->GetInetObject(container);
    CRecordDataStore* rows = o ? o->ListingStore() : nullptr;
    // The new message's row is the last one (AddRow puts it there): the scan starts at the end.
    for (int32_t i = rows ? rows->RowCount() - 1 : -1; i >= 0; i--) {
        MLItem* item = rows->GetItem(i);
        if (item && MLItem::GetItemID(item) == uid) return item;
    }
    return nullptr;
}

// The core server keeps this connection's rows of the target in step with the new message without
// telling it: the listing here gets the same row at its end, so that the message is numbered and
// fetched like the others.
void AddRow(CInetClient* core, int16_t target, const MLItem& made, uint32_t uid) {
    CInetObject* o = core->GetInetObject(target);
    CRecordDataStore* rows = o ? o->ListingStore() : nullptr;
    if (!rows || FindRow(core, target, uid)) return;
    MLItem row = made;
    int32_t at = rows->RowCount();
    row.Index = at;
    row.ObjType = 4;
    row.typeBlock[0] = 4;
    // The message and thread ids of a new message: its own, so that it answers nothing.
    uint8_t id[8] = {0, 0, 0, 0, uint8_t(uid >> 24), uint8_t(uid >> 16), uint8_t(uid >> 8), uint8_t(uid)};
    uint16_t kind = 0;
    uint32_t n = 0;
    if (!MLItem::FindField(&row, 39, &kind, &n)) MLItem::SetFieldData(&row, 39, 122, id, sizeof id);
    if (!MLItem::FindField(&row, 38, &kind, &n)) MLItem::SetFieldData(&row, 38, 122, id, sizeof id);
    if (!MLItem::FindField(&row, 40, &kind, &n)) MLItem::SetFieldLong(&row, 40, int32_t(uid));
    o->StoreListItem(&row, false, rows, at);
}

void CIMAP4AppendHandler::DeleteMessage(CInetClient* core, int16_t target, int16_t message, const MLItem& made,
                                        uint32_t uid) {
    // The message is closed first, so that the target becomes current without being pushed.
    if (core->GetCurrentObjID() == message) core->CloseObject(0);
    if (core->SetOpenInetObj(target, nullptr) != 0) return;
    // The core server numbers the new message after the rows this connection was told.
    AddRow(core, target, made, uid);
    if (MLItem* row = FindRow(core, target, uid)) {
        ZPErr r = core->DeleteObject(int16_t(row->Index));
        IMAP4Log(2, "AppendHandler: removed the unfinished message %u: %d", uid, int(r));
    }
}

int CIMAP4AppendHandler::Start(CIMAPTokenizer* tokens) {
    fSession->LastAppend().Clear();
    IMAP4Selection& sel = fSession->Selection();
    CInetClient* core = fSession->Host()->Core();
    std::string name;
    if (tokens->AtEnd()) return Bad();
    if (!GetArg(tokens, &name, kIMAPNameMax)) return kIMAP4Complete;
    if (name.empty()) return Bad();
    // The optional flag list and date-time, then the literal's announcement.
    std::string rest(tokens->Rest());
    std::string flags;
    size_t at = 0;
    auto blanks = [&] {
        while (at < rest.size() && rest[at] == ' ') at++;
    };
    blanks();
    if (at < rest.size() && rest[at] == '(') {
        size_t close = rest.find(')', at);
        if (close == std::string::npos) return Bad();
        flags = rest.substr(at + 1, close - at - 1);
        at = close + 1;
        blanks();
    }
    // The date-time becomes the message's arrival date (RFC 3501 6.3.11).
    uint32_t arrival = 0;
    if (at < rest.size() && rest[at] == '"') {
        size_t close = rest.find('"', at + 1);
        if (close == std::string::npos) return Bad();
        ZPSeconds when = 0;
        std::string text = rest.substr(at + 1, close - at - 1);
        if (!ParseInetDate(text.c_str(), ZPTZId(0x0ACE0000), &when) || when <= 0 || when > 0xFFFFFFFFll) return Bad();
        arrival = uint32_t(when);
        at = close + 1;
        blanks();
    }
    uint64_t size = 0;
    // A size of 0, a negative or absurd one, or anything but the literal at the line's end.
    if (at >= rest.size() || !IMAPParseLiteralSize(std::string_view(rest).substr(at), &size) || size == 0 ||
        size > CIMMIMEIn::kMaxMessage)
        return Bad();
    bool wantFlagged = false, wantSeen = false;
    for (size_t p = 0; p < flags.size();) {
        size_t e = flags.find(' ', p);
        std::string f = flags.substr(p, e == std::string::npos ? std::string::npos : e - p);
        if (strcasecmp(f.c_str(), "\\Flagged") == 0) wantFlagged = true;
        if (strcasecmp(f.c_str(), "\\Seen") == 0) wantSeen = true;
        p = e == std::string::npos ? flags.size() : e + 1;
    }
    if (!core) return Done(fSession->SendLine("%s NO APPEND could not open mailbox, reason %d", fSession->Tag(), 1010));

    IMAP4StackGuard guard(core);
    std::string shown = LogEscapeText(name, 200);
    bool selected = sel.Selected() && strcasecmp(name.c_str(), sel.name.c_str()) == 0;
    int16_t target = -1;
    ZPErr r = 0;
    if (selected) {
        r = core->SetOpenInetObj(sel.objID, nullptr);
        target = sel.objID;
    } else {
        CPathParser parser;
        int levels = parser.IPathParser(name.c_str());
        r = kIMAP4NoSuchFolder;
        if (levels > 0) {
            size_t n = 0;
            const uint8_t* path = parser.IntPath(0, levels - 1, &n);
            r = core->OpenPathSpecial(1, reinterpret_cast<const char*>(path), nullptr, nullptr);
            if (r == 0 && (r = core->WaitForObject(-1))) core->CloseObject(0);
        }
        if (r == 0) target = core->GetCurrentObjID();
    }
    if (r) {
        // The client may create the mailbox and try again (RFC 3501 6.3.11).
        return Done(fSession->SendLine("%s NO [TRYCREATE] APPEND could not open '%s', reason %d", fSession->Tag(),
                                       shown.c_str(), int(r)));
    }
    // The core server makes the new message in the folder that has the focus.
    r = core->FocusObject();
    if (r == 0) r = core->CreateObject(4, nullptr, 0, 0, 0, 0, nullptr, 0);
    if (r == 0) r = core->WaitForObject(-1);
    if (r) {
        IMAP4Log(1, "AppendHandler: could not create message: %d", int(r));
        return Done(fSession->SendLine("%s NO APPEND could not create message, reason %d", fSession->Tag(), int(r)));
    }
    int16_t message = core->GetCurrentObjID();
    uint32_t uid = IMAP4ObjectId(core, message);
    MLItem made;
    if (const MLItem* own = core->GetObjectItem(message)) made = *own;
    IMAP4Log(5, "AppendHandler: Msg=%d, UID=%u", int(message), uid);

    // The decoder and its connection live for this command only.
    std::unique_ptr<CIMMIMEIn> decoder(new (std::nothrow) CIMMIMEIn);
    std::unique_ptr<CMyIMAP4ConnObject> conn(decoder ? new (std::nothrow) CMyIMAP4ConnObject(core, decoder.get())
                                                     : nullptr);
    if (!conn || !conn->Bound()) {
        DeleteMessage(core, target, message, made, uid);
        return Done(fSession->SendLine("%s NO APPEND out of memory", fSession->Tag()));
    }
    r = decoder->IntakeOpen(fSession->UserName(), conn.get(), message);
    if (r) {
        DeleteMessage(core, target, message, made, uid);
        return Done(fSession->SendLine("%s NO APPEND could not initialize message, reason %d", fSession->Tag(), int(r)));
    }
    decoder->textBodyMode = decoder->intakeFlag1 = decoder->intakeFlag2 = 1;
    decoder->SetArrivalDate(arrival);

    std::string literal, after;
    r = fSession->SendLine("+ Ready for argument");
    if (r == 0) r = fSession->ReadLiteral(size, &literal, true);
    if (r == 0) r = fSession->ReadContinuation(&after);
    if (r) {
        DeleteMessage(core, target, message, made, uid);
        fSession->SendLine("%s NO link failure, reason %d", fSession->Tag(), int(r));
        fSession->RequestClose(true);
        return kIMAP4Complete;
    }
    // The literal line by line: CR LF ends a line (a bare LF too).
    int32_t fed = 0;
    for (size_t p = 0; p < literal.size() && fed == 0;) {
        size_t e = literal.find('\n', p);
        size_t end = e == std::string::npos ? literal.size() : e;
        size_t len = end - p;
        if (len && literal[end - 1] == '\r' && e != std::string::npos) len--;
        fed = decoder->AcceptLine(literal.data() + p, len);
        p = e == std::string::npos ? literal.size() : e + 1;
    }
    if (fed == 0) fed = decoder->AcceptLine(nullptr);
    std::string messageID = decoder->MessageID();
    std::string subject = decoder->Subject();
    conn->Detach();
    conn.reset();
    decoder.reset();
    if (core->GetCurrentObjID() == message) core->CloseObject(-1);
    if (fed == 0 && arrival) {
        // The row this session keeps is dated as the store now dates it: by the APPEND's date.
        for (int i = 0; i < 4; i++) made.typeBlock[2 + i] = uint8_t(arrival >> (24 - 8 * i));
    }
    if (fed == 0) AddRow(core, target, made, uid);
    if (fed) {
        // Nothing is left half-written: the message goes again.
        DeleteMessage(core, target, message, made, uid);
        return Done(fSession->SendLine("%s NO APPEND could not store message, reason %d", fSession->Tag(), int(fed)));
    }
    // The entry's name is what listings and FETCH show as the subject.
    if (!subject.empty() && core->SetOpenInetObj(target, nullptr) == 0)
        if (MLItem* row = FindRow(core, target, uid)) core->SetItemName(subject.c_str(), int16_t(row->Index));
    if (wantFlagged && core->SetOpenInetObj(target, nullptr) == 0) {
        if (MLItem* row = FindRow(core, target, uid)) {
            // The core server takes the flagged bit of the row's status; this listing keeps it too.
            MLItem::SetStatus(row, uint16_t(MLItem::GetStatus(row) | 0x40));
            uint8_t info[70] = {};
            memcpy(info, row->typeBlock, 16);
            core->SetListInfo(target, int16_t(row->Index), info);
        }
    }
    // A message the client did not mark \Seen arrives unread, one it did arrives read.
    if (core->SetOpenInetObj(target, nullptr) == 0)
        if (MLItem* row = FindRow(core, target, uid)) core->Unread(target, int16_t(row->Index), wantSeen ? 0 : 1);
    if (selected) {
        if (MLItem* row = FindRow(core, target, uid))
            if (!sel.replies.AddItemIDs(row, uid)) return kIMAP4ErrMemory;
        sel.numbered.push_back(uid);
        sel.messageCount = uint32_t(sel.numbered.size());
        if ((r = fSession->SendLine("* %u EXISTS", sel.messageCount))) return r;
    }
    IMAP4AppendCache& cache = fSession->LastAppend();
    cache.uid = uid;
    cache.mailbox = name.substr(0, 255);
    if (!messageID.empty()) cache.messageID = ("<" + messageID + ">").substr(0, 255);
    return Done(fSession->SendLine("%s OK [APPENDUID 1 %u] APPEND completed", fSession->Tag(), uid));
}

}  // namespace

std::unique_ptr<CIMAP4RequestHandler> NewIMAP4AppendHandler() { return std::make_unique<CIMAP4AppendHandler>(); }
