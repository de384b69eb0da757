// Messages that come in over the gateway's link (mail its SMTP service, collectors or IMAP4
// APPEND received): the gateway announces each one under a transient id (class 63), writes it as
// object data (class 8) on that id, and asks for each attachment with a record of kind 7, which the
// server answers with a download request (class 22) carrying a fresh request id; the gateway
// numbers the attachment's object in its answer and writes its forks, form data or (an attached
// message) a whole nested message on that number. At the end of data the message is filed whole,
// in one transaction, in the mailbox of every recipient who may receive it, then confirmed (class
// 11) and closed (class 12); a message that failed, or that no one may receive, is closed without
// the confirmation. Nothing of a message is stored before its end: a gateway that vanishes in the
// middle, or a server stopped there, leaves nothing behind.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <functional>

#include "core_session_internal.h"
#include "data/item_header.h"
#include "mgp/mgp_prims.h"

using namespace coresess;

namespace {

// A message with its attachments is held in memory until its end: at most this much data.
constexpr uint64_t kCoreMaxInbound = 128u << 20;
constexpr uint32_t kMacEpochOffset = 2082844800u;  // seconds from 1904-01-01 to 1970-01-01
constexpr uint16_t kFormDocType = 17;
constexpr uint16_t kTraceField = 8021;  // the trace records (kind 21), one value per record
constexpr uint16_t kFormIdField = 8121;

std::string BE16(uint16_t v) { return std::string{char(v >> 8), char(v)}; }
uint32_t LE32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

std::string Lower(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

void SetField(CoreNewItem& item, const CoreField& f) {
    for (CoreField& g : item.fields)
        if (g.id == f.id && g.index == f.index) {
            g = f;
            return;
        }
    item.fields.push_back(f);
}

// The name of a packed item header.
std::string HeaderName(const tMGPItemHeader& h) { return std::string(reinterpret_cast<const char*>(h.name + 1), h.name[0]); }

}  // namespace

// A field-record stream (form data): {u16 id, u16 length, value} or, with id 0, {0, u16 id, u32
// index, u32 length, value}, all big-endian; each value is {u16 kind, bytes}, a text (kind 0) with
// a count byte first that a long text leaves at 255. false when a record runs past the stream.
bool coresess::WalkFieldRecords(const std::string& s, std::vector<CoreField>* out, bool client) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(s.data());
    size_t pos = 0, n = s.size();
    while (pos < n) {
        if (n - pos < 4) return false;
        uint16_t id = ZPGetBE16(p + pos);
        int32_t index = client ? 0 : -1;
        size_t length;
        if (id != 0) {
            length = ZPGetBE16(p + pos + 2);
            pos += 4;
        } else {
            if (n - pos < 12) return false;
            id = ZPGetBE16(p + pos + 2);
            index = int32_t(ZPGetBE32(p + pos + 4));
            length = ZPGetBE32(p + pos + 8);
            pos += 12;
        }
        if (length < 2 || length > n - pos) return false;
        uint16_t kind = ZPGetBE16(p + pos);
        size_t skip = kind == 0 || (kind == 100 && !client) ? 3 : 2;  // a text's count byte is not kept
        if (length < skip) return false;
        out->push_back(CoreField{id, index, uint16_t(kind == 100 ? 0 : kind), s.substr(pos + skip, length - skip)});
        pos += length;
    }
    return true;
}

// Class 63 {0, request number at 2, 4 at 10, transient id at 12}: a message is coming.
bool CoreSession::HandleAnnouncement(const tMGPMsg& rec) {
    int16_t tid = int16_t(Get16(rec, 12));
    if (tid <= 0) {
        Log("message announced under transient id " + std::to_string(tid) + " refused");
        CloseInbound(tid, kCoreErrBadRecord);
        return true;
    }
    if (fInbound.count(tid)) {
        Log("message " + std::to_string(tid) + " announced again: the one before is dropped");
        ForgetInboundObjects(fInbound[tid].root);
        fInbound.erase(tid);
    }
    Inbound& in = fInbound[tid];
    in.requestNumber = Get16(rec, 2);
    in.root.objId = tid;
    in.root.item.type = kMessageType;
    in.root.item.status = 0x80;  // unread
    fUnknownIds.erase(tid);
    Log("message " + std::to_string(tid) + " announced (request " + std::to_string(in.requestNumber) + ")");
    return true;
}

