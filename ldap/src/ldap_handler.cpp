// The protocol handler of a directory session: decoding of each message, the request queue, the
// responses and the search over the core server's directory.
#include "ldap/ldap_handler.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>
#include <strings.h>

#include "charset/charset.h"
#include "inetcli/field_value.h"
#include "inetcli/inet_object.h"
#include "inetcli/inet_status.h"
#include "ldap/ldap_mail.h"
#include "ldap_log.h"
#include "data/ml_item.h"
#include "data/record_store.h"
#include "mime/name_trans.h"
#include "svc/error_table.h"
#include "zp/zp_clock.h"
#include "zp/zp_codepage.h"
#include "zp/zp_config.h"
#include "zp/cfg_fields.h"
#include "zp/zp_wait.h"

namespace {

// The operations of a request (the protocolOp tag of its message).
enum : int {
    kOpBind = 0,
    kOpUnbind = 2,
    kOpSearch = 3,
    kOpModify = 6,
    kOpAdd = 8,
    kOpDelete = 10,
    kOpModifyDN = 12,
    kOpCompare = 14,
    kOpAbandon = 16,
};

// The gates of an operation.
enum : uint8_t {
    kOpAtOnce = 1,        // done as it arrives, never queued and never answered
    kOpLogsIn = 2,        // a sound request logs the session in
    kOpLogsInFirst = 4,   // logs the session in while searches may come before any bind
    kOpRefused = 8,       // known but not served: the server is unwilling to perform it
};

void CopyText(char* dst, size_t size, const char* src) {
    snprintf(dst, size, "%s", src ? src : "");
}

// A text field of a listing row ({id, length} or {0, id, index, length} records, then the kind
// and the value; text values carry a count byte).
bool RowText(const MLItem* item, int16_t field, char* out, size_t size) {
    std::span<const uint8_t> d(MLItem::GetFieldData(item), MLItem::GetFieldDataLength(item));
    size_t at = 0;
    while (at + 4 <= d.size()) {
        int16_t id = int16_t(d[at] << 8 | d[at + 1]);
        size_t length, body;
        if (id != 0) {
            length = size_t(d[at + 2] << 8 | d[at + 3]);
            body = at + 4;
        } else {
            if (at + 12 > d.size()) return false;
            id = int16_t(d[at + 2] << 8 | d[at + 3]);
            length = size_t(d[at + 8]) << 24 | size_t(d[at + 9]) << 16 | size_t(d[at + 10]) << 8 | d[at + 11];
            body = at + 12;
        }
        if (body + length > d.size() || length < 2) return false;
        if (id == field) {
            uint16_t kind = uint16_t(d[body] << 8 | d[body + 1]);
            const uint8_t* v = d.data() + body + 2;
            size_t n = length - 2;
            if (kind == 0 && n >= 1) {
                n = std::min<size_t>(v[0], n - 1);
                v++;
            } else if (kind == 14 && n == 4) {
                snprintf(out, size, "%u", uint32_t(v[0]) << 24 | uint32_t(v[1]) << 16 | uint32_t(v[2]) << 8 | v[3]);
                return true;
            }
            n = std::min(n, size - 1);
            memcpy(out, v, n);
            out[n] = 0;
            return true;
        }
        at = body + length;
    }
    return false;
}

CASN1OctString* NewText(const char* text) {
    auto* s = new (std::nothrow) CASN1OctString();
    if (s && !s->SetString(text ? text : "")) {
        delete s;
        return nullptr;
    }
    return s;
}

// PartialAttribute {type, SET OF value}.
CASN1Sequence* MakeAttributeValues(intptr_t task, const char* type, const char* const* values, int count) {
    auto* seq = new (std::nothrow) CASN1Sequence();
    if (!seq) return nullptr;
    CASN1OctString* t = NewText(type);
    if (!t) {
        delete seq;
        return nullptr;
    }
    seq->AddChild(t);
    auto* set = new (std::nothrow) CASN1Set();
    if (set) {
        for (int i = 0; i < count; i++) {
            if (CASN1OctString* v = NewText(values[i])) set->AddChild(v);
            LDAPLog(kLogLDAPMsg, 5, "SendSearchEntry: adding %s='%s'", 
                    LDAPLogText(type).c_str(), LDAPLogText(values[i]).c_str());
        }
        seq->AddChild(set);
    }
    return seq;
}

CASN1Sequence* MakeAttribute(intptr_t task, const char* type, const char* value) {
    return MakeAttributeValues(task, type, &value, 1);
}

void AddTo(CASN1Type* parent, CASN1Type* child) {
    if (child) parent->AddChild(child);
}

}  // namespace

static bool IsNameMask(int32_t mask) {
    return mask == int32_t(kAttrCN) || mask == int32_t(kAttrGivenName) || mask == int32_t(kAttrSN);
}

bool FindSearchKey(const LDAPFilterNode* node, char* buffer, size_t size) {
    if (!node) return false;
    switch (node->type) {
    case kFilterAnd:
        for (const LDAPFilterNode* n = node->operands; n; n = n->next)
            if (FindSearchKey(n, buffer, size)) return true;
        return false;
    case kFilterOr:
        // One key cannot stand for every branch: the caller searches without a key instead.
        return false;
    case kFilterEquality:
        if (node->assertion && node->assertion->value && IsNameMask(node->assertion->mask)) {
            CopyText(buffer, size, node->assertion->value);
            return true;
        }
        return false;
    case kFilterSubstrings:
        // The core server matches the key against names and aliases only: an initial part of
        // another attribute ("(telephoneNumber=+49*)") would find nobody, so it gives no key.
        if (node->substring && node->substring->choice == 0 && node->substring->value && IsNameMask(node->substring->mask)) {
            CopyText(buffer, size, node->substring->value);
            return true;
        }
        return false;
    default: return false;
    }
}

