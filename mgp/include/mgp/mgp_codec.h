// The MGP message codec: turns a message record (host-order integers, length-prefixed strings in
// fixed slots) into the big-endian wire body of its class and back, in the request form (client
// to core server) or the reply form (core server to client), with the layouts of older peers.
#pragma once

#include <cstdint>

#include "zp/zp_types.h"

constexpr int kMGPMaxBody = 1056;  // largest message body, and the size of a record
constexpr int kMGPClassCount = 70; // classes 0-69; the link's command byte carries the class in 7 bits
constexpr uint8_t kMGPReplyMark = 0x80;

// The message classes the gateway sends by name (the class travels in the link's command byte).
enum : int {
    kMGPClassObjData = 8,        // object data: headers, entries, fields and forks of an object
    kMGPClassFieldUpdate = 9,    // one field record for an open object (or object -3, the login)
    kMGPClassDataChunk = 10,     // data for an open object: a piece of a fork, or a record of one kind
    kMGPClassDelete = 11,        // delete an object (and the core server's confirmation of one)
    kMGPClassClose = 12,         // close an open object
    kMGPClassFocus = 18,         // the object a client has in front
    kMGPClassDownload = 22,      // a download offered for an attachment
    kMGPClassSend = 26,          // send (file) a message or requeue it
    kMGPClassNameLookup = 30,    // look up a name in a directory list
    kMGPClassSelect = 34,        // select entries of a listing
    kMGPClassListUsers = 41,     // list the users of a user list
    kMGPClassSanity = 48,        // the link's keep-alive
    kMGPClassOpenSpecial = 63,   // open by reference or with options (a queued message, a rules folder)
    kMGPClassDataRange = 66,     // ask for (or, with no range, stop) a range of an object's data
};

// Status codes of the codec.
enum : ZPErr {
    kMGPErrNotSupported = 1017,  // a class without a row in the size table (70-127)
    kMGPErrNoFit = 1019,         // a body that does not fit a frame, or lengths that point past it
};

// One message body; offsets in the layouts are byte offsets into it.
struct tMGPMsg {
    uint8_t b[kMGPMaxBody];
};

// Default body sizes of the request and reply forms, by class.
struct tMGPBodySize {
    uint16_t request;
    uint16_t reply;
};
extern const tMGPBodySize MGPBodySize[kMGPClassCount];

// Encodes a record in the request form. On success *length is the body length. A body that would
// be larger than 1056 bytes is refused with kMGPErrNoFit and nothing is to be sent.
ZPErr MGPEncodeRequest(int cls, const tMGPMsg* record, tMGPMsg* body, int* length, uint32_t peerVersion);

// Encodes in the reply form. A given length of 0 or more is used unchanged; -1 computes it.
ZPErr MGPEncodeReply(int cls, const tMGPMsg* record, tMGPMsg* body, int givenLength, int* length,
                     uint32_t peerVersion);

// Decodes a received body. The record already holds the received bytes (the link copies them
// first); wire is the untouched copy from which packed strings are read. Nothing is read beyond
// bodyLength; a record whose lengths point past it gives kMGPErrNoFit. Record bytes beyond the
// body are zeroed.
ZPErr MGPDecodeRequest(int cls, const tMGPMsg* wire, tMGPMsg* record, int bodyLength, uint32_t peerVersion);
ZPErr MGPDecodeReply(int cls, const tMGPMsg* wire, tMGPMsg* record, int bodyLength, uint32_t peerVersion);

// The byte-order step alone, in place (the session API's raw send and receive). Subtype fields and
// the fields that the adapt step handles stay as they are.
void MGPSwapRequest(tMGPMsg* record, int cls);
void MGPSwapReply(tMGPMsg* record, int cls);

// The subtype and peer-version step, in place; receiving = false when sending.
void MGPAdaptRequest(tMGPMsg* record, int cls, bool receiving, uint32_t peerVersion);
void MGPAdaptReply(tMGPMsg* record, int cls, bool receiving, uint32_t peerVersion);

// The two shared blocks, swapped in place at the given address.
void MGPSwapBlock58(uint8_t* block);
void MGPSwapBlock86(uint8_t* block);

// Size of the fixed head that object-data (class 8) messages put before their data: 8. Any other
// class prints "GetFixedSize error\n" and gives 0.
int GetFixedSize(int cls);
