// The flat session API over CMGP, its link and its session.
#include "mgp/mgp_api.h"

#include <sys/epoll.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "../mgp_rt.h"
#include "data/data_hooks.h"
#include "sessions.h"
#include "zp/zp_clock.h"
#include "zp/zp_task.h"

namespace {
// A live handle's guard field holds its own address XORed with this value, so the same bytes at
// another address do not pass MGPCheckHandle.
constexpr uint64_t kGuard = 0x5A17C0DE9E3779B9ull;
// What the guard of a deallocated handle yields after the XOR with kGuard; it only selects the
// message, as the handle is refused either way.
constexpr uint64_t kDeadMarker = 0xDEAD10CCDEAD10CCull;

// Called only after the send or receive has succeeded; null turns a hook off.
MGPSendHook gSendHook = nullptr;
MGPSendLengthHook gSendLengthHook = nullptr;
MGPReceiveHook gReceiveHook = nullptr;
// The highest level MGPTrace writes: level 3 is printed, level 4 is not.
int gTraceLimit = 3;

// Pairs a link with its session for a connection type; *out is set only on success. Pipe and UDP
// can be opened but not accepted: with accepting set, a pipe falls through the UDP case to default
// and gives kMGPErrAddress.
ZPErr MakeOwner(int32_t type, CMGP** out, bool accepting) {
    CMGP* m = new (std::nothrow) CMGP;
    if (!m) return kMGPErrMemory;
    switch (type) {
        case kMGPConnTCP: m->link = new (std::nothrow) CDLStrm; break;
        case kMGPConnSerial: m->link = new (std::nothrow) CDLSerial; break;
        case kMGPConnPipe:
            if (!accepting) {
                m->link = new (std::nothrow) CDLPipe;
                m->session = new (std::nothrow) CSessMGP;
                break;
            }
            [[fallthrough]];
        case kMGPConnUDP:
            if (!accepting && type == kMGPConnUDP) {
                m->link = new (std::nothrow) CDLUDP;
                m->session = new (std::nothrow) CSessUDP;
                break;
            }
            [[fallthrough]];
        default: delete m; return kMGPErrAddress;
    }
    // TCP and serial set only the link above and share this session class.
    if (!m->session) m->session = new (std::nothrow) CSessTCP;
    if (!m->link || !m->session) {
        delete m;
        return kMGPErrMemory;
    }
    *out = m;
    return 0;
}
}  // namespace

// Returns 1 for a live handle, otherwise 0 after writing a console line. The comparison is signed,
// so null, small integers such as 0x10 and addresses with the top bit set are refused without
// being dereferenced. Any other value is read through, so it must point to readable memory.
int MGPCheckHandle(MGPHandle h) {
    if (int64_t(reinterpret_cast<intptr_t>(h)) < 0xFFFF) {
        mgp_rt::ConsolePrintf("MGP: Reference to invalid or NULL LCB (%p).\n", static_cast<void*>(h));
        return 0;
    }
    uint64_t x = h->guard ^ kGuard;
    if (x == uint64_t(reinterpret_cast<uintptr_t>(h))) return 1;
    if (x == kDeadMarker)
        mgp_rt::ConsolePrintf("MGP: Reference to deallocated LCB (%p).\n", static_cast<void*>(h));
    else
        mgp_rt::ConsolePrintf("MGP: Invalid LCB (%p != %p).\n", static_cast<void*>(h), reinterpret_cast<void*>(x));
    return 0;
}

// Opens the link, attaches the session to it, then opens the session; each step runs only if the
// one before succeeded. On failure the owner is deleted and *out is left as it was, so callers
// must go by the return value.
ZPErr MGPOpen(MGPHandle* out, int32_t connType, const char* profile, const char* settings, const void* value3,
              const void* value4, const void* value5, MGPWaitFn idle, int32_t flags) {
    CMGP* m = nullptr;
    ZPErr e = MakeOwner(connType, &m, false);
    if (e) return e;
    tMGPProfile p;
    p.profile = profile;
    p.settings = settings;
    p.value3 = value3;
    p.value4 = value4;
    p.value5 = value5;
    e = m->link->Open(idle, &p, flags);
    if (!e) e = m->session->Attach(m->link);
    if (!e) e = m->session->Open(connType, &p, flags);
    if (e) {
        delete m;
        return e;
    }
    *out = m;
    return 0;
}