void CoreSession::FailInbound(Inbound& in, uint16_t code, const std::string& why) {
    if (!in.failure.empty()) return;
    in.failure = why;
    in.failCode = code;
    Log("message " + std::to_string(in.root.objId) + " refused (" + std::to_string(code) + "): " + why);
}

// Class 12 {transient id, reason at 2}: the server closes the message; without a confirmation
// before it, the gateway counts it as not delivered.
void CoreSession::CloseInbound(int16_t tid, uint16_t code) {
    tMGPMsg close{};
    Put16(close, 0, uint16_t(tid));
    Put16(close, 2, code);
    fClosesDue[tid]++;
    if (fRequestFn) fRequestFn(12, close);
}

void CoreSession::ForgetInboundObjects(InNode& node) {
    for (InNode& k : node.kids) {
        ForgetInboundObjects(k);
        auto it = fInObjects.find(k.objId);
        if (it != fInObjects.end() && it->second.node == &k) fInObjects.erase(it);
        for (auto d = fDownloadsDue.begin(); d != fDownloadsDue.end();)
            d = d->second.node == &k ? fDownloadsDue.erase(d) : std::next(d);
    }
}

bool CoreSession::HandleInboundData(const tMGPMsg& rec, int length) {
    int16_t objId = int16_t(Get16(rec, 0));
    uint16_t kind = Get16(rec, 2), reqId = Get16(rec, 6);
    InTarget target;
    // An attachment's data names the request id of its download, or none (a relay copy's text).
    if (auto it = fInObjects.find(objId); it != fInObjects.end() && (reqId == 0 || it->second.node->reqId == reqId)) {
        target = it->second;
    } else if (auto m = fInbound.find(objId); m != fInbound.end()) {
        target = InTarget{objId, &m->second.root};
    } else {
        // Object data for nothing the server knows: said once per id, and the gateway is told the
        // object is closed (it may still think a message is open under it).
        if (fUnknownIds.insert(objId).second) {
            Log("object data (kind " + std::to_string(kind) + ") for unknown object " + std::to_string(objId) +
                " dropped");
            CloseInbound(objId, kCoreErrNoObject);
        }
        return true;
    }
    Inbound& in = fInbound[target.message];
    if (!in.failure.empty() && kind != 24) return true;  // a refused message: only its end counts now
    return InboundItem(in, *target.node, rec, length);
}

namespace {

// The bytes of a stream piece {ObjID, kind, Index, ReqID, count at 8 (0x8000: the last piece),
// the bytes from 10}; null when the count runs past the record.
const char* StreamPiece(const tMGPMsg& rec, int length, size_t* n) {
    *n = Get16(rec, 8) & 0x7FFF;
    if (length < 10 || 10 + *n > size_t(length)) return nullptr;
    return reinterpret_cast<const char*>(rec.b + 10);
}

}  // namespace

// n more bytes held for the message; false once it has failed (past the limit or before).
bool CoreSession::InboundTakes(Inbound& in, size_t n) {
    in.bytes += n;
    if (in.bytes > kCoreMaxInbound) FailInbound(in, kCoreErrBadRecord, "more than 128 MiB of data");
    return in.failure.empty();
}

// A piece of a data stream: the body, the alternate body, the other texts and, for files, the forks.
bool CoreSession::InboundStreamPiece(Inbound& in, InNode& node, uint16_t kind, const tMGPMsg& rec, int length) {
    size_t n;
    const char* data = StreamPiece(rec, length, &n);
    if (!data) {
        FailInbound(in, kCoreErrBadRecord, "a data piece longer than its record");
        return true;
    }
    CoreNewItem& item = node.item;
    if (kind == 12 || kind == 13) {
        if (&node == &in.root || item.type == kMessageType) {
            FailInbound(in, kCoreErrBadRecord, "fork data for a message");
            return true;
        }
        uint64_t limit = node.forkLimit[kind - 12];
        if (limit && item.data[kind].size() + n > limit) {
            FailInbound(in, kCoreErrBadRecord,
                        "fork " + std::to_string(kind) + " of \"" + CoreLogText(item.name) + "\" past its size of " +
                            std::to_string(limit) + " bytes");
            return true;
        }
    }
    if (!InboundTakes(in, n)) return true;
    item.data[kind].append(data, n);
    return true;
}

