// Pieces of directory protocol messages that do not depend on a session: the head of an
// LDAPMessage, the bind and abandon requests, LDAPResult responses and the message dump.
#pragma once

#include "ldap/asn1.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Result codes the server sends.
enum : int {
    kLDAPSuccess = 0,
    kLDAPOperationsError = 1,
    kLDAPProtocolError = 2,
    kLDAPTimeLimitExceeded = 3,
    kLDAPSizeLimitExceeded = 4,
    kLDAPAuthMethodNotSupported = 7,
    kLDAPConfidentialityRequired = 13,
    kLDAPNoSuchObject = 32,
    kLDAPInvalidCredentials = 49,
    kLDAPUnavailableCriticalExtension = 12,
    kLDAPUnwillingToPerform = 53,
    kLDAPOther = 80,
};

// The object identifier of the notice of disconnection (an ExtendedResponse).
constexpr const char kLDAPNoticeOfDisconnection[] = "1.3.6.1.4.1.1466.20036";

// The response operation of a request operation, -1 for none (unbind, abandon); 24
// (ExtendedResponse) for a message without an operation.
int LDAPResponseOperation(int protocolOp);

// The parts of a received LDAPMessage: SEQUENCE { INTEGER id, [OCTET STRING skipped], [APPLICATION op] ... }.
struct LDAPMessageHead {
    bool hasID = false;
    uint32_t messageID = 0;
    int protocolOp = -1;               // -1 when there is none
    const CASN1Type* request = nullptr;  // the application value of the operation
};
// False when the tree is not an LDAPMessage; the fields read so far stay set.
bool ReadLDAPMessageHead(const CASN1Type* root, LDAPMessageHead* head);

// What the first message of a session asks for, before a handler exists.
struct LDAPFirstMessage {
    enum Action {
        kDrop,       // not an LDAPMessage, or an unbind/abandon: end without a reply
        kHandler,    // create a handler of the version (search-first when it is a search)
        kRefuse,     // answer the response operation with the result code, then drop the handler
    };
    Action action = kDrop;
    uint32_t version = 3;
    bool searchFirst = false;
    uint32_t messageID = 0;
    int responseOp = -1;
    int resultCode = 0;
};
// Looks at a session's first message (a whole LDAPMessage of length bytes).
LDAPFirstMessage DetectVersion(intptr_t taskID, const uint8_t* message, uint32_t length);

struct LDAPBindData {
    static constexpr size_t kNameMax = 63;
    static constexpr size_t kPasswordMax = 255;
    char name[kNameMax + 1] = {};
    char password[kPasswordMax + 1] = {};
    int32_t version = 0;
};
// Decodes a BindRequest: 0, kLDAPProtocolError (malformed, SASL or an unknown choice),
// kLDAPAuthMethodNotSupported (the Kerberos choices), or kLDAPInvalidCredentials for a name or
// password too long to be held whole (never cut: a cut password or name would log in as
// something the client did not send). A DN as name binds as its cn value.
int DecodeBindRequest(const CASN1Type* bind, LDAPBindData* data);
// The message ID an AbandonRequest names (INTEGER, or the raw contents of the primitive form);
// 0 or kLDAPProtocolError.
int DecodeAbandonRequest(const CASN1Type* abandon, int32_t* messageID);

// A new LDAPMessage holding an LDAPResult (code, matched DN, diagnostic message; null texts are
// empty), with the notice-of-disconnection name for an ExtendedResponse with protocolError.
// Null when memory runs out.
CASN1Sequence* NewLDAPResult(uint32_t messageID, int responseOp, int code, const char* matchedDN,
                             const char* message);
// The encoding of a tree; false when memory runs out.
bool EncodeLDAPMessage(const CASN1Type& message, std::vector<uint8_t>* out);
// Logs the bytes at "LDAPMsg" level 5 as quoted escape text, label first.
void DumpMessage(intptr_t taskID, const char* label, const uint8_t* bytes, size_t count);
// The dump's text pieces, as they are logged (for DumpMessage and its tests).
std::vector<std::string> DumpMessagePieces(const char* label, const uint8_t* bytes, size_t count);