// Takes one waiting connection from a listening handle. A return of 0 with *out null means that
// none was waiting, so callers must test both.
ZPErr MGPAccept(MGPHandle* out, MGPHandle listening, int32_t connType, const char* profile, MGPWaitFn idle,
                int32_t flags) {
    *out = nullptr;
    if (!MGPCheckHandle(listening)) return kMGPErrConnection;
    CDLSerial* ll = dynamic_cast<CDLSerial*>(listening->link);
    if (!ll || !ll->transport) return kMGPErrConnection;
    // Owned by this function until Adopt takes it over, so each earlier failure has to delete it.
    CSerIO* t = nullptr;
    ZPErr e = ll->transport->GetNewConnection(&t);
    if (e || !t) return e;
    // Checked after the connection was taken from the listener, so an unsupported type drops that
    // connection.
    if (connType != kMGPConnTCP && connType != kMGPConnSerial) {
        delete t;
        return kMGPErrAddress;
    }
    CMGP* m = nullptr;
    e = MakeOwner(connType, &m, true);
    if (e) {
        delete t;
        return e;
    }
    // A message link's frames go out as they are made: no waiting to coalesce small segments.
    t->Control(129);
    tMGPProfile p;
    p.profile = profile;
    e = m->link->Open(idle, &p, flags);
    if (!e) e = m->session->Attach(m->link);
    // Adopt gets the address of t and can change it; the failure path deletes whatever it leaves
    // there, and deleting null does nothing.
    if (!e) e = m->session->Adopt(&t, &p);
    if (e) {
        delete t;
        delete m;
        return e;
    }
    // A plain TCP session has no modem in front of it (as MGPOpen decides for type 8): its
    // hang-up closes the socket instead of sending modem commands to the peer.
    if (connType == kMGPConnTCP)
        if (CSessMdm* s = dynamic_cast<CSessMdm*>(m->session)) s->modemNumber = 0;
    // The peer's first frames are the handshake: read and write them in its framing. A bad
    // frame on a TCP stream ends the connection.
    m->link->PrepareHandshake();
    m->link->reliableTransport = 1;
    *out = m;
    return 0;
}

ZPErr MGPDispose(MGPHandle h) {
    if (!MGPCheckHandle(h)) return kMGPErrConnection;
    delete h;
    return 0;
}

ZPErr MGPEnd() { return 0; }

ZPErr MGPPoll(MGPHandle h) { return MGPCheckHandle(h) ? h->Poll() : kMGPErrConnection; }

// With a bad handle *flags is not written, so the return value must be checked before reading it.
ZPErr MGPStatus(MGPHandle h, uint32_t* flags, uint8_t* info) {
    if (!MGPCheckHandle(h)) return kMGPErrConnection;
    *flags = 0;
    return h->Status(flags, info);
}

ZPErr MGPClose(MGPHandle h) { return MGPCheckHandle(h) ? h->Close() : kMGPErrConnection; }

void MGPSetDebug(MGPHandle h, const char* profile) {
    if (MGPCheckHandle(h)) h->SetDebug(profile);
}

// Runs the link's Idle until its transport write state reads zero. A state word that is already
// zero, as gMGPNoTransportState always is, ends the wait at once.
ZPErr MGPWaitTransmit(MGPHandle h) {
    if (!MGPCheckHandle(h) || !h->link) return kMGPErrConnection;
    uint32_t start = ZPGetCachedDateTime();
    while (*h->link->transportWriteState) {
        ZPErr e = h->link->Idle();
        if (e) return e;
        // Unsigned subtraction stays right when the clock wraps. With a start of 100, the loop
        // goes on at 103 and fails at 104.
        if (ZPGetCachedDateTime() - start > 3) return kMGPErrConnection;
        ZPTaskYield();
    }
    return 0;
}