// Form data: field records, parsed once the stream's last piece is in.
bool CoreSession::InboundFormData(Inbound& in, InNode& node, const tMGPMsg& rec, int length) {
    size_t n;
    const char* data = StreamPiece(rec, length, &n);
    if (!data) {
        FailInbound(in, kCoreErrBadRecord, "a form-data piece longer than its record");
        return true;
    }
    if (!InboundTakes(in, n)) return true;
    node.form.append(data, n);
    if (!(Get16(rec, 8) & 0x8000)) return true;
    std::vector<CoreField> fields;
    if (!WalkFieldRecords(node.form, &fields)) {
        FailInbound(in, kCoreErrBadRecord, "form data whose field records do not walk");
        return true;
    }
    node.form.clear();
    for (const CoreField& f : fields) SetField(node.item, f);
    return true;
}

// One field, its kind the record's data type (1000 and up): {u16 kind, value}.
bool CoreSession::InboundField(Inbound& in, InNode& node, uint16_t kind, const tMGPMsg& rec, int length) {
    size_t n;
    const char* data = StreamPiece(rec, length, &n);
    if (!data || n < 2) {
        FailInbound(in, kCoreErrBadRecord, "field " + std::to_string(kind) + " longer than its record");
        return true;
    }
    const uint16_t fieldKind = ZPGetBE16(reinterpret_cast<const uint8_t*>(data));
    if (kind == 8008) {  // the form id: {7, form id}
        if (n >= 4) SetField(node.item, CoreField{kFormIdField, -1, 7, std::string(data + 2, 2)});
        return true;
    }
    const size_t skip = std::min<size_t>(fieldKind == 0 ? 3 : 2, n);
    SetField(node.item, CoreField{kind, -1, fieldKind, std::string(data + skip, n - skip)});
    return true;
}