static bool FilterHasOr(const LDAPFilterNode* node) {
    if (!node) return false;
    if (node->type == kFilterOr) return true;
    if (node->type == kFilterAnd || node->type == kFilterNot)
        for (const LDAPFilterNode* n = node->operands; n; n = n->next)
            if (FilterHasOr(n)) return true;
    return false;
}

CLDAPHandler::CLDAPHandler(intptr_t taskID, uint32_t version, bool searchFirst)
    : fTask(taskID), fVersion(version), fSearchFirst(searchFirst) {}

CLDAPHandler::~CLDAPHandler() {
    if (fSession) fSession->Logout(fBoundName[0] ? 1 : 0, -1);
    OPENSSL_cleanse(fPassword, sizeof fPassword);
}

int CLDAPHandler::Configure(CInetClient* session, CConnStrm* stream) {
    fSession = session;
    fStream = stream;
    GetCfgString(nullptr, fDomain, sizeof fDomain, kCfgFormMain, kCfgLDAPDomain, 0);
    GetCfgString(nullptr, fCountry, sizeof fCountry, kCfgFormLDAP, kCfgLDAPCountry, 0);
    GetCfgString(nullptr, fOrganization, sizeof fOrganization, kCfgFormLDAP, kCfgLDAPOrganization, 0);
    GetCfgString(nullptr, fOrgUnit, sizeof fOrgUnit, kCfgFormLDAP, kCfgLDAPOrgUnit, 0);
    int16_t v = 1;
    if (GetCfgShort(nullptr, &v, kCfgFormLDAP, kCfgLDAPMailMode, 0) && v >= 0 && v <= 3)
        fMailMode = uint32_t(v);
    char other[65] = {};
    if (GetCfgString(nullptr, other, sizeof other, kCfgFormLDAP, kCfgLDAPOtherMail, 0) && other[0])
        CopyText(fOtherMail, sizeof fOtherMail, other);
    v = 0;
    if (GetCfgShort(nullptr, &v, kCfgFormLDAP, kCfgLDAPUserInfoMode, 0)) fUserInfoMode = uint32_t(v);
    v = 0;
    if (GetCfgShort(nullptr, &v, kCfgFormLDAP, kCfgLDAPAliasMode, 0)) fAliasSetting = v;
    // The mail values come from the name translation, which needs the primary domain; reading it
    // here keeps it current after the configuration is reloaded.
    NameMapLoadConfig();
    return 0;
}

ZPErr CLDAPHandler::Send(const CASN1Type& message) {
    std::vector<uint8_t> bytes;
    if (!EncodeLDAPMessage(message, &bytes)) return kInetErrMemory;
    DumpMessage(fTask, "Sending response", bytes.data(), bytes.size());
    if (!fStream) return kConnStrmClosed;
    return fStream->Send(bytes.data(), bytes.size(), false);
}

ZPErr CLDAPHandler::SendResponse(uint32_t messageID, int code, int responseOp, const char* matchedDN,
                                 const char* message) {
    std::unique_ptr<CASN1Sequence> m(NewLDAPResult(messageID, responseOp, code, matchedDN, message));
    if (!m) return kInetErrMemory;
    return Send(*m);
}

ZPErr CLDAPHandler::SendBindResponse(uint32_t messageID, int code) {
    LDAPLog(kLogLDAPMsg, 5, "Sending BIND response, result=%u", unsigned(code));
    return SendResponse(messageID, code, 1, nullptr, nullptr);
}

namespace {

// The LDAP error table: a refused login's status code to the BindResponse's resultCode.
constexpr ErrorReply kLDAPBindErrors[] = {
    {kInetLoginRefused, kLDAPInvalidCredentials, "invalid credentials"},
    {kInetLoginUnknownUser, kLDAPInvalidCredentials, "invalid credentials"},
    {kInetLoginNotAccepted, kLDAPInvalidCredentials, "invalid credentials"},
    {kAnyError, kLDAPOperationsError, "operations error"},
};

} // namespace

ZPErr CLDAPHandler::SendBindResult(ZPErr status) {
    int code = kLDAPSuccess;
    if (status != 0) {
        const ErrorReply& row = FindErrorReply(kLDAPBindErrors, status);
        LDAPLog(kLogLDAPMsg, 2, "Bind refused, code %d: %s", int(status), row.text);
        code = row.reply;
    }
    uint32_t id = fCurrent ? fCurrent->messageID : 0;
    ZPErr r;
    if (fCurrent && fCurrent->operation == 3) {
        // A search whose guest login failed is answered as a search.
        r = SendResponse(id, code == kLDAPSuccess ? code : kLDAPOperationsError, 5, nullptr, nullptr);
    } else {
        r = SendBindResponse(id, code);
    }
    fCurrent.reset();
    return r;
}

ZPErr CLDAPHandler::SendBindRefusal(int code, const char* message) {
    ZPErr r = SendResponse(fCurrent ? fCurrent->messageID : 0, code, 1, nullptr, message);
    fCurrent.reset();
    return r;
}

int CLDAPHandler::AbandonRequest(int32_t id) {
    if (fCurrent && int32_t(fCurrent->messageID) == id) {
        if (fCurrent->search) {
            fCurrent->search->state = LDAPSearchRequest::kDone;
        } else {
            SendResponse(uint32_t(id), 0, 1, "", "Request was abandoned");
        }
        return 0;
    }
    for (auto it = fQueue.begin(); it != fQueue.end(); ++it)
        if (int32_t((*it)->messageID) == id) {
            fQueue.erase(it);
            break;
        }
    return 0;
}

struct CLDAPHandler::Operation {
    int protocolOp;
    uint8_t gates;
    int (CLDAPHandler::*start)(const LDAPMessageHead& head, LDAPRequest* request);
};