ZPErr MGPSend(MGPHandle h, int cls, const tMGPMsg* record, bool replyForm) {
    if (!MGPCheckHandle(h)) return kMGPErrConnection;
    // A length of -1 means that the caller gives none; MGPSendLength passes its own.
    ZPErr e = h->link->XmitPacket(cls, -1, record, nullptr, nullptr, replyForm, false);
    if (!e && gSendHook) gSendHook(h, cls, record, replyForm);
    return e;
}

ZPErr MGPSendLength(MGPHandle h, int cls, const tMGPMsg* record, int length, bool replyForm) {
    if (!MGPCheckHandle(h)) return kMGPErrConnection;
    ZPErr e = h->link->XmitPacket(cls, length, record, nullptr, nullptr, replyForm, false);
    if (!e && gSendLengthHook) gSendLengthHook(h, cls, record, length, replyForm);
    return e;
}

ZPErr MGPReceive(MGPHandle h, int* cls, tMGPMsg* record, int* replyForm) {
    return MGPReceiveEx(h, cls, record, replyForm, nullptr);
}

// *cls says whether a message came: 0 with a return of 0 means nothing was received. replyForm
// must not be null while a receive hook is set, because the hook call reads it.
ZPErr MGPReceiveEx(MGPHandle h, int* cls, tMGPMsg* record, int* replyForm, int* length) {
    if (length) *length = 0;
    if (!MGPCheckHandle(h)) {
        *cls = 0;
        return kMGPErrConnection;
    }
    ZPErr e = h->link->RecvPacket(cls, record, replyForm);
    // Filled in whenever a class was delivered, even if the call also returns an error.
    if (length && *cls) *length = h->link->receivedLength;
    if (!e && *cls && gReceiveHook) gReceiveHook(h, *cls, record, *replyForm);
    return e;
}

// Builds the frame here and hands it to PutPacket instead of going through XmitPacket. The record
// is swapped in place, so the caller's copy is in the other byte order afterwards and must not be
// sent again as it is.
ZPErr MGPSendRaw(MGPHandle h, int cls, tMGPMsg* record, int length, bool replyForm) {
    if (!MGPCheckHandle(h)) return kMGPErrConnection;
    // The frame's length field is a single byte.
    if (length < 0 || length > 255) return kMGPErrNoFit;
    if (replyForm)
        MGPSwapReply(record, cls);
    else
        MGPSwapRequest(record, cls);
    // Class at offset 3, checksum at 4 and 5, length at 6. The checksum bytes stay zero while
    // CalcCS runs, and the receiver has to clear them before it compares.
    uint8_t frame[kMGP1HeaderLength + 255] = {0, 0, 0, uint8_t(cls), 0, 0, uint8_t(length)};
    std::memcpy(frame + kMGP1HeaderLength, record->b, size_t(length));
    uint16_t c = CalcCS(frame, size_t(kMGP1HeaderLength + length));
    std::memcpy(frame + 4, &c, 2);
    ZPErr e = h->link->PutPacket(frame, kMGP1HeaderLength + length);
    // kMGPErrLinkAgain is reported to the caller as success.
    return e == kMGPErrLinkAgain ? 0 : e;
}

