// Opening folders by their IMAP names and reading the rows of a container.
#include "mailbox_store.h"

#include "data/item_kinds.h"
#include "data/ml_item.h"
#include "data/record_store.h"
#include "zp/zp_endian.h"
#include "zp/zp_log.h"
#include "data/item_fields.h"

namespace {
constexpr uint16_t kLinkSourceField = 8200;
}

bool IMAP4IsNotFound(ZPErr code) { return code == kIMAP4NoSuchFolder || code == kInetErrNoObject; }

std::string IMAP4RowName(const MLItem* item) {
    if (item->name[0]) return std::string(reinterpret_cast<const char*>(item->name + 1), item->name[0]);
    uint16_t kind = 0;
    uint32_t n = 0;
    const uint8_t* v = MLItem::FindField(item, kFieldName, &kind, &n);
    if (!v || n == 0) return std::string();
    if (v[0] == n - 1) return std::string(reinterpret_cast<const char*>(v + 1), n - 1);
    return std::string(reinterpret_cast<const char*>(v), n);
}

ZPErr IMAP4OpenPath(CInetClient* s, CPathParser* p, int first, int last) {
    size_t size = 0;
    static const uint8_t kRoot[1] = {0};
    const uint8_t* path = last < first ? kRoot : p->IntPath(first, last, &size);
    // Closes are queued and go out with the connection's next poll; one that has not gone yet
    // would make the server answer this open with the closed object's id.
    if (CICMGConnObject* conn = s->Connection()) conn->Poll(0);
    ZPErr r = s->ObjOpenPath(path, nullptr, nullptr);
    if (r == 0) {
        r = s->WaitForObject(-1);
        if (r) s->CloseObject(0);
    }
    return r;
}

std::vector<FolderRow> IMAP4Rows(CInetClient* s, int16_t objID) {
    std::vector<FolderRow> out;
    CInetObject* o = s->GetInetObject(objID);
    CRecordDataStore* rows = o ? o->ListingStore() : nullptr;
    MLItem scratch;
    for (int32_t i = 0; rows && i < rows->RowCount(); i++) {
        const MLItem* item = rows->PeekItem(i, &scratch);
        if (!item) continue;
        FolderRow r;
        r.name = IMAP4RowName(item);
        r.index = MLItem::GetMGPIndex(item);
        r.type = item->ObjType ? item->ObjType : item->typeBlock[0];
        r.status = MLItem::GetStatus(item);
        r.id = MLItem::GetItemID(item);
        if (r.id == 0) r.id = MLItem::GetMessageID(item);
        r.target = r.id;
        uint16_t kind = 0;
        uint32_t n = 0;
        if (const uint8_t* v = MLItem::FindField(item, kLinkSourceField, &kind, &n); v && n == 4) {
            r.target = ZPGetBE32(v);
            r.status |= kRowLink;
        }
        r.container = IsContainerType(r.type);
        out.push_back(std::move(r));
    }
    return out;
}

uint32_t IMAP4ObjectId(CInetClient* s, int16_t objID) {
    MLItem* item = s->GetObjectItem(objID);
    if (!item) return 0;
    uint32_t id = MLItem::GetItemID(item);
    return id ? id : MLItem::GetMessageID(item);
}

int IMAP4ParseMailbox(CPathParser* p, const std::string& name) {
    // A NUL would end the name early (a literal "a\0b" naming "a"), and control characters, raw or
    // shifted ("&AAA-"), make no mailbox name: both are refused as broken.
    if (name.find('\0') != std::string::npos) {
        p->Clear();
        return -1;
    }
    int n = p->IPathParser(name.c_str());
    return p->HasControl() ? -1 : n;
}

std::string IMAP4DisplayLevel(const std::string& internal) {
    std::string encoded = IMAPEncodeMailboxName(internal), out;
    for (size_t i = 0; i < encoded.size(); i++) {
        if (encoded[i] == '\\' && i + 1 < encoded.size()) i++;
        out += encoded[i];
    }
    return out;
}

ZPErr IMAP4OpenRow(CInetClient* s, int16_t parent, const FolderRow& row) {
    ZPErr r = s->OpenObject(parent, int16_t(row.index), false);
    if (r) return r;
    r = s->WaitForObject(-1);
    if (r) s->CloseObject(0);
    return r;
}

bool IMAP4HasEmptyLevel(const std::string& name) {
    std::string_view v(name);
    if (!v.empty() && v.front() == '/') v.remove_prefix(1);
    if (!v.empty() && v.back() == '/') v.remove_suffix(1);
    return v.empty() || v.find("//") != std::string_view::npos;
}

int32_t IMAP4OpenLevel(CInetClient* s) { return s->StackDepth() + (s->GetInetObject(-1) ? 1 : 0); }

void IMAP4Unwind(CInetClient* s, int32_t level) {
    while (IMAP4OpenLevel(s) > level)
        if (s->CloseObject(0) != 0) break;
    // The queued closes go out now rather than at the connection's next idle turn; the core
    // server also takes a close as the end of a value written in pieces before it.
    if (CICMGConnObject* conn = s->Connection()) conn->Poll(0);
}

bool IMAP4ReadMailboxArg(CIMAP4RequestHandler* handler, CIMAP4Protocol* session, CIMAPTokenizer* tokens,
                         IMAP4MailboxArg* arg) {
    if (!handler->GetArg(tokens, &arg->name, kIMAPNameMax)) return false;
    arg->core = session->Host()->Core();
    arg->guard.emplace(arg->core);
    arg->levels = IMAP4ParseMailbox(&arg->path, arg->name);
    arg->first = arg->path.Rooted() ? 1 : 0;
    return true;
}

int CIMAP4MailboxCommand::Start(CIMAPTokenizer* tokens) {
    IMAP4MailboxArg arg;
    if (!IMAP4ReadMailboxArg(this, fSession, tokens, &arg)) return kIMAP4Complete;
    const char* tag = fSession->Tag();
    const int n = arg.levels, first = arg.first;
    ZPErr r;
    if (fRootReply && arg.core && n == first && n == 1) {
        r = fSession->SendLine(fRootReply, tag, LogEscapeText(arg.path.GetComponent(0)).c_str());
    } else if (!arg.core || IMAP4HasEmptyLevel(arg.name) ||
               (fRootReply ? n <= first : n < first || (n == 0 && !arg.path.Rooted()))) {
        r = fSession->SendLine(fBadReply, tag);
    } else {
        r = Run(arg, arg.core, n, first, arg.path.GetComponent(n - 1), tag);
    }
    return r ? r : kIMAP4Complete;
}