const CLDAPHandler::Operation* CLDAPHandler::FindOperation(int protocolOp) {
    static const Operation kOperations[] = {
        {kOpBind, kOpLogsIn, &CLDAPHandler::StartBind},
        {kOpUnbind, kOpAtOnce, &CLDAPHandler::StartUnbind},
        {kOpSearch, kOpLogsInFirst, &CLDAPHandler::StartSearch},
        {kOpModify, kOpRefused, nullptr},
        {kOpAdd, kOpRefused, nullptr},
        {kOpDelete, kOpRefused, nullptr},
        {kOpModifyDN, kOpRefused, nullptr},
        {kOpCompare, kOpRefused, nullptr},
        {kOpAbandon, kOpAtOnce, &CLDAPHandler::StartAbandon},
    };
    for (const Operation& o : kOperations)
        if (o.protocolOp == protocolOp) return &o;
    return nullptr;
}

int CLDAPHandler::StartBind(const LDAPMessageHead& head, LDAPRequest* request) {
    request->bind = std::make_unique<LDAPBindData>();
    int result = DecodeBindRequest(head.request, request->bind.get());
    if (result == 0 || result == kLDAPAuthMethodNotSupported) {
        if (request->bind->version == 2 || request->bind->version == 3) fVersion = uint32_t(request->bind->version);
    }
    if (result == 0 && !fCurrent && fQueue.empty()) {
        CopyText(fBoundName, sizeof fBoundName, request->bind->name);
        CopyText(fPassword, sizeof fPassword, request->bind->password);
    }
    return result;
}

int CLDAPHandler::StartUnbind(const LDAPMessageHead&, LDAPRequest*) {
    if (fSession) fSession->Logout(fBoundName[0] ? 1 : 0, -1);
    if (fStream) fStream->Close();
    return 0;
}

int CLDAPHandler::StartSearch(const LDAPMessageHead& head, LDAPRequest* request) {
    request->search = std::make_unique<LDAPSearchRequest>();
    int result = DecodeSearchRequest(request->search.get(), head.request);
    if (result == 0) result = DecodeSearchControls(request->search.get(), head.request->next);
    return result;
}

int CLDAPHandler::StartAbandon(const LDAPMessageHead& head, LDAPRequest*) {
    int32_t id = 0;
    if (DecodeAbandonRequest(head.request, &id) == 0) AbandonRequest(id);
    return 0;
}

int CLDAPHandler::ProcessMessage(const uint8_t* message, uint32_t length, int* loginNeeded) {
    *loginNeeded = 0;
    LDAPLog(kLogLDAPMsg, 4, "Processing LDAPMessage of length %u", length);
    DumpMessage(fTask, "Received LDAPMessage", message, length);
    const uint8_t* cursor = message;
    std::unique_ptr<CASN1Type> root(ASN1DecodeValue(cursor, length));
    LDAPMessageHead head;
    int result = 0;
    auto request = std::make_unique<LDAPRequest>();
    if (!root) {
        LDAPLog(kLogLDAPMsg, 1, "Invalid ASN.1 encountered while decoding ldap message");
        result = kLDAPProtocolError;
    } else if (!ReadLDAPMessageHead(root.get(), &head) || !head.hasID || head.messageID == 0 || head.protocolOp < 0) {
        LDAPLog(kLogLDAPMsg, 1, "Error decoding ldap message");
        result = kLDAPProtocolError;
        head.protocolOp = -1;
    } else {
        request->operation = uint32_t(head.protocolOp);
        request->messageID = head.messageID;
        LDAPLog(kLogLDAPMsg, 5, "\tFound protocolOp %d", head.protocolOp);
        const Operation* o = FindOperation(head.protocolOp);
        if (!o) {
            LDAPLog(kLogLDAPMsg, 1, "\tUnknown protocolOp %d", head.protocolOp);
            result = kLDAPOperationsError;
        } else if (o->gates & kOpRefused) {
            LDAPLog(kLogLDAPMsg, 1, "\tUnhandled protocolOp %d", head.protocolOp);
            result = kLDAPUnwillingToPerform;
        } else {
            result = (this->*o->start)(head, request.get());
            if (o->gates & kOpAtOnce) return 0;
            if (result == 0 && ((o->gates & kOpLogsIn) || ((o->gates & kOpLogsInFirst) && fSearchFirst)))
                *loginNeeded = 1;
        }
    }
    if (result == 0) {
        // Requests run in the order they came: a new one goes behind those still queued.
        if (!fCurrent && fQueue.empty())
            fCurrent = std::move(request);
        else
            fQueue.push_back(std::move(request));
        return 0;
    }
    int op = head.protocolOp < 0 ? 24 : LDAPResponseOperation(head.protocolOp);
    if (op >= 0) {
        SendResponse(head.hasID && head.protocolOp >= 0 ? head.messageID : 0, result, op, nullptr, nullptr);
        if (op == 24 && result == kLDAPProtocolError) {
            if (fSession) fSession->Logout(fBoundName[0] ? 1 : 0, -1);
            if (fStream) fStream->Close();
        }
    }
    return result;
}