// Takes one frame and checks it as MGPSendRaw builds it. A frame with a wrong checksum is dropped
// with a return of 0 and *cls 0, just like no frame at all. The body is copied without any byte
// swapping.
ZPErr MGPReceiveRaw(MGPHandle h, int* cls, tMGPMsg* buffer) {
    *cls = 0;
    if (!MGPCheckHandle(h)) return kMGPErrConnection;
    uint8_t* f = nullptr;
    ZPErr e = h->link->GetPacket(&f);
    if (e || !f) return e;
    // Bytes past the received length read as zero instead of leftovers from an earlier message.
    std::memset(buffer->b, 0, sizeof buffer->b);
    int len = f[6];
    uint16_t carried;
    std::memcpy(&carried, f + 4, 2);
    f[4] = f[5] = 0;
    if (CalcCS(f, size_t(kMGP1HeaderLength + len)) == carried) {
        std::memcpy(buffer->b, f + kMGP1HeaderLength, size_t(len));
        *cls = f[3];
    }
    // Needed whether or not the checksum matched; the early return above has no frame to give
    // back.
    h->link->ReleasePacket(f);
    return 0;
}

// Answers a handshake request in the old form, then switches the link to the agreed one. The order
// matters: our reply must leave before the new form applies, and input is held until it does.
ZPErr MGPAnswerHandshake(MGPHandle h, const tMGPMsg* request, uint16_t result, uint16_t serverVersion,
                         bool allowEncryption) {
    if (!MGPCheckHandle(h)) return kMGPErrConnection;
    CDLink* l = h->link;
    // Swapped in a copy, so the caller's request stays as it was received.
    tMGPMsg req = *request;
    MGPSwapRequest(&req, 51);
    const uint8_t asked = req.b[8];
    uint16_t pkt, win;
    std::memcpy(&pkt, req.b + 10, 2);
    std::memcpy(&win, req.b + 12, 2);
    // The peer can lower our limits but not raise them, and zero means no preference: against our
    // 1024, a request for 512 gives 512, while 8192 or 0 gives 1024. The window follows the same
    // rule.
    if (pkt == 0 || pkt > l->negotiatedPacketSize) pkt = uint16_t(l->negotiatedPacketSize);
    if (win == 0 || int(win) > l->windowSize) win = uint16_t(l->windowSize);
    tMGPMsg rep;
    std::memset(&rep, 0, sizeof rep);
    std::memcpy(rep.b, &result, 2);
    uint8_t flags = asked & 0x40;
    // Bit 0x80 is granted only together with 0x40 and with the caller's consent: 0xC0 is answered
    // with 0xC0 if allowed and 0x40 if not, and 0x80 alone with 0.
    if ((asked & 0x80) && (asked & 0x40) && allowEncryption) flags |= 0x80;
    rep.b[8] = flags;
    std::memcpy(rep.b + 10, &pkt, 2);
    std::memcpy(rep.b + 12, &win, 2);
    std::memcpy(rep.b + 14, &serverVersion, 2);
    l->ApplyHandshake(rep.b, false, false, false);  // our sending state into offset 16
    tMGPMsg apply = rep;
    // The peer's next frame may already be here, in the agreed form: nothing is parsed until
    // that form is in force.
    l->holdReceive = 1;
    ZPErr e = l->XmitPacket(51, -1, &rep, nullptr, nullptr, true, false);
    // A nonzero result is a refusal: the reply has gone out, the link keeps its old form, and the
    // function returns 0 if the send succeeded.
    if (e || result) {
        l->holdReceive = 0;
        return e;
    }
    // From here on: the agreed form; the peer's announced state deciphers what it sends next.
    std::memcpy(apply.b + 16, req.b + 14, 4);
    l->ApplyHandshake(apply.b, true, false, false);
    l->SetServerVersion(serverVersion);
    l->holdReceive = 0;
    return 0;
}

// Joins two pipe handles by telling each end about the other. Both types are checked first, so a
// mismatch leaves neither end connected.
ZPErr MGPConnectPipe(MGPHandle a, MGPHandle b, uint32_t serverVersion) {
    if (!MGPCheckHandle(a) || !MGPCheckHandle(b)) return kMGPErrConnection;
    CDLPipe* pa = dynamic_cast<CDLPipe*>(a->link);
    CDLPipe* pb = dynamic_cast<CDLPipe*>(b->link);
    if (!pa || !pb) return kMGPErrAddress;
    pa->Connect(pb, serverVersion);
    pb->Connect(pa, serverVersion);
    return 0;
}