bool CoreSession::InboundItem(Inbound& in, InNode& node, const tMGPMsg& rec, int length) {
    const uint8_t* b = rec.b;
    uint16_t kind = Get16(rec, 2);
    const bool root = &node == &in.root;
    CoreNewItem& item = node.item;
    switch (kind) {
        case 3: {  // item record: date, sender, message number, flags, character set
            if (length < 17) return End("item record of an incoming message shorter than its sender");
            tMGPItemHeader h{};
            const uint8_t* end = b + length;
            if (!UnpackItemHeader(&h, b + 16, end)) {
                FailInbound(in, kCoreErrBadRecord, "an item record whose sender runs past it");
                return true;
            }
            if (h.name[0]) SetField(item, CoreField{1002, -1, 0, HeaderName(h)});
            uint32_t date = Get32(rec, 8);
            if (date >= kMacEpochOffset) date -= kMacEpochOffset;
            if (date) SetField(item, CoreField{1004, -1, 14, BE32(date)});
            return true;
        }
        case 4: case 5: case 14: case 34: {  // recipients: a count word, then packed names
            tMGPItemHeader h{};
            const uint8_t* pos = b + 10;
            const uint8_t* end = b + std::max(length, 10);
            int count = std::min<int>(Get16(rec, 8) & 0x7FFF, 64);
            for (int i = 0; i < std::max(count, 1); i++) {
                pos = UnpackItemHeader(&h, pos, end);
                if (!pos) {
                    FailInbound(in, kCoreErrBadRecord, "a recipient record whose name runs past it");
                    return true;
                }
                item.recipients.push_back(CoreRecipient{kind, HeaderName(h)});
                node.nameTypes.push_back(uint8_t(h.flags & 0xFF));
            }
            return true;
        }
        case 9: {  // subject
            if (length < 9 || 9 + b[8] > length) {
                FailInbound(in, kCoreErrBadRecord, "a subject longer than its record");
                return true;
            }
            std::string subject = PString(rec, 8, 256);
            SetField(item, CoreField{1001, -1, 0, subject});
            if (item.type == kMessageType) item.name = subject.substr(0, 255);
            return true;
        }
        case 6: case 32: case 42: case 70: case 35: case 36: case 12: case 13:  // data streams
            return InboundStreamPiece(in, node, kind, rec, length);
        case 20: return InboundFormData(in, node, rec, length);
        case 21: {  // trace record: type, time, text
            if (length < 15 || 15 + b[14] > length) {
                FailInbound(in, kCoreErrBadRecord, "a trace record longer than its record");
                return true;
            }
            std::string value(1, char(b[8]));
            value += BE32(Get32(rec, 10)) + PString(rec, 14, 32);
            SetField(item, CoreField{kTraceField, node.traces++, 122, value});
            return true;
        }
        case 27: {
            if (length < 94) return End("ids record of an incoming message shorter than 94 bytes");
            if (item.type == kFormDocType) {  // a form document's header: its name
                std::string name = PString(rec, 24, 24);
                if (!name.empty()) item.name = name;
                return true;
            }
            uint32_t thread = Get32(rec, 82), threadSite = Get32(rec, 86);
            if (thread) SetField(item, CoreField{38, -1, 122, BE32(threadSite) + BE32(thread)});
            return true;
        }
        case 45: {  // truncation of the body (6) or the alternate body (70) at an offset
            if (length < 14) return End("truncation record shorter than 14 bytes");
            uint16_t which = Get16(rec, 8);
            uint32_t at = Get32(rec, 10);
            if (which != 6 && which != 70) {
                FailInbound(in, kCoreErrBadRecord, "truncation of data type " + std::to_string(which));
                return true;
            }
            std::string& body = item.data[which];
            if (at > body.size()) {
                FailInbound(in, kCoreErrBadRecord,
                            "truncation at " + std::to_string(at) + " past the body's " + std::to_string(body.size()) +
                                " bytes");
                return true;
            }
            body.resize(at);
            return true;
        }
        case 7: return InboundAttachment(in.root.objId, in, node, rec, length);
        case 8112: return InboundFeedState(in, rec, length);
        case 24:
            if (root) {
                EndInbound(in.root.objId);
            } else {
                node.dataEnded = true;
            }
            return true;
        default:
            if (kind >= 1000) return InboundField(in, node, kind, rec, length);
            Log("object data of kind " + std::to_string(kind) + " for message " + std::to_string(in.root.objId) +
                " ignored");
            return true;
    }
}

// Kind 7 {ObjID, 7, Index, ReqID, object type at 8, flags at 14, type value (a form id) at 20,
// name (63) at 24, the attachment's file information from 88 (little-endian: the data fork's size
// at its 34, the resource fork's at 42)}: a new attachment, answered by a download request
// {ObjID, Index, request id at 4, object type at 6}; with flag 0x10 the end of the last one begun,
// with 0x20 the removal of the last one ended.
bool CoreSession::InboundAttachment(int16_t tid, Inbound& in, InNode& node, const tMGPMsg& rec, int length) {
    if (length < 24) return End("attachment record shorter than 24 bytes");
    uint16_t flags = Get16(rec, 14);
    if (flags & 0x10) {
        auto open = std::find_if(node.kids.rbegin(), node.kids.rend(), [](const InNode& k) { return !k.ended; });
        if (open == node.kids.rend()) {
            FailInbound(in, kCoreErrBadRecord, "the end of an attachment that was never begun");
            return true;
        }
        if (open->objId == 0) {
            FailInbound(in, kCoreErrBadRecord, "the end of an attachment the gateway never took");
            return true;
        }
        open->ended = true;
        ForgetInboundObjects(*open);
        fInObjects.erase(open->objId);
        return true;
    }
    if (flags & 0x20) {  // the gateway takes back the attachment it ended last (a virus found in it)
        if (node.kids.empty() || !node.kids.back().ended) {
            FailInbound(in, kCoreErrBadRecord, "the removal of an attachment that was not ended");
            return true;
        }
        node.kids.pop_back();
        return true;
    }
    uint8_t objType = rec.b[8];
    InNode& kid = node.kids.emplace_back();
    kid.item.type = objType == kMessageType ? kMessageType : objType == kFormDocType ? kFormDocType : kFileType;
    kid.item.name = length > 24 ? PString(rec, 24, 64) : std::string();
    if (kid.item.type == kFormDocType) {
        uint16_t form = Get16(rec, 20);
        SetField(kid.item, CoreField{kFormIdField, -1, 7, BE16(form ? form : 105)});
    }
    if (length >= 88 + 58) {
        kid.forkLimit[0] = LE32(rec.b + 88 + 34);
        kid.forkLimit[1] = LE32(rec.b + 88 + 42);
    }
    do kid.reqId = ++fNextRequestId;
    while (kid.reqId == 0 || fDownloadsDue.count(kid.reqId));
    fDownloadsDue[kid.reqId] = InTarget{tid, &kid};
    tMGPMsg download{};
    Put16(download, 0, uint16_t(node.objId));
    Put16(download, 2, Get16(rec, 4));
    Put16(download, 4, kid.reqId);
    Put16(download, 6, kid.item.type);
    if (fConfig.holdDownload && fConfig.holdDownload()) {
        Log("download request " + std::to_string(kid.reqId) + " held");
        fHeldDownloads.push_back(download);
        return true;
    }
    if (fRequestFn) fRequestFn(22, download);
    return true;
}