void CLDAPHandler::RunRequest() {
    if (!fCurrent) {
        if (fQueue.empty()) return;
        fCurrent = std::move(fQueue.front());
        fQueue.pop_front();
    }
    if (fCurrent->operation == 0) {
        // A bind after the login: answered here with the new name kept for the session.
        CopyText(fBoundName, sizeof fBoundName, fCurrent->bind->name);
        CopyText(fPassword, sizeof fPassword, fCurrent->bind->password);
        return;
    }
    LDAPSearchRequest* s = fCurrent->search.get();
    if (!s) {
        fCurrent.reset();
        return;
    }
    if (fWalkState != kWalkIdle) {
        WalkStep();
        if (fWalkState != kWalkIdle) return;
    }
    if (s->state == LDAPSearchRequest::kNew) {
        s->state = LDAPSearchRequest::kRunning;
        const char* cn = s->base.GetAttributeValue(kAttrCN);
        const bool container = !cn || !*cn;
        KnowBase(s);
        if (s->paged && s->pageSize == 0) {
            // A page size of 0 ends a paged search: nothing more is sent.
            s->state = LDAPSearchRequest::kDone;
            SendSearchDone(kLDAPSuccess);
        } else if (s->scope == 0 && (NormalizeDN(s->baseText).empty() || (!container && strcasecmp(cn, "Subschema") == 0))) {
            SendRootDSE(s);
            s->state = LDAPSearchRequest::kDone;
        } else if (s->scope == 0 && container && s->baseExists) {
            // A base search of a container known from the configuration: its entry, no listing.
            if (SendContainerEntry(s, s->baseDN) == 0) SendSearchDone(kLDAPSuccess);
            s->state = LDAPSearchRequest::kDone;
        } else {
            DirSearch(s);
        }
    }
    if (fCurrent && fCurrent->search && fCurrent->search->state == LDAPSearchRequest::kDone) fCurrent.reset();
}

namespace {

// What the subschema entry describes: the attribute types entries carry, by the syntax of their
// values, and the object classes they belong to.
const struct {
    const char* oid;
    const char* names;
    const char* syntax;
} kSchemaAttributes[] = {
    {"2.5.4.0", "'objectClass'", "1.3.6.1.4.1.1466.115.121.1.38"},
    {"2.5.4.3", "( 'cn' 'commonName' )", "1.3.6.1.4.1.1466.115.121.1.15"},
    {"2.5.4.4", "( 'sn' 'surname' )", "1.3.6.1.4.1.1466.115.121.1.15"},
    {"2.5.4.42", "'givenName'", "1.3.6.1.4.1.1466.115.121.1.15"},
    {"2.5.4.43", "'initials'", "1.3.6.1.4.1.1466.115.121.1.15"},
    {"0.9.2342.19200300.100.1.3", "'mail'", "1.3.6.1.4.1.1466.115.121.1.26"},
    {"2.5.4.20", "'telephoneNumber'", "1.3.6.1.4.1.1466.115.121.1.50"},
    {"2.5.4.11", "( 'ou' 'organizationalUnitName' )", "1.3.6.1.4.1.1466.115.121.1.15"},
    {"2.5.4.10", "( 'o' 'organizationName' )", "1.3.6.1.4.1.1466.115.121.1.15"},
    {"2.5.4.9", "( 'street' 'streetAddress' )", "1.3.6.1.4.1.1466.115.121.1.15"},
    {"2.5.4.7", "'l'", "1.3.6.1.4.1.1466.115.121.1.15"},
    {"2.5.4.8", "'st'", "1.3.6.1.4.1.1466.115.121.1.15"},
    {"2.5.4.6", "'c'", "1.3.6.1.4.1.1466.115.121.1.11"},
    {"2.5.4.17", "'postalCode'", "1.3.6.1.4.1.1466.115.121.1.15"},
    {"2.5.4.23", "'facsimileTelephoneNumber'", "1.3.6.1.4.1.1466.115.121.1.22"},
    {"1.3.6.1.4.1.250.1.57", "'labeledURI'", "1.3.6.1.4.1.1466.115.121.1.15"},
    {"0.9.2342.19200300.100.1.1", "( 'uid' 'userid' )", "1.3.6.1.4.1.1466.115.121.1.15"},
    {"userClass-oid", "'userClass'", "1.3.6.1.4.1.1466.115.121.1.15"},
    {"URL-oid", "'URL'", "1.3.6.1.4.1.1466.115.121.1.15"},
    {"2.5.18.10", "'subschemaSubentry'", "1.3.6.1.4.1.1466.115.121.1.12"},
    {"1.3.6.1.4.1.1466.101.120.5", "'namingContexts'", "1.3.6.1.4.1.1466.115.121.1.12"},
    {"1.3.6.1.4.1.1466.101.120.13", "'supportedControl'", "1.3.6.1.4.1.1466.115.121.1.38"},
    {"1.3.6.1.4.1.1466.101.120.15", "'supportedLDAPVersion'", "1.3.6.1.4.1.1466.115.121.1.27"},
    {"2.5.21.5", "'attributeTypes'", "1.3.6.1.4.1.1466.115.121.1.3"},
    {"2.5.21.6", "'objectClasses'", "1.3.6.1.4.1.1466.115.121.1.37"},
};
const char* const kSchemaClasses[] = {
    "( 2.5.6.0 NAME 'top' ABSTRACT MUST objectClass )",
    "( 2.5.6.6 NAME 'person' SUP top STRUCTURAL MUST ( sn $ cn ) MAY ( telephoneNumber ) )",
    "( 2.5.6.7 NAME 'organizationalPerson' SUP person STRUCTURAL MAY ( facsimileTelephoneNumber $ street $ "
    "postalCode $ st $ l $ ou ) )",
    "( 2.16.840.1.113730.3.2.2 NAME 'inetOrgPerson' SUP organizationalPerson STRUCTURAL MAY ( givenName $ "
    "initials $ mail $ uid $ labeledURI $ o $ userClass $ URL ) )",
    "( 2.5.6.9 NAME 'groupOfNames' SUP top STRUCTURAL MUST cn MAY ( mail $ o $ ou ) )",
    "( 2.5.20.1 NAME 'subschema' AUXILIARY MAY ( attributeTypes $ objectClasses ) )",
};

}  // namespace

// The DN under which the directory's entries are named: the configured domain as DC components.
std::string CLDAPHandler::NamingContext() const {
    std::string dc;
    const char* p = fDomain;
    while (*p) {
        const char* dot = strchr(p, '.');
        size_t n = dot ? size_t(dot - p) : strlen(p);
        if (n) dc += (dc.empty() ? "DC=" : ",DC=") + std::string(p, n);
        p += n;
        if (*p == '.') p++;
    }
    return dc;
}