// 0 stands for a bad handle as well as for a session without a transport.
uint16_t MGPListenPort(MGPHandle h) {
    if (!MGPCheckHandle(h)) return 0;
    CSessMdm* s = dynamic_cast<CSessMdm*>(h->session);
    return s && s->transport ? s->transport->LocalPort() : 0;
}

int MGPGetDescriptors(MGPHandle h, int* fds, int max) {
    if (!MGPCheckHandle(h)) return 0;
    CSessMdm* s = dynamic_cast<CSessMdm*>(h->session);
    return s && s->transport ? s->transport->Descriptors(fds, max) : 0;
}

// Differs from MGPSend and MGPSendLength in the last XmitPacket argument; a negative length
// selects the form without one. Hooks run only on success, so a failed attempt that is repeated is
// not traced twice.
ZPErr MGPTrySend(MGPHandle h, int cls, const tMGPMsg* record, int length, bool replyForm) {
    if (!MGPCheckHandle(h)) return kMGPErrConnection;
    ZPErr e = h->link->XmitPacket(cls, length, record, nullptr, nullptr, replyForm, true);
    if (!e) {
        if (length >= 0 && gSendLengthHook) gSendLengthHook(h, cls, record, length, replyForm);
        if (length < 0 && gSendHook) gSendHook(h, cls, record, replyForm);
    }
    return e;
}

bool MGPOutputPending(MGPHandle h) { return MGPCheckHandle(h) && h->link && h->link->OutputPending(); }

// Releasing the hold runs Idle at once if frames have piled up, and the result of that run is
// returned.
ZPErr MGPHoldOutput(MGPHandle h, bool hold) {
    if (!MGPCheckHandle(h) || !h->link) return kMGPErrConnection;
    h->link->holdOutput = hold ? 1 : 0;
    if (hold || !h->link->OutputPending()) return 0;
    return h->link->Idle();
}

bool MGPInputPending(MGPHandle h) {
    if (!MGPCheckHandle(h) || !h->link) return false;
    if (h->link->InputPending()) return true;
    // Bytes the transport has read ahead are the link's input too: the socket will not tell of them.
    CSessMdm* s = dynamic_cast<CSessMdm*>(h->session);
    return s && s->transport && s->transport->InputHeld();
}

// Needs an open session (state 0), a settled link and a quiet transport. A session without a
// transport counts as not quiet.
bool MGPQuiet(MGPHandle h) {
    if (!MGPCheckHandle(h) || !h->link || h->state != 0) return false;
    if (!h->link->Settled()) return false;
    CSessMdm* s = dynamic_cast<CSessMdm*>(h->session);
    return s && s->transport && s->transport->Quiet();
}

// True only once the transport has ended and the input held by link and transport is used up, so a
// caller that stops on it loses no received frame.
bool MGPInputEnded(MGPHandle h) {
    if (!MGPCheckHandle(h) || !h->link || h->link->InputPending()) return false;
    CSessMdm* s = dynamic_cast<CSessMdm*>(h->session);
    return s && s->transport && s->transport->InputEnded() && !s->transport->InputHeld();
}

