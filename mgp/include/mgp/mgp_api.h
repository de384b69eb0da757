// The MGP session API: open a session to a peer (or listen and accept), poll it, send and receive
// messages, close it. Every call takes the handle MGPOpen or MGPAccept handed out and checks it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mgp/mgp_codec.h"
#include "zp/zp_types.h"

class CMGP;
typedef CMGP* MGPHandle;
typedef ZPErr (*MGPWaitFn)(void* arg);

// Connection types.
enum : int32_t { kMGPConnPipe = 0, kMGPConnTCP = 8, kMGPConnSerial = 9, kMGPConnUDP = 19 };

// MGPStatus flags (while connecting: the session's; once open: the link's).
enum : uint32_t {
    kMGPStatusUp = 0x01,       // connected / link open
    kMGPStatusRoom = 0x02,     // link: room for a message
    kMGPStatusLine = 0x04,     // link: line open
    kMGPStatusFailed = 0x08,   // attempt failed / link dead or closed
    kMGPStatusWaiting = 0x20,  // dialling or listening
};

int MGPCheckHandle(MGPHandle h);  // 1 valid, 0 invalid (with a console line)

// Profile texts are "KEY = value" lines. TCP keys: SERVER, TCPREMPORT, TCPLISTEN, TCPLOCPORT,
// BINDADDR, PROXYADDR, PROXYPORT; link keys: MGPWINSZ, MGPPKTSZ, MGP2, MGPLKPSZ, MGPENCRYPT,
// MGPNEWENC, MGPENCROVRD. A listening session (TCPLISTEN = 1, listen flag 1) hands out accepted
// sessions through MGPAccept.
ZPErr MGPOpen(MGPHandle* out, int32_t connType, const char* profile, const char* settings, const void* value3,
              const void* value4, const void* value5, MGPWaitFn idle, int32_t flags);
// An accepted session's link reads and writes the handshake framing; the server side answers
// the peer's class-51 request with MGPAnswerHandshake.
ZPErr MGPAccept(MGPHandle* out, MGPHandle listening, int32_t connType, const char* profile, MGPWaitFn idle,
                int32_t flags);
ZPErr MGPDispose(MGPHandle h);
ZPErr MGPEnd();

ZPErr MGPPoll(MGPHandle h);
ZPErr MGPStatus(MGPHandle h, uint32_t* flags, uint8_t* info);  // info: 295 bytes or null
ZPErr MGPClose(MGPHandle h);
void MGPSetDebug(MGPHandle h, const char* profile);
ZPErr MGPWaitTransmit(MGPHandle h);

ZPErr MGPSend(MGPHandle h, int cls, const tMGPMsg* record, bool replyForm);
// With a given length, a class without a codec row (70-127) is sent as the record's bytes.
ZPErr MGPSendLength(MGPHandle h, int cls, const tMGPMsg* record, int length, bool replyForm);
// *cls 0: nothing waiting. Class 51 is delivered in wire order.
ZPErr MGPReceive(MGPHandle h, int* cls, tMGPMsg* record, int* replyForm);
// MGPReceive that also gives the delivered message's body length (0 when nothing was delivered).
// A body the codec refuses still comes with its class (and the received bytes in the record)
// together with the codec's error.
ZPErr MGPReceiveEx(MGPHandle h, int* cls, tMGPMsg* record, int* replyForm, int* length);
ZPErr MGPSendRaw(MGPHandle h, int cls, tMGPMsg* record, int length, bool replyForm);
ZPErr MGPReceiveRaw(MGPHandle h, int* cls, tMGPMsg* buffer);

// Server side of the class-51 handshake: answers the request MGPReceive delivered (wire order)
// with result (0 accepts), agreeing header form, packet size, window and, when allowed and asked
// for, the Legacy cipher; on acceptance the link then runs with the agreed parameters.
ZPErr MGPAnswerHandshake(MGPHandle h, const tMGPMsg* request, uint16_t result, uint16_t serverVersion,
                         bool allowEncryption);