// Answers of the gateway to the server's requests about incoming messages: the download
// answer (class 22 {0, the new ObjID at 2, the request id at 4}), the confirmation's and the
// close's ({0, transient id at 2}). A link that marks no replies sends them like requests: they
// are told by a result word (0 or an error code) and an id that has an answer due.
bool CoreSession::IsInboundAnswer(int cls, const tMGPMsg& rec, bool replyForm) {
    if (!fGateway || (cls != 11 && cls != 12 && cls != 22)) return false;
    uint16_t code = Get16(rec, 0);
    if (!replyForm && code != 0 && code < 1000) return false;
    if (cls == 22) return fDownloadsDue.count(Get16(rec, 4)) != 0;
    int16_t id = int16_t(Get16(rec, 2));
    return (cls == 11 ? fConfirmsDue : fClosesDue).count(id) != 0;
}

bool CoreSession::HandleInboundAnswer(int cls, const tMGPMsg& rec) {
    uint16_t code = Get16(rec, 0);
    if (cls == 22) {
        auto due = fDownloadsDue.find(Get16(rec, 4));
        InTarget t = due->second;
        fDownloadsDue.erase(due);
        auto m = fInbound.find(t.message);
        if (m == fInbound.end()) return true;
        int16_t id = int16_t(Get16(rec, 2));
        if (code != 0 || id == 0) {
            FailInbound(m->second, code ? code : kCoreErrBadRecord, "the gateway refused an attachment's download");
            return true;
        }
        if (fInObjects.count(id) || fInbound.count(id)) {
            FailInbound(m->second, kCoreErrBadRecord, "the gateway numbered an attachment " + std::to_string(id) +
                                                          ", which is in use");
            return true;
        }
        t.node->objId = id;
        fInObjects[id] = t;
        return true;
    }
    int16_t id = int16_t(Get16(rec, 2));
    auto& due = cls == 11 ? fConfirmsDue : fClosesDue;
    if (--due[id] <= 0) due.erase(id);
    if (code != 0)
        Log("the gateway answered the " + std::string(cls == 11 ? "confirmation" : "close") + " of message " +
            std::to_string(id) + " with " + std::to_string(code));
    return true;
}