// Sleeps until the link or one of the caller's sockets has an event, or the time runs out. At most
// four extra sockets are used; with the link's two descriptors they fill the six slots below.
void MGPWaitInput(MGPHandle h, uint32_t micros, const int64_t* also, int alsoCount) {
    if (!also) alsoCount = 0;
    if (alsoCount > 4) alsoCount = 4;
    if (!MGPCheckHandle(h) || !h->link) {
        // Without a usable link, the caller's own sockets are still waited on.
        gSocketMonitor.Wait(also, alsoCount, micros);
        return;
    }
    CSessMdm* s = dynamic_cast<CSessMdm*>(h->session);
    CSerTCP* t = s ? s->transport : nullptr;
    // Input already in user space raises no new socket event: look at it after a plain yield.
    // A closed or closing session (MGPClose) reads no more frames: what it holds cannot end the
    // wait, its socket can.
    const bool closing = h->state == -1 || h->state == 2;
    if (!closing && (h->link->InputPending() || (t && t->InputHeld()))) {
        ZPTaskYield();
        return;
    }
    int fds[2];
    int n = t ? t->Descriptors(fds, 2) : 0;
    ZPSocket sockets[6];
    uint32_t interests[6];
    // The link's own sockets: its input, and room while it holds frames to send. The caller's:
    // any event (its own writes may wait for room).
    const uint32_t link = CSocketMonitor::kInputEvents | (h->link->OutputPending() ? uint32_t(EPOLLOUT) : 0);
    for (int i = 0; i < n; i++) {
        sockets[i] = fds[i];
        interests[i] = link;
    }
    for (int i = 0; i < alsoCount; i++) {
        // n goes on from the link's descriptors: one of those and two of the caller's give three
        // entries.
        sockets[n] = also[i];
        interests[n++] = CSocketMonitor::kAnyEvent;
    }
    gSocketMonitor.Wait(sockets, interests, n, micros);
}

// Has an effect only on links that are a CDLSerial; others ignore it without an error.
void MGPSetHandshakeState(MGPHandle h, uint32_t state) {
    if (!MGPCheckHandle(h)) return;
    if (CDLSerial* s = dynamic_cast<CDLSerial*>(h->link)) s->handshakeState = state;
}

// The text is cut to fit and terminated; with size 0 nothing is written.
void MGPGetFailure(MGPHandle h, char* text, size_t size) {
    if (!size) return;
    text[0] = 0;
    if (!MGPCheckHandle(h) || !h->link) return;
    std::snprintf(text, size, "%s", h->link->failure);
}

// The link keeps arg as a bare pointer, so it has to outlive the sink's use.
void MGPSetTraceSink(MGPHandle h, MGPTraceSink sink, void* arg) {
    if (!MGPCheckHandle(h) || !h->link) return;
    h->link->traceSink = sink;
    h->link->traceArg = arg;
}

// Applies to CDLStrm links only, as does MGPSetSendReorder; on other links the call does nothing.
void MGPSetStrictFraming(MGPHandle h, bool on) {
    if (!MGPCheckHandle(h)) return;
    if (CDLStrm* s = dynamic_cast<CDLStrm*>(h->link)) s->strictFraming = on ? 1 : 0;
}

void MGPSetSendReorder(MGPHandle h, bool on) {
    if (!MGPCheckHandle(h)) return;
    if (CDLStrm* s = dynamic_cast<CDLStrm*>(h->link)) s->reorderWrites = on ? 1 : 0;
}

uint32_t MGPGetPacketSize(MGPHandle h) { return MGPCheckHandle(h) ? h->link->packetSize : 0; }

void MGPSetReplyMark(MGPHandle h, bool on) {
    if (MGPCheckHandle(h)) h->link->ReplyMarker = on ? 0x80 : 0;
}
void MGPSetServerVersion(MGPHandle h, uint32_t v) {
    if (MGPCheckHandle(h)) h->link->SetServerVersion(v);
}
uint32_t MGPGetServerVersion(MGPHandle h) { return MGPCheckHandle(h) ? h->link->GetServerVersion() : 0; }
void MGPSetClientVersion(MGPHandle h, uint32_t v) {
    if (MGPCheckHandle(h)) h->link->SetClientVersion(v);
}
uint32_t MGPGetClientVersion(MGPHandle h) { return MGPCheckHandle(h) ? h->link->GetClientVersion() : 0; }
void MGPSetOwner(MGPHandle h, void* owner) {
    if (MGPCheckHandle(h)) h->link->owner = owner;
}
void* MGPGetOwner(MGPHandle h) { return MGPCheckHandle(h) ? h->link->owner : nullptr; }

