#include "ldap/ldap_message.h"

#include "ldap/ldap_entry.h"
#include "ldap_log.h"

#include "zp/zp_string.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace {

bool IsUniversal(const CASN1Type* v, uint32_t tag) { return v && v->GetClass() == 0 && v->GetTag() == tag; }

// A string value holding exactly its text: no zero byte inside (which would silently shorten it).
bool WholeText(const CASN1Type* v) {
    return v->GetString() && strlen(v->GetString()) == v->GetStringLength();
}

CASN1OctString* NewString(const char* text) {
    auto* s = new (std::nothrow) CASN1OctString();
    if (s && !s->SetString(text ? text : "")) {
        delete s;
        return nullptr;
    }
    return s;
}

}  // namespace

int LDAPResponseOperation(int protocolOp) {
    if (protocolOp < 0) return 24;
    if (protocolOp == 2 || protocolOp == 16) return -1;
    if (protocolOp == 3) return 5;
    return protocolOp + 1;
}

bool ReadLDAPMessageHead(const CASN1Type* root, LDAPMessageHead* head) {
    if (!root || !head || !IsUniversal(root, 16)) return false;
    const CASN1Type* id = root->GetFirstChild();
    if (!IsUniversal(id, 2) || id->GetInt() < 0) return false;
    head->hasID = true;
    head->messageID = uint32_t(id->GetInt());
    const CASN1Type* op = id->next;
    if (IsUniversal(op, 4)) op = op->next;
    if (!op || op->GetClass() != 1) return false;
    head->protocolOp = int(op->GetTag());
    head->request = op;
    return true;
}

LDAPFirstMessage DetectVersion(intptr_t taskID, const uint8_t* message, uint32_t length) {
    LDAPFirstMessage r;
    const uint8_t* cursor = message;
    std::unique_ptr<CASN1Type> root(ASN1DecodeValue(cursor, message ? length : 0));
    if (!root) {
        LDAPLog(kLogLDAPMsg, 1, "Error decoding ldap message");
        return r;
    }
    LDAPLog(kLogLDAPMsg, 5, "Determining version number of message with length %u", length);
    LDAPMessageHead head;
    if (!ReadLDAPMessageHead(root.get(), &head)) {
        if (IsUniversal(root.get(), 16) && !root->GetFirstChild())
            LDAPLog(kLogLDAPMsg, 1, "\tUnknown error!  Fell through version detection");
        return r;
    }
    LDAPLog(kLogLDAPMsg, 5, "\tFound protocolOp %d", head.protocolOp);
    r.messageID = head.messageID;
    if (head.protocolOp == 0) {
        LDAPLog(kLogLDAPMsg, 5, "\tDecoding bind request");
        const CASN1Type* version = head.request->GetFirstChild();
        if (!IsUniversal(version, 2)) return r;
        LDAPLog(kLogLDAPMsg, 5, "\t\tClient is using version %d LDAP", version->GetInt());
        if (version->GetInt() == 2 || version->GetInt() == 3) {
            r.action = LDAPFirstMessage::kHandler;
            r.version = uint32_t(version->GetInt());
        } else {
            r.action = LDAPFirstMessage::kRefuse;
            r.responseOp = 1;
            r.resultCode = kLDAPProtocolError;
        }
        return r;
    }
    if (head.protocolOp == 3) {
        LDAPLog(kLogLDAPMsg, 5, "\tDecoding search request");
        r.action = LDAPFirstMessage::kHandler;
        r.searchFirst = true;
        return r;
    }
    LDAPLog(kLogLDAPMsg, 1, "\tUnknown protocolOp during version detection, exiting");
    DumpMessage(taskID, "Received LDAPMessage", message, length);
    r.responseOp = LDAPResponseOperation(head.protocolOp);
    if (r.responseOp >= 0) {
        r.action = LDAPFirstMessage::kRefuse;
        r.resultCode = kLDAPProtocolError;
    }
    return r;
}