// The users a message goes to: recipients named "user" or "user,site" of this site (by name or
// alias); one mailbox each, in the order named. Internet addresses (type 10, or a name whose site
// part is the gateway's account) go out through the gateway: the message is filed once in the
// gateway's mailbox, its outbound queue. A name of another site is not delivered here.
std::vector<int64_t> CoreSession::DeliveryFolders(const InNode& root, std::vector<std::string>* names) {
    std::vector<int64_t> folders;
    std::string site = Lower(fStore->Setting("site.name"));
    auto add = [&](const CoreUser& u) {
        std::optional<int64_t> box = fStore->Mailbox(u);
        if (!box || std::find(folders.begin(), folders.end(), *box) != folders.end()) return;
        folders.push_back(*box);
        names->push_back(u.name);
    };
    for (size_t i = 0; i < root.item.recipients.size(); i++) {
        const std::string& name = root.item.recipients[i].address;
        uint8_t type = i < root.nameTypes.size() ? root.nameTypes[i] : 1;
        std::string user = name, where;
        if (size_t comma = name.find(','); comma != std::string::npos) {
            user = name.substr(0, comma);
            where = name.substr(comma + 1);
        }
        if (type == 10 || (!where.empty() && fStore->Setting("gateway:" + where) == "1")) {
            std::optional<CoreUser> gateway = fStore->FindUser(fUser);
            if (gateway) add(*gateway);
            continue;
        }
        if (!where.empty() && Lower(where) != site) continue;
        std::optional<CoreUser> u = fStore->FindUser(user);
        if (!u) {
            std::string owner = fStore->AliasOwner(user);
            if (!owner.empty()) u = fStore->FindUser(owner);
        }
        if (u) add(*u);
    }
    return folders;
}

void CoreSession::EndInbound(int16_t tid) {
    auto it = fInbound.find(tid);
    if (it == fInbound.end()) return;
    Inbound& in = it->second;
    // The message's end ends its attachments (a relay copy ends its text with it), but a nested
    // message must have come to its own end of data, and a form-data stream to its last piece.
    std::function<bool(const InNode&)> whole = [&](const InNode& n) {
        for (const InNode& k : n.kids)
            if (k.objId == 0 || (k.item.type == kMessageType && !k.dataEnded) || !whole(k)) return false;
        return n.form.empty();
    };
    if (in.failure.empty() && !whole(in.root))
        FailInbound(in, kCoreErrBadRecord, "a nested message, an attachment's download or a form-data stream never ended");
    std::vector<std::string> names;
    std::vector<int64_t> folders;
    if (in.failure.empty()) {
        folders = DeliveryFolders(in.root, &names);
        if (folders.empty()) FailInbound(in, kCoreErrNoObject, "no recipient may receive it here");
    }
    if (in.failure.empty() && fConfig.leaveUnconfirmed && fConfig.leaveUnconfirmed())
        FailInbound(in, kCoreErrBadRecord, "left unconfirmed as the control interface asked");
    std::optional<std::vector<int64_t>> filed;
    if (in.failure.empty()) {
        std::function<void(const InNode&, CoreNewItem*)> flatten = [&](const InNode& n, CoreNewItem* out) {
            *out = n.item;
            out->children.clear();
            for (const InNode& k : n.kids) flatten(k, &out->children.emplace_back());
        };
        CoreNewItem item;
        flatten(in.root, &item);
        if (std::none_of(item.fields.begin(), item.fields.end(), [](const CoreField& f) { return f.id == 1004; }))
            item.fields.push_back(CoreField{1004, -1, 14, BE32(uint32_t(std::time(nullptr)))});
        filed = fStore->FileItem(item, folders);
        if (!filed) FailInbound(in, kCoreErrBadRecord, "the store refused it");
        else KeepCollected(in, names, *filed);
    }
    uint16_t code = in.failCode;
    ForgetInboundObjects(in.root);
    fInbound.erase(it);
    if (!filed) {
        Log("message " + std::to_string(tid) + " closed unconfirmed");
        CloseInbound(tid, code);
        return;
    }
    std::string to;
    for (size_t i = 0; i < names.size(); i++)
        to += (i ? ", " : "") + CoreLogText(names[i]) + " (" + std::to_string((*filed)[i]) + ")";
    Log("message " + std::to_string(tid) + " filed for " + to);
    for (int64_t folder : folders) Changed(folder);
    for (size_t i = 0; i < folders.size() && i < names.size(); i++) Delivered(names[i], folders[i]);
    tMGPMsg confirm{};
    Put16(confirm, 0, uint16_t(tid));
    fConfirmsDue[tid]++;
    if (fRequestFn) fRequestFn(11, confirm);
    CloseInbound(tid, 0);
}