ZPErr CLDAPHandler::SendRootDSE(LDAPSearchRequest* s) {
    LDAPLog(kLogLDAPMsg, 5, "Sending Base Object search response");
    CASN1Sequence msg;
    msg.AddChild(new (std::nothrow) CASN1Integer(int32_t(fCurrent->messageID)));
    auto* app = new (std::nothrow) CASN1Application(4);
    if (!app || !msg.head) {
        delete app;
        return SendSearchDone(kLDAPOperationsError);
    }
    msg.AddChild(app);
    auto* attrs = new (std::nothrow) CASN1Sequence();
    const char* cn = s->base.GetAttributeValue(kAttrCN);
    const bool rootBase = NormalizeDN(s->baseText).empty();
    const bool user = (s->attributeBits & kAttrObjectClass) != 0;
    const uint32_t op = s->rootDSEBits;
    std::string name;
    auto add = [&](const char* type, const char* value) {
        if (attrs) AddTo(attrs, MakeAttribute(fTask, type, value));
    };
    auto addAll = [&](const char* type, const std::vector<std::string>& values) {
        std::vector<const char*> v;
        for (const std::string& t : values) v.push_back(t.c_str());
        if (attrs && !v.empty()) AddTo(attrs, MakeAttributeValues(fTask, type, v.data(), int(v.size())));
    };
    if (cn && *cn) {
        // The subschema entry: what the entries carry and how their values are written.
        name = "cn=Subschema";
        if (user) addAll("objectClass", {"top", "subschema"});
        if (s->attributeBits & kAttrCN) add("cn", "Subschema");
        if (op & kRootAttributeTypes) {
            std::vector<std::string> types;
            for (const auto& a : kSchemaAttributes)
                types.push_back(std::string("( ") + a.oid + " NAME " + a.names + " SYNTAX " + a.syntax + " )");
            addAll("attributeTypes", types);
        }
        if (op & kRootObjectClasses) addAll("objectClasses", std::vector<std::string>(std::begin(kSchemaClasses), std::end(kSchemaClasses)));
    } else if (rootBase) {
        // The root DSE: its object classes, then the server's facts as operational attributes.
        add("objectClass", "top");
        add("objectClass", "subschema");
        std::string context = NamingContext();
        if ((op & kRootNamingContexts) && !context.empty()) add("namingContexts", context.c_str());
        if (op & kRootSubschemaSubentry) add("subschemaSubentry", "cn=Subschema");
        if (op & kRootSupportedControl) add("supportedControl", kLDAPPagedResultsOID);
        if (op & kRootSupportedLDAPVersion) addAll("supportedLDAPVersion", {"3", "2"});
    }
    CASN1OctString* object = NewText(name.c_str());
    if (!object || !attrs) {
        delete object;
        delete attrs;
        return SendSearchDone(kLDAPOperationsError);
    }
    app->AddChild(object);
    app->AddChild(attrs);
    ZPErr r = Send(msg);
    if (r == 0) r = SendSearchDone(kLDAPSuccess);
    return r;
}

void CLDAPHandler::KnowBase(LDAPSearchRequest* s) {
    const size_t rdns = NormalizeDN(s->baseText).size();
    const std::string context = NamingContext();
    if (rdns == 0 || (!context.empty() && NormalizeDN(s->baseText) == NormalizeDN(context.c_str()))) {
        s->baseExists = true;
        s->baseDN = rdns == 0 ? std::string() : context;
        return;
    }
    // The configured organization's names: its unit, the organization and the country.
    LDAPEntry org;
    if (fOrgUnit[0]) org.SetOU(fOrgUnit);
    if (fOrganization[0]) org.SetO(fOrganization);
    if (fCountry[0]) org.SetC(fCountry);
    NoteEntryDN(s, BuildDN(&org, 0x1180));
}

void CLDAPHandler::NoteEntryDN(LDAPSearchRequest* s, const char* dn) {
    if (s->baseExists || !dn || !*dn) return;
    const size_t common = DNCommonSuffix(dn, s->baseText);
    if (common == NormalizeDN(s->baseText).size()) {
        s->baseExists = true;
        s->baseDN = DNSuffix(dn, common);
    } else if (common > s->matchedRDNs) {
        s->matchedRDNs = common;
        s->matchedDN = DNSuffix(dn, common);
    }
}

ZPErr CLDAPHandler::SendContainerEntry(LDAPSearchRequest* s, const std::string& dn) {
    LDAPLog(kLogLDAPMsg, 5, "Sending the entry of %s", LDAPLogText(dn.c_str()).c_str());
    // The container's naming attribute is its first RDN's.
    LDAPEntry named;
    const size_t rdns = NormalizeDN(dn.c_str()).size();
    const std::string parent = DNSuffix(dn.c_str(), rdns - 1);
    ParseDN(&named, dn.substr(0, rdns > 1 ? dn.size() - parent.size() : dn.size()).c_str());
    static const struct {
        uint32_t mask;
        const char* objectClass;
    } kKinds[] = {{kAttrOU, "organizationalUnit"}, {kAttrO, "organization"}, {kAttrC, "country"}};
    CASN1Sequence msg;
    msg.AddChild(new (std::nothrow) CASN1Integer(int32_t(fCurrent->messageID)));
    auto* app = new (std::nothrow) CASN1Application(4);
    auto* attrs = new (std::nothrow) CASN1Sequence();
    CASN1OctString* object = NewText(dn.c_str());
    if (!msg.head || !app || !attrs || !object) {
        delete app;
        delete attrs;
        delete object;
        return SendSearchDone(kLDAPOperationsError);
    }
    msg.AddChild(app);
    app->AddChild(object);
    app->AddChild(attrs);
    const char* kind = "domain";
    for (const auto& k : kKinds) {
        const char* v = named.GetAttributeValue(k.mask);
        if (!v || !*v) continue;
        kind = k.objectClass;
        if (s->attributeBits & k.mask) AddTo(attrs, MakeAttribute(fTask, AttributeNameForMask(k.mask), v));
        break;
    }
    if (s->attributeBits & kAttrObjectClass) {
        const char* classes[] = {"top", kind};
        AddTo(attrs, MakeAttributeValues(fTask, "objectClass", classes, 2));
    }
    return Send(msg);
}

