// Sessions (the class-51 handshake, the TCP session) and the session owner.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "../mgp_rt.h"
#include "mgp/mgp_link.h"

uint32_t gMGPHandshakeLimit = 3600;

namespace {
uint16_t Get16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
void Put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
}  // namespace

// ---------------------------------------------------------------------------------------------
// CSessMGP

void CSessMGP::ReadDebugKeys(const char* profile) {
    int16_t v = int16_t(debug);
    tMGPKey k{"SLDBG", kMGPKeyI16, &v, 0};
    MGPParseText(profile, &k, 1);
    debug = v;
}

ZPErr CSessMGP::SendHandshake() {
    if (!link) return kMGPErrConnection;
    tMGPMsg rec;
    std::memset(&rec, 0, sizeof rec);
    uint16_t flags = 0;
    if (link->useMGP2 & 1) flags |= 0x40;
    if (link->encrypt) flags |= 0x80;
    if (link->newEncryption) flags |= 0x10;
    rec.b[8] = uint8_t(flags);
    Put16(rec.b + 10, uint16_t(link->negotiatedPacketSize > 1044 ? 1044 : link->negotiatedPacketSize));
    Put16(rec.b + 12, uint16_t(link->windowSize));
    Put16(rec.b + 18, uint16_t(link->linkPacketSize));
    link->PrepareHandshake();
    link->FillHandshake(rec.b);
    return link->XmitPacket(51, MGPBodySize[51].request, &rec, nullptr, nullptr, false, false);
}