// The keystream state an accepted byte-stream session announces in its handshake answer (set
// before MGPAnswerHandshake; a server with a reproducible byte stream fixes it).
void MGPSetHandshakeState(MGPHandle h, uint32_t state);
// Why the link failed, as a short text; empty while it has not: a bad frame (bad check, out of
// sequence, control frame on a stream), the peer's close ("peer closed the connection", "peer
// vanished in the middle of a frame") or a transport error.
void MGPGetFailure(MGPHandle h, char* text, size_t size);
// A TCP stream link normally skips bytes that do not start a frame and resynchronises on the id
// bytes; strict, a stream that does not start with a frame, or a header with a foreign id or an
// over-long length, ends the link instead (a server that trusts no peer to lose a frame boundary).
void MGPSetStrictFraming(MGPHandle h, bool on);
// The frame trace lines of the session's link (debug keys DLSEND, DLRCV, DLERRS) go to sink,
// without their line end, instead of the console.
typedef void (*MGPTraceSink)(void* arg, const char* line);
void MGPSetTraceSink(MGPHandle h, MGPTraceSink sink, void* arg);
// Test mode of a TCP stream link: each frame it sends waits for the next one, which goes out
// first (the peer sees its frames out of sequence).
void MGPSetSendReorder(MGPHandle h, bool on);
// Joins two pipe sessions (connection type 0) of this process into one in-process link.
ZPErr MGPConnectPipe(MGPHandle a, MGPHandle b, uint32_t serverVersion);
// The local port of a listening (or connected) TCP session; 0 when there is none.
uint16_t MGPListenPort(MGPHandle h);
// For an event loop that waits on many sessions: the sockets of a TCP session (a listening
// session has one per address family it listens on) are written to fds; returns their number
// (0 for other sessions). The session keeps owning them.
int MGPGetDescriptors(MGPHandle h, int* fds, int max);
// MGPSendLength (length -1: the codec's length) that never waits for room: kMGPErrWouldBlock, with
// nothing queued, when the link cannot take the message now. Try again once MGPOutputPending
// turns false or the socket is writable.
ZPErr MGPTrySend(MGPHandle h, int cls, const tMGPMsg* record, int length, bool replyForm);
// The link holds frames the socket has not taken yet (MGPPoll pushes them on).
bool MGPOutputPending(MGPHandle h);
// While held, a send queues its frame without writing it: the frames of a burst go out together
// when the window is full, on the next poll or receive, or when the hold is released (which
// writes what is queued). Release it before waiting for the peer.
ZPErr MGPHoldOutput(MGPHandle h, bool hold);
// The link holds a received message that MGPReceive has not delivered yet. A send reads what the
// socket holds into the link, so an event loop cannot rely on the socket alone to say that input
// waits.
bool MGPInputPending(MGPHandle h);
// Nothing for MGPReceive to do until the session's socket has its next event: a TCP session
// with no frame to send, acknowledge or deliver, no input held, no input event since the last
// look and no status check due. A loop over many idle sessions skips their receive then; the
// look itself takes the input event, so after a false answer the caller must receive.
bool MGPQuiet(MGPHandle h);
// The peer has ended its stream and the session has taken every byte of it: no frame can arrive
// any more (a TCP session only). A client's link then waits for nothing but its status check.
bool MGPInputEnded(MGPHandle h);
// The running task waits for the session's input: until its socket has input (or room, while the
// link holds frames to send), a task wake, or micros pass. Input the link or its transport
// already holds ends the wait after a plain yield.
// also: more sockets (the caller's own) whose input ends the wait too.
void MGPWaitInput(MGPHandle h, uint32_t micros, const int64_t* also = nullptr, int alsoCount = 0);

uint32_t MGPGetPacketSize(MGPHandle h);
void MGPSetReplyMark(MGPHandle h, bool on);
void MGPSetServerVersion(MGPHandle h, uint32_t v);
uint32_t MGPGetServerVersion(MGPHandle h);
void MGPSetClientVersion(MGPHandle h, uint32_t v);
uint32_t MGPGetClientVersion(MGPHandle h);
void MGPSetOwner(MGPHandle h, void* owner);
void* MGPGetOwner(MGPHandle h);
ZPErr MGPGetAddressText(MGPHandle h, int32_t kind, char* text, size_t size);

ZPErr MGPSetKeys(MGPHandle h, uint32_t kind, const uint8_t* sendKey, int sendLen, const uint8_t* receiveKey,
                 int receiveLen);
uint32_t MGPGetCipher(MGPHandle h);
int16_t MGPGetEncryptOverride(MGPHandle h);
void MGPCipherMasks(int32_t setting, uint32_t* proposed, uint32_t* accepted);

typedef void (*MGPSendHook)(MGPHandle h, int cls, const tMGPMsg* record, bool replyForm);
typedef void (*MGPSendLengthHook)(MGPHandle h, int cls, const tMGPMsg* record, int length, bool replyForm);
typedef void (*MGPReceiveHook)(MGPHandle h, int cls, const tMGPMsg* record, int replyForm);
void MGPSetTraceHooks(MGPSendHook send, MGPSendLengthHook sendLength, MGPReceiveHook receive);
typedef int (*MGPTraceFn)(int level, const char* format, ...);
extern MGPTraceFn MGPTraceHook;
int MGPTrace(int level, const char* format, ...);