ZPErr CLDAPHandler::EndWalk(LDAPSearchRequest* s) {
    s->state = LDAPSearchRequest::kDone;
    if (!s->baseExists) {
        LDAPLog(kLogLDAPMsg, 3, "Search base %s not found", LDAPLogText(s->baseText).c_str());
        return SendResponse(fCurrent->messageID, kLDAPNoSuchObject, 5, s->matchedDN.c_str(), nullptr);
    }
    const char* cn = s->base.GetAttributeValue(kAttrCN);
    if (s->scope == 0 && (!cn || !*cn))
        if (ZPErr r = SendContainerEntry(s, s->baseDN)) return r;
    return SendSearchDone(kLDAPSuccess);
}

int CLDAPHandler::DirSearch(LDAPSearchRequest* s) {
    char key[1024] = {};
    const char* baseCN = s->base.GetAttributeValue(kAttrCN);
    const bool parentKnown = s->matchedRDNs + 1 == NormalizeDN(s->baseText).size();
    if (baseCN && *baseCN && parentKnown) {
        // The directory's people are its leaves: the base's own name finds all a search of it can
        // give, and its unit is known to exist.
        CopyText(key, sizeof key, baseCN);
    } else if (!s->baseExists) {
        // A unit not known from the configuration is learnt from the people in it (and a missing
        // base's longest existing part from all of them): all are read.
    } else if (FilterHasOr(&s->filter) || !FindSearchKey(&s->filter, key, sizeof key)) {
        key[0] = 0;
    }
    s->state = LDAPSearchRequest::kRunning;
    s->startTime = ZPGetCachedDateTime();
    if (key[0]) {
        if (char* at = strrchr(key, '@')) *at = ',';
        if (char* comma = strrchr(key, ',')) {
            // A name at the own domain or site is the name alone.
            if (strcasecmp(comma + 1, fDomain) == 0 || (fSite[0] && strcasecmp(comma + 1, fSite) == 0)) *comma = 0;
        }
    }
    uint32_t options = 14 | (FilterTestsMail(&s->filter) ? 0x20 : 0);
    ZPErr r = fSession ? fSession->DirSearch(key, options, 0) : kInetErrConnGone;
    LDAPLog(kLogLDAPMsg, 5, "DirSearch(\"%s\") returns %d", LDAPLogText(key).c_str(), r);
    if (r != 0) {
        s->state = LDAPSearchRequest::kDone;
        SendSearchDone(kLDAPOther);
        return kLDAPOther;
    }
    // The walk over the answer's rows goes one row per step of the session (WalkStep), in the
    // order the rows arrive, so that messages that come meanwhile (an abandon) are read.
    ViewFilter& view = fSession->fViewFilter;
    view.Reset();
    view.ShowFlags |= ViewFilter::kAscending;
    fWalkState = kWalkFirst;
    return 0;
}

uint32_t CLDAPHandler::WalkWaitMillis() const {
    const LDAPSearchRequest* s = fCurrent && fCurrent->search ? fCurrent->search.get() : nullptr;
    if (!s || !s->timeLimit) return UINT32_MAX;
    // WalkStep ends the search once more than timeLimit seconds have been spent.
    int64_t left = int64_t(s->timeLimit) - (int64_t(ZPGetCachedDateTime()) - int64_t(s->startTime));
    return left < 0 ? 1 : uint32_t(std::min<int64_t>(left + 1, 3600) * 1000);
}

void CLDAPHandler::WalkStep() {
    fWalkWaiting = false;
    LDAPSearchRequest* s = fCurrent && fCurrent->search ? fCurrent->search.get() : nullptr;
    if (!fSession || !fSession->IsConnValid()) {
        if (s && s->state != LDAPSearchRequest::kDone) {
            s->state = LDAPSearchRequest::kDone;
            SendSearchDone(kLDAPOther);
        }
        fWalkState = kWalkIdle;
        return;
    }
    // An abandoned search reads no further rows: its listing is closed at once.
    if (!s || s->state == LDAPSearchRequest::kDone) fWalkState = kWalkEnd;
    // Rows that have arrived are taken a few at a time, and the end follows in the same step, so
    // that a short answer leaves in one go; messages are read between the steps.
    for (int taken = 0; taken < kRowsPerStep && (fWalkState == kWalkFirst || fWalkState == kWalkNext); taken++) {
        CMessageListData* rows = fSession->GetObjectAttachmentList(-1);
        MLItem* item = nullptr;
        int32_t r = !rows                      ? 1
                    : fWalkState == kWalkFirst ? fSession->GetFirstMLItemPtr(&item, 0, rows)
                                               : fSession->GetNextMLItemPtr(&item, 0, rows);
        if (r == 0 && item) {
            ProcessEntry(item, 0, 0);
            fWalkState = kWalkNext;
        } else if (r == 2) {
            // Rows still arriving; a time limit that passes meanwhile ends the search.
            int64_t spent = int64_t(ZPGetCachedDateTime()) - s->startTime;
            if (s->timeLimit && (spent < 0 || spent > int64_t(s->timeLimit))) {
                s->state = LDAPSearchRequest::kDone;
                SendSearchDone(kLDAPTimeLimitExceeded);
                fWalkState = kWalkEnd;
            } else {
                fWalkWaiting = true;
                return;
            }
        } else {
            fWalkState = kWalkEnd;
        }
        // A search that has ended, or reached its size limit (answered by the end step).
        if (s->state == LDAPSearchRequest::kDone || s->state == LDAPSearchRequest::kSizeLimitReached || s->pageFull)
            fWalkState = kWalkEnd;
    }
    if (fWalkState == kWalkEnd) {
        ProcessEntry(nullptr, 0, 3);
        fSession->CloseObject(-1);
        fWalkState = kWalkIdle;
    }
}