ZPErr MGPGetAddressText(MGPHandle h, int32_t kind, char* text, size_t size) {
    if (!MGPCheckHandle(h)) {
        if (size) text[0] = 0;
        return kMGPErrConnection;
    }
    return h->link->GetAddressText(kind, text, size);
}

// A bad handle gives kMGPErrKeyTooShort here, not the kMGPErrConnection of most calls.
ZPErr MGPSetKeys(MGPHandle h, uint32_t kind, const uint8_t* sendKey, int sendLen, const uint8_t* receiveKey,
                 int receiveLen) {
    if (!MGPCheckHandle(h)) return kMGPErrKeyTooShort;
    return h->link->SetKeys(kind, sendKey, sendLen, receiveKey, receiveLen);
}

uint32_t MGPGetCipher(MGPHandle h) { return MGPCheckHandle(h) ? h->link->framing.cipherKind : 0; }

// Returns 1 for a bad handle, which a caller cannot tell from a link whose override is 1.
int16_t MGPGetEncryptOverride(MGPHandle h) { return MGPCheckHandle(h) ? h->link->encryptOverride : 1; }

// Turns a setting into the one cipher to propose and the set to accept from the peer. Setting 1
// proposes legacy but also accepts no cipher, while 4 insists on one of the two ciphers. Values
// without a case, such as 3, propose legacy and accept all three.
void MGPCipherMasks(int32_t setting, uint32_t* proposed, uint32_t* accepted) {
    switch (setting) {
        case 0: *proposed = kMGPCryptNone, *accepted = kMGPCryptNone; break;
        case 1: *proposed = kMGPCryptLegacy, *accepted = kMGPCryptNone | kMGPCryptLegacy; break;
        case 2: *proposed = kMGPCryptCAST, *accepted = kMGPCryptCAST; break;
        case 4: *proposed = kMGPCryptLegacy, *accepted = kMGPCryptLegacy | kMGPCryptCAST; break;
        default:
            *proposed = kMGPCryptLegacy;
            *accepted = kMGPCryptNone | kMGPCryptLegacy | kMGPCryptCAST;
            break;
    }
}

// Replaces all three hooks together, so a null argument switches that one off.
void MGPSetTraceHooks(MGPSendHook send, MGPSendLengthHook sendLength, MGPReceiveHook receive) {
    gSendHook = send;
    gSendLengthHook = sendLength;
    gReceiveHook = receive;
}

// A null format asks whether a level is enabled without writing: level 3 returns 1 and level 4
// returns 0. The newline is added here, so formats should not end in one.
int MGPTrace(int level, const char* format, ...) {
    if (level > gTraceLimit) return 0;
    if (!format) return 1;
    va_list ap;
    va_start(ap, format);
    mgp_rt::ConsoleVPrintf(format, ap);
    va_end(ap);
    mgp_rt::ConsolePrintf("\n");
    return 1;
}

MGPTraceFn MGPTraceHook = MGPTrace;

namespace {
// The container layer's trace lines go where this layer's go, whatever MGPTraceHook is when they
// are written.
int DataTraceToMGP(int level, const char* format, ...) {
    // Read once, so the null test and the call use the same pointer even if the hook is changed in
    // between.
    MGPTraceFn hook = MGPTraceHook;
    if (!hook) return 0;
    // Passes the level query through, so the container layer gets the answer of the current hook.
    if (!format) return hook(level, nullptr);
    // Longer lines are cut to 1023 characters.
    char line[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    // The text is already formatted; passing it through "%s" keeps percent signs in it from being
    // read as conversions.
    return hook(level, "%s", line);
}
// The variable exists for its initialiser: the comma expression installs the hook during static
// initialisation and then yields true.
[[maybe_unused]] const bool kDataTraceInstalled = (DataTraceHook = DataTraceToMGP, true);
}  // namespace