ZPErr CSessMGP::RecvHandshake(int* done, bool expired) {
    *done = 0;
    if (expired) return kMGPErrConnection;
    if (!link) return kMGPErrConnection;
    int cls = 0, marked = 0;
    tMGPMsg rec;
    ZPErr e = link->RecvPacket(&cls, &rec, &marked);
    if (e) return e;
    if (cls != 51) return 0;
    MGPSwapReply(&rec, 51);
    uint16_t result = Get16(rec.b);
    if (result) return ZPErr(result);
    link->ApplyHandshake(rec.b, true, false, debug != 0);
    *done = 1;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// CSessMdm (the TCP path: no modem in front of the line)

CSessMdm::~CSessMdm() {
    if (CDLSerial* s = dynamic_cast<CDLSerial*>(link)) s->SetTransport(nullptr);
    delete transport;
    std::free(script);
}

void CSessMdm::WireTransport() {
    if (CDLSerial* s = dynamic_cast<CDLSerial*>(link)) {
        s->SetTransport(transport);
        s->pollTransport = 1;
    }
}

void CSessMdm::ReadKeys(const tMGPProfile* profile) {
    int16_t modem = 1;
    const tMGPKey keys[] = {{"ORIG", kMGPKeyI16, &originate, 0}, {"MODEM", kMGPKeyI16, &modem, 0}};
    MGPParseProfile(profile, keys, 2);
    modemNumber = modem;
}

ZPErr CSessMdm::Open(int32_t type, const tMGPProfile* profile, int listen) {
    if (type != 8 && type != 9) return kMGPErrAddress;
    delete transport;
    transport = new (std::nothrow) CSerTCP;
    if (!transport) return kMGPErrMemory;
    ZPErr e = transport->Open(profile, listen);
    if (e) return e;
    if (link) WireTransport();
    subState = 0;
    ReadKeys(profile);
    if (type == 8) modemNumber = 0;
    if (profile && profile->value3) {
        // An empty STDSER in the modem text turns the modem off.
        char stdser[4] = "1";
        tMGPKey k{"STDSER", kMGPKeyText, stdser, 1};
        MGPParseText(static_cast<const char*>(profile->value3), &k, 1);
        if (!stdser[0]) modemNumber = 0;
    }
    if (modemNumber) return kMGPErrUnsupported;  // command-driven modems are not driven yet
    if (link) link->Adapt(5, 5, 0, debug);
    phase = 25;
    return 0;
}

ZPErr CSessMdm::Adopt(CSerIO** holder, const tMGPProfile* profile) {
    delete transport;
    transport = static_cast<CSerTCP*>(*holder);
    *holder = nullptr;
    WireTransport();
    subState = 0;
    phase = 18;
    ReadKeys(profile);
    return 0;
}

ZPErr CSessMdm::Hangup() {
    if (transport) transport->CancelIO(true, true);
    subState = 0;
    phase = modemNumber ? 15 : 23;
    return 0;
}

ZPErr CSessMdm::Status(uint32_t* flags, tSessInfo* info) {
    switch (phase) {
        case 15:
        case 23: *flags = kSessUp; break;
        case 7:
        case 8: *flags = kSessWaiting; break;
        case 11:
        case 12:
        case 13: *flags = kSessFailed; break;
        case 18: *flags = subState == 0 ? uint32_t(kSessUp) : 0u; break;
        default: *flags = 0; break;
    }
    if (info) {
        std::memset(info, 0, sizeof *info);
        info->stateCode = uint16_t(phase);
        size_t n = response[0] > 80 ? 80 : response[0];
        info->text[0] = uint8_t(n);
        std::memcpy(info->text + 1, response + 1, n);
        info->textValid = 1;
    }
    return 0;
}

ZPErr CSessMdm::Idle() {
    if (!transport) return kMGPErrAddress;
    switch (phase) {
        case 23: phase = 0; return 0;
        case 25:
            if (link && originate) {
                phase = 26;
                ZPTimeoutInit(&timer);
                ZPTimeoutStart(&timer, gMGPHandshakeLimit, 1);
                return SendHandshake();
            }
            phase = 18;
            return 0;
        case 26: {
            int done = 0;
            ZPErr e = RecvHandshake(&done, ZPTimeoutExpired(&timer));
            if (done) phase = 18;
            return e;
        }
        case 14:
        case 28: phase = 25; return 0;  // no dialling script runs on a plain TCP line
        default: return 0;
    }
}

void CSessMdm::ReadDebugKeys(const char* profile) {
    CSessMGP::ReadDebugKeys(profile);
    int16_t v = int16_t(modemDebug);
    tMGPKey k{"MDMDBG", kMGPKeyI16, &v, 0};
    MGPParseText(profile, &k, 1);
    modemDebug = v;
}

// ---------------------------------------------------------------------------------------------
// CSessTCP

ZPErr CSessTCP::Open(int32_t type, const tMGPProfile* profile, int listen) {
    ZPErr e = CSessMdm::Open(type, profile, listen);
    if (e) return e;
    phase = (listen && transport->Profile().listen) ? 22 : 17;
    return 0;
}

ZPErr CSessTCP::Hangup() {
    if (phase == 17 || phase == 22 || phase == 23) {
        if (transport) transport->Close(true);
        phase = 16;
        return 0;
    }
    if (phase == 16) return 0;
    return CSessMdm::Hangup();
}

ZPErr CSessTCP::Status(uint32_t* flags, tSessInfo* info) {
    if (link) link->reliableTransport = 1;
    CSessMdm::Status(flags, info);
    uint16_t code = uint16_t(phase);
    switch (phase) {
        case 16: *flags |= kSessUp, code = 0; break;
        case 22: *flags = (*flags | kSessWaiting) & ~uint32_t(kSessUp), code = 2; break;
        case 17: *flags &= ~uint32_t(kSessUp), code = 2; break;
        case 25:
        case 26: code = 3; break;
        default: break;
    }
    if (info) {
        info->stateCode = code;
        info->textValid = 0;
    }
    return 0;
}

ZPErr CSessTCP::Idle() {
    if (link) link->reliableTransport = 1;
    switch (phase) {
        case 16:
            if (!transport || transport->Status(tsClose) != 1) phase = 0;
            return 0;
        case 0: return 0;
        case 17: {
            if (!transport) return kMGPErrAddress;
            ZPErr idle = transport->Idle();
            ZPErr s = transport->Status(tsConnect);
            if (s == 1) return 0;
            if (s) return idle ? idle : s;
            phase = modemNumber ? 5 : (script ? 14 : 25);
            return 0;
        }
        case 22: return transport ? transport->Idle() : kMGPErrAddress;
        case 23: Hangup(); return 0;
        default: return CSessMdm::Idle();
    }
}

// ---------------------------------------------------------------------------------------------
// CMGP

namespace {
constexpr uint64_t kGuard = 0x5A17C0DE9E3779B9ull;
constexpr uint64_t kDeadMarker = 0xDEAD10CCDEAD10CCull;
}  // namespace

CMGP::CMGP() {
    guard = uint64_t(reinterpret_cast<uintptr_t>(this)) ^ kGuard;
    ZPTimeoutInit(&closeTimer);
}

CMGP::~CMGP() {
    if (link) {
        link->FreeRxBuffers();
        // The link reads the transport's words until it is gone; unhook it before the session
        // (which owns the transport) goes.
        delete link;
        link = nullptr;
    }
    if (session) {
        session->Attach(nullptr);
        delete session;
    }
    guard = kDeadMarker ^ kGuard;
}

ZPErr CMGP::Poll() {
    if (state == 0) return link ? link->Idle() : kMGPErrConnection;
    if (state == -1) {
        if (ZPTimeoutExpired(&closeTimer) || !link || link->IsIdle()) {
            state = 2;
            if (session) session->Hangup();
        } else {
            link->Idle();
        }
        return 0;
    }
    if (!session) return kMGPErrConnection;
    ZPErr e = session->Idle();
    return e == kMGPErrConnection ? kMGPErrUnreachable : e;
}

ZPErr CMGP::Status(uint32_t* flags, uint8_t* info) {
    if (state > 0) {
        if (!session) return kMGPErrConnection;
        tSessInfo si;
        ZPErr e = session->Status(flags, info ? &si : nullptr);
        if (info) {
            std::memset(info, 0, kMGPLinkInfoSize);
            std::memcpy(info + 4, &si.stateCode, 2);
            std::memcpy(info + 22, si.text, sizeof si.text);
            info[21] = uint8_t(si.textValid);
        }
        if (!e && (*flags & kSessUp) && state == 1) state = 0;
        return e;
    }
    if (!link) return kMGPErrConnection;
    ZPErr e = link->GetLinkInfo(flags, info);
    return state == -1 ? 0 : e;
}

void CMGP::SetDebug(const char* profile) {
    if (session) session->ReadDebugKeys(profile);
    if (link) link->ReadDebugKeys(profile);
}

ZPErr CMGP::Close() {
    state = -1;
    ZPTimeoutStart(&closeTimer, 180, 1);
    return 0;
}