// The user's information object (by client id) gives uid, street, telephone number, fax, comment
// and custom id, where it has them. Only the object opened here is closed again: when the open
// fails, the current object is still the search listing, which the walk goes on reading.
void CLDAPHandler::AddUserInformation(LDAPEntry* e, uint32_t clientID) {
    if (!fSession) return;
    int16_t listing = fSession->GetCurrentObjID();
    ZPErr r = fSession->OpenUserInfo(clientID, nullptr);
    LDAPLog(kLogLDAPMsg, 6, "OpenUserInfo(%u) returns %d", unsigned(clientID), int(r));
    if (r == 0) {
        CInetObject* info = fSession->GetInetObject(-1);
        if (info)
            (void)ZPWaitUntil(
                [&] {
                    return fSession->IsObjectSetUp(-1) || info->State.state == kObjError || !fSession->IsConnValid();
                },
                [&](uint32_t) { fSession->IdleConn(1); }, ZPWaitLimit{.passes = 10000});
        if (info && fSession->IsObjectSetUp(-1) && info->State.state != kObjError) {
            static const struct {
                int16_t field;
                uint32_t mask;
            } kFields[] = {{1201, kAttrUID},     {1205, kAttrStreet},  {1206, kAttrTelephone},
                           {1207, kAttrFax},     {1224, kAttrComment}, {1272, kAttrCustomID}};
            FieldList* fields = fSession->GetObjectFormFields(-1);
            for (const auto& f : kFields) {
                FieldValue* v = fields ? FindFieldValue(fields, f.field, 0) : nullptr;
                uint64_t n = 0;
                const uint8_t* data = v ? GetFieldValueData(v, &n) : nullptr;
                if (!data) continue;
                char value[256];
                n = std::min<uint64_t>(n, sizeof value - 1);
                memcpy(value, data, size_t(n));
                value[n] = 0;
                if (value[0]) e->SetAttributeValue(f.mask, value);
            }
        }
    }
    if (fSession->IsConnValid() && fSession->GetCurrentObjID() != listing) fSession->CloseObject(-1);
}

int CLDAPHandler::ProcessEntry(const MLItem* item, int32_t status, int mode) {
    if (!fCurrent || !fCurrent->search) return 0;
    LDAPSearchRequest* s = fCurrent->search.get();
    if (s->state == LDAPSearchRequest::kDone) return 0;
    if (s->state == LDAPSearchRequest::kSizeLimitReached || status != 0 || mode == 3 || !item) {
        int code = s->state == LDAPSearchRequest::kSizeLimitReached ? kLDAPSizeLimitExceeded
                   : mode == 3                                      ? kLDAPSuccess
                                                                    : kLDAPOther;
        if (code == kLDAPSuccess) return EndWalk(s);
        s->state = LDAPSearchRequest::kDone;
        return SendSearchDone(code);
    }
    if (s->timeLimit) {
        int64_t spent = int64_t(ZPGetCachedDateTime()) - s->startTime;
        if (spent < 0 || spent > int64_t(s->timeLimit)) {
            s->state = LDAPSearchRequest::kDone;
            return SendSearchDone(kLDAPTimeLimitExceeded);
        }
    }
    if (!fServerCP) fServerCP = fSession ? fSession->GetServerCharset() : 0;
    LDAPEntry e;
    char text[256] = {}, ou[256] = {};
    uint32_t clientID = item->UID;
    if (RowText(item, 7006, text, sizeof text)) clientID = uint32_t(strtoul(text, nullptr, 10));
    if (fUserInfoMode == 0)
        e.SetUID(clientID);
    else
        AddUserInformation(&e, clientID);
    if (!RowText(item, 8010, text, sizeof text)) {
        size_t n = item->name[0];
        memcpy(text, item->name + 1, n);
        text[n] = 0;
    }
    RowText(item, 5004, ou, sizeof ou);
    LDAPLog(kLogLDAPMsg, 6, "Entry: objname='%s', ouname=%s", LDAPLogText(text).c_str(),
            LDAPLogText(ou).c_str());
    if (char* comma = strrchr(text, ',')) *comma = 0;
    char name[256] = {};
    if (fVersion >= 3 && fServerCP && fServerCP != kCPUTF8)
        CharsetConvertString(text, fServerCP, name, sizeof name, kCPUTF8, kLineEndSource);
    else
        CopyText(name, sizeof name, text);
    e.SetCN(name);
    SplitCommonName(fTask, &e, fServerCP ? fServerCP : kCPUTF8);
    if (fCountry[0]) e.SetC(fCountry);
    if (fOrganization[0]) e.SetO(fOrganization);
    if (ou[0])
        e.SetOU(ou);
    else if (fOrgUnit[0])
        e.SetOU(fOrgUnit);
    NoteEntryDN(s, BuildDN(&e, 0x1182));
    const bool filterTestsMail = FilterTestsMail(&s->filter);
    if (filterTestsMail || (s->attributeBits & kAttrMail)) AddItemMailValues(&e, item, fAliasSetting, filterTestsMail);
    int32_t userClass = int32_t((item->status >> 8) & 0xFF);
    if (MatchesFilter(&e, userClass, &s->filter, fServerCP ? fServerCP : kCPUTF8) == 1) return SendSearchEntry(&e, item);
    return 0;
}