int DecodeBindRequest(const CASN1Type* bind, LDAPBindData* data) {
    if (!bind || !data) return kLDAPProtocolError;
    LDAPLog(kLogLDAPMsg, 5, "\tProcessing BindRequest");
    const CASN1Type* version = bind->GetFirstChild();
    if (!IsUniversal(version, 2)) return kLDAPProtocolError;
    data->version = version->GetInt();
    LDAPLog(kLogLDAPMsg, 5, "\t\tClient is using version %d LDAP", data->version);
    const CASN1Type* name = version->next;
    if (!IsUniversal(name, 4) || !name->GetString()) return kLDAPProtocolError;
    if (!WholeText(name)) return kLDAPInvalidCredentials;
    const char* user = name->GetString();
    LDAPEntry dn;
    if (strchr(user, '=')) {
        LDAPLog(kLogLDAPMsg, 5, "\t\tName is \"%s\"", LDAPLogText(user).c_str());
        ParseDN(&dn, user);
        if (dn.GetAttributeValue(kAttrCN)) user = dn.GetAttributeValue(kAttrCN);
    }
    if (strlen(user) > LDAPBindData::kNameMax) return kLDAPInvalidCredentials;
    ZPStrNCopy(data->name, user, LDAPBindData::kNameMax);
    LDAPLog(kLogLDAPMsg, 5, "\t\tUserID is \"%s\"", LDAPLogText(data->name).c_str());

    const CASN1Type* auth = name->next;
    if (!auth) return kLDAPProtocolError;
    int choice = auth->GetClass() * 64 + int(auth->GetTag());
    LDAPLog(kLogLDAPMsg, 5, "\t\tAuthentication choice is %d", choice);
    if (choice < 128 || choice > 130) return kLDAPProtocolError;  // SASL (131) among them
    data->password[0] = 0;
    if (const CASN1Type* pw = auth->GetFirstChild()) {
        if (!IsUniversal(pw, 4) || !pw->GetString()) return kLDAPProtocolError;
        if (!WholeText(pw) || pw->GetStringLength() > LDAPBindData::kPasswordMax) return kLDAPInvalidCredentials;
        memcpy(data->password, pw->GetString(), pw->GetStringLength() + 1);
    }
    LDAPLog(kLogLDAPMsg, 5, "\t\tSuccessfully decoded bind request");
    if (choice != 128) return kLDAPAuthMethodNotSupported;
    return kLDAPSuccess;
}

int DecodeAbandonRequest(const CASN1Type* abandon, int32_t* messageID) {
    LDAPLog(kLogLDAPMsg, 5, "\tProcessing AbandonRequest");
    const CASN1Type* v = abandon ? abandon->GetFirstChild() : nullptr;
    if (IsUniversal(v, 2)) {
        *messageID = v->GetInt();
        LDAPLog(kLogLDAPMsg, 5, "\t\tmessageID(int)=%d", *messageID);
        return kLDAPSuccess;
    }
    if (IsUniversal(v, 4) && v->GetString() && v->GetStringLength() >= 1 && v->GetStringLength() <= 4) {
        const uint8_t* b = reinterpret_cast<const uint8_t*>(v->GetString());
        uint32_t id = uint32_t(int32_t(int8_t(b[0])));
        for (uint32_t i = 1; i < v->GetStringLength(); ++i) id = (id << 8) | b[i];
        *messageID = int32_t(id);
        LDAPLog(kLogLDAPMsg, 5, "\t\tmessageID(oct)=%d", *messageID);
        return kLDAPSuccess;
    }
    LDAPLog(kLogLDAPMsg, 5, "\t\tInvalid abandon request");
    return kLDAPProtocolError;
}

CASN1Sequence* NewLDAPResult(uint32_t messageID, int responseOp, int code, const char* matchedDN,
                             const char* message) {
    auto* msg = new (std::nothrow) CASN1Sequence();
    if (!msg) return nullptr;
    auto* id = new (std::nothrow) CASN1Integer(int32_t(messageID));
    auto* op = new (std::nothrow) CASN1Application(uint32_t(responseOp));
    msg->AddChild(id);
    msg->AddChild(op);
    if (!id || !op) {
        delete id;
        delete op;
        msg->head = msg->tail = nullptr;
        delete msg;
        return nullptr;
    }
    CASN1Type* parts[4] = {new (std::nothrow) CASN1Enum(code & 0xFF), NewString(matchedDN), NewString(message),
                           nullptr};
    bool ok = parts[0] && parts[1] && parts[2];
    if (responseOp == 24 && code == kLDAPProtocolError) {
        // responseName is [10] LDAPOID: an implicitly tagged string, not a universal one.
        auto* oid = new (std::nothrow) CASN1ContextString(10);
        if (oid && !oid->SetString(kLDAPNoticeOfDisconnection)) {
            delete oid;
            oid = nullptr;
        }
        parts[3] = oid;
        ok = ok && oid;
    }
    for (CASN1Type* p : parts) {
        if (ok) op->AddChild(p);
        else delete p;
    }
    if (!ok) {
        delete msg;
        return nullptr;
    }
    return msg;
}

bool EncodeLDAPMessage(const CASN1Type& message, std::vector<uint8_t>* out) {
    uint64_t n = message.GetEncodedSize();
    try {
        out->assign(n, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    uint8_t* end = message.Encode(out->data());
    return uint64_t(end - out->data()) == n;
}

std::vector<std::string> DumpMessagePieces(const char* label, const uint8_t* bytes, size_t count) {
    std::vector<std::string> pieces;
    std::string line = "\"";
    for (size_t i = 0; i < count; ++i) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", bytes[i]);
        line += hex;
        if (i % 16 == 0) {
            line += "\"\n";
            if (line.size() >= 76) {
                pieces.push_back(line);
                line.clear();
            }
            line += '"';
        }
    }
    line += "\";";
    pieces.push_back(line);
    if (label) pieces[0] = std::string(label) + "=" + pieces[0];
    return pieces;
}

void DumpMessage(intptr_t taskID, const char* label, const uint8_t* bytes, size_t count) {
    if (!LDAPLogOn(kLogLDAPMsg, 5)) return;
    for (const std::string& piece : DumpMessagePieces(label, bytes, count))
        LDAPLog(kLogLDAPMsg, 5, "%s", piece.c_str());
}