ZPErr CLDAPHandler::SendSearchEntry(LDAPEntry* e, const MLItem* item) {
    LDAPSearchRequest* s = fCurrent->search.get();
    // Only entries inside the search's base and scope; the configured naming context holds them all.
    const char* dn = BuildDN(e, 0x1182);
    const std::string context = NamingContext();
    const bool wholeDirectory = NormalizeDN(s->baseText).empty() ||
                                (!context.empty() && NormalizeDN(s->baseText) == NormalizeDN(context.c_str()));
    if (wholeDirectory ? s->scope == 0 : !DNInScope(dn, s->baseText, s->scope)) return 0;
    if (s->paged) {
        // Entries of earlier pages are passed over; one match beyond the page ends it.
        s->matched++;
        if (s->matched <= s->pageOffset) return 0;
        if (s->matched > s->pageOffset + uint32_t(s->pageSize)) {
            s->pageFull = true;
            return 0;
        }
    }
    if (s->sizeLimit) {
        s->sentCount++;
        if (s->sentCount > s->sizeLimit) {
            LDAPLog(kLogLDAPMsg, 5, "Reached search size limit");
            s->state = LDAPSearchRequest::kSizeLimitReached;
            return 0;
        }
    }
    int32_t userClass = int32_t((item->status >> 8) & 0xFF);
    uint32_t bits = s->attributeBits;
    LDAPLog(kLogLDAPMsg, 5, "Sending Search entry: Name='%s', UserClass=%d, attrBits=%08lx",
            LDAPLogText(e->GetAttributeValue(kAttrCN)).c_str(), int(userClass), (unsigned long)bits);
    CompleteMailAndURL(e, item, bits, fAliasSetting, fDomain, userClass);
    CASN1Sequence msg;
    msg.AddChild(new (std::nothrow) CASN1Integer(int32_t(fCurrent->messageID)));
    auto* app = new (std::nothrow) CASN1Application(4);
    auto* attrs = new (std::nothrow) CASN1Sequence();
    CASN1OctString* object = NewText(BuildDN(e, 0x1182));
    if (!msg.head || !app || !attrs || !object) {
        delete app;
        delete attrs;
        delete object;
        return kInetErrMemory;
    }
    msg.AddChild(app);
    app->AddChild(object);
    app->AddChild(attrs);
    auto single = [&](uint32_t mask) {
        const char* v = e->GetAttributeValue(mask);
        if ((bits & mask) && v && *v) AddTo(attrs, MakeAttribute(fTask, AttributeNameForMask(mask), v));
    };
    if (bits & kAttrObjectClass) AddTo(attrs, MakeAttribute(fTask, "objectClass", ObjectClassForUserClass(userClass)));
    if (bits & kAttrUserClass) {
        const char* uc = userClass == 2 || userClass == 12 ? nullptr
                         : userClass == 5                  ? "Remote Name"
                         : userClass == 8                  ? "Remote"
                                                           : "Regular";
        if (uc) AddTo(attrs, MakeAttribute(fTask, "userClass", uc));
    }
    single(kAttrCN);
    single(kAttrTelephone);
    single(kAttrSN);
    // An attribute has at least one value: an entry without a given name has no givenName.
    single(kAttrGivenName);
    single(kAttrInitials);
    if ((bits & kAttrMail) && e->HasMail()) {
        std::vector<const char*> mails;
        for (const char* m = e->FirstMail(); m; m = e->NextMail()) mails.push_back(m);
        switch (fMailMode) {
        case 0:
            for (const char* m : mails) AddTo(attrs, MakeAttribute(fTask, "mail", m));
            break;
        case 2:
            AddTo(attrs, MakeAttribute(fTask, "mail", mails[0]));
            if (mails.size() > 1) AddTo(attrs, MakeAttributeValues(fTask, fOtherMail, mails.data() + 1, int(mails.size() - 1)));
            break;
        case 3:
            AddTo(attrs, MakeAttribute(fTask, "mail", mails[0]));
            for (size_t i = 1; i < mails.size(); i++) AddTo(attrs, MakeAttribute(fTask, fOtherMail, mails[i]));
            break;
        default: AddTo(attrs, MakeAttributeValues(fTask, "mail", mails.data(), int(mails.size()))); break;
        }
    }
    for (uint32_t mask : {kAttrOU, kAttrO, kAttrStreet, kAttrL, kAttrST, kAttrC, kAttrURL, kAttrUID}) single(mask);
    return Send(msg);
}

ZPErr CLDAPHandler::SendSearchDone(int code) {
    LDAPLog(kLogLDAPMsg, 5, "Sending SEARCH response, result=%u", unsigned(code));
    LDAPSearchRequest* s = fCurrent ? fCurrent->search.get() : nullptr;
    if (!s || !s->paged) return SendResponse(fCurrent ? fCurrent->messageID : 0, code, 5, nullptr, nullptr);
    std::unique_ptr<CASN1Sequence> m(NewLDAPResult(fCurrent->messageID, 5, code, nullptr, nullptr));
    if (!m) return kInetErrMemory;
    // The paged results control: a cookie that resumes after this page while entries remain.
    const std::string cookie =
        code == kLDAPSuccess && s->pageFull ? PagedCookie(s->pageOffset + uint32_t(s->pageSize)) : std::string();
    CASN1Sequence value;
    value.AddChild(new (std::nothrow) CASN1Integer(0));
    value.AddChild(new (std::nothrow) CASN1OctString(cookie.data(), uint32_t(cookie.size())));
    std::vector<uint8_t> bytes(size_t(value.GetEncodedSize()));
    value.Encode(bytes.data());
    auto* controls = new (std::nothrow) CASN1Context(0);
    auto* control = new (std::nothrow) CASN1Sequence();
    auto* oid = NewText(kLDAPPagedResultsOID);
    auto* data = new (std::nothrow) CASN1OctString(bytes.data(), uint32_t(bytes.size()));
    if (!controls || !control || !oid || !data) {
        delete controls;
        delete control;
        delete oid;
        delete data;
        return kInetErrMemory;
    }
    control->AddChild(oid);
    control->AddChild(data);
    controls->AddChild(control);
    m->AddChild(controls);
    return Send(*m);
}
