// The UDP link and the UDP session.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "../mgp_rt.h"
#include "sessions.h"

namespace {

bool ParseDotted(const char* text, uint32_t* out) {
    unsigned a, b, c, d;
    char tail;
    while (*text == ' ' || *text == '\t') text++;
    if (std::sscanf(text, "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) < 4) return false;
    if (std::sscanf(text, "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 5 && tail != ' ' && tail != '\t') return false;
    if (a > 255 || b > 255 || c > 255 || d > 255) return false;
    *out = htonl((a << 24) | (b << 16) | (c << 8) | d);
    return true;
}

}  // namespace

CDLUDP::CDLUDP() {
    TxActiveMin = 20;
    TxActiveTO = 20;
    windowSize = 32;
    profilePacketSize = 1024;
    transportWriteState = &ownWriteState;
    transportReadState = &ownWriteState;
    LoadWinSock();
}

CDLUDP::~CDLUDP() {
    if (sock >= 0) close(sock);
    delete[] buffers;
    if (lookup) {
        HostLookup::Dispose(lookup);
        delete lookup;
    }
    ReleaseWinSock();
}

void CDLUDP::FreeRecvBuffer(int index) {
    if (!buffers || index < 0 || index >= kBuffers) return;
    buffers[index].length = -1;
    receiveHint = int16_t(index);
}

ZPErr CDLUDP::OpenTransport(const tMGPProfile* profile, int listen) {
    remotePort = 810;
    tcpSocket = -1;
    session = 0;
    bindAddress = 0;
    const tMGPKey keys[] = {
        {"TCPLOCPORT", kMGPKeyI16, &localPort, 0}, {"TCPREMPORT", kMGPKeyI16, &remotePort, 0},
        {"SESSION", kMGPKeyI16, &session, 0},      {"SERVER", kMGPKeyText, server, 100},
        {"TCPSOCKET", kMGPKeyI32, &tcpSocket, 0},  {"BINDADDR", kMGPKeyText, bindText, 15},
    };
    MGPParseProfile(profile, keys, int(sizeof keys / sizeof keys[0]));
    handedSocket = tcpSocket;
    if (!WinSockLoaded()) return kMGPErrNoSockets;
    replySocket = -1;
    if (bindText[0] && !ParseDotted(bindText, &bindAddress)) {
        bindAddress = 0;
        // A listener never widens a bind address that does not parse to every interface.
        if (listen) {
            mgp_rt::ConsolePrintf("MGP: BINDADDR \"%.15s\" is not a dotted address; not listening.\n", bindText);
            return kMGPErrAddress;
        }
    }
    if (handedSocket != -1) {
        sock = handedSocket;
        handedSocket = -1;
        return 0;
    }
    delete[] buffers;
    buffers = new (std::nothrow) tUDPBuffer[kBuffers]();
    if (!buffers) return kMGPErrMemory;
    for (int i = 0; i < kBuffers; i++) buffers[i].index = i;
    receiveHint = 0;
    sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (sock < 0) return kMGPErrNoSockets;
    int fl = fcntl(sock, F_GETFL, 0);
    if (fl < 0 || fcntl(sock, F_SETFL, fl | O_NONBLOCK) < 0) {
        if (DLERRS) mgp_rt::ConsolePrintf("MG/UDP: Could not enable non-blocking I/O.\n");
        return kMGPErrNoSockets;
    }
    int rb = 48048;
    if (setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &rb, sizeof rb) < 0) {
        if (DLERRS) mgp_rt::ConsolePrintf("MG/UDP: Could not allocate system receive buffer %X.\n", 48048u);
        return kMGPErrNoSockets;
    }
    addressState = 3;
    if (listen) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(localPort));
        a.sin_addr.s_addr = bindAddress;
        if (bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
            if (DLERRS) mgp_rt::ConsolePrintf("MG/UDP: Could not bind UDP socket.\n");
            TranslateSocketError(-1, 1);
            return kMGPErrNoSockets;
        }
    } else if (!session) {
        if (!server[0]) return kMGPErrAddress;
        if (ParseDotted(server, &serverAddress)) {
            addressState = 2;
        } else {
            addressState = 1;
            if (!lookup) {
                lookup = new (std::nothrow) tHostLookup;
                if (!lookup) return kMGPErrMemory;
                HostLookup::Init(lookup);
            }
            ZPErr e = HostLookup::Start(lookup, server);
            if (e) return e;
        }
    }
    transmitErrors = 0;
    for (int i = 0; i < kBuffers; i++) FreeRecvBuffer(i);
    receiveHint = 0;
    return 0;
}

ZPErr CDLUDP::Idle() {
    if (addressState == 1) {
        if (!lookup) return kMGPErrMemory;
        ZPErr p = HostLookup::Poll(lookup);
        if (p == 1) return 0;
        if (p) return p;
        uint32_t v4 = IPAddrGetV4(lookup->address);
        serverAddress = htonl(v4);
    }
    if (addressState == 1 || addressState == 2) {
        addressState = 3;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(remotePort));
        a.sin_addr.s_addr = serverAddress;
        std::memcpy(peer, &a, sizeof a);
        transmitErrors = 0;
        return 0;
    }
    return CDLink::Idle();
}

ZPErr CDLUDP::PutPacket(const uint8_t* frame, int32_t length) {
    int s = replySocket != -1 ? replySocket : sock;
    if (sendto(s, frame, size_t(length), 0, reinterpret_cast<const sockaddr*>(peer), sizeof(sockaddr_in)) >= 0) return 0;
    int32_t w = WSAGetLastError();
    ZPErr e = TranslateSocketError(w, DLERRS);
    if (DLERRS) mgp_rt::ConsolePrintf("MGP: UDP transmit error %d\n", int(e));
    if (w == kWSAEWouldBlock || w == kWSAENoBufs) return kMGPErrLinkAgain;
    transmitErrors++;
    lastTransmitError = e;
    return 0;  // the resend timer recovers
}

ZPErr CDLUDP::GetPacket(uint8_t** frame) {
    *frame = nullptr;
    if (!buffers || sock < 0) return 0;
    int i = receiveHint;
    receiveHint = -1;
    if (i < 0 || buffers[i].length != -1) {
        i = -1;
        for (int k = 0; k < kBuffers; k++)
            if (buffers[k].length == -1) {
                i = k;
                break;
            }
    }
    if (i < 0) {
        if (DLERRS) mgp_rt::ConsolePrintf("MG/UDP: (GetPacket) No buffers!\n");
        if (DLERRS) mgp_rt::ConsolePrintf("MGP: UDP receive error %d\n", 1012);
        receiveErrors++;
        lastReceiveError = kMGPErrWouldBlock;
        return 0;
    }
    tUDPBuffer& b = buffers[i];
    b.length = 0;
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(sock, b.frame, sizeof b.frame, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n < 0) {
        int32_t w = WSAGetLastError();
        FreeRecvBuffer(i);
        if (w == kWSAEWouldBlock) return 0;
        ZPErr e = TranslateSocketError(w, DLERRS);
        if (DLERRS) mgp_rt::ConsolePrintf("MGP: UDP receive error %d\n", int(e));
        receiveErrors++;
        lastReceiveError = e;
        return 0;
    }
    if (n < kMGP1HeaderLength) {  // too short to be a frame: dropped
        FreeRecvBuffer(i);
        return 0;
    }
    std::memcpy(b.sender, &from, sizeof from);
    b.socket = -1;
    b.length = int16_t(n);
    *frame = b.frame;
    return 0;
}

void CDLUDP::ReleasePacket(uint8_t* frame) {
    if (!buffers || !frame) return;
    for (int i = 0; i < kBuffers; i++)
        if (buffers[i].frame == frame) FreeRecvBuffer(i);
}

ZPErr CDLUDP::InstallFraming() {
    CDLink::InstallFraming();
    framing.linkId[0] = linkId[0];
    framing.linkId[1] = linkId[1];
    packetSize = negotiatedPacketSize;
    framing.check = framing.headerLength == kMGP2HeaderLength ? CalcCS4 : CalcCS;
    return 0;
}

ZPErr CDLUDP::FillHandshake(uint8_t* record) {
    uint32_t v4 = ntohl(serverAddress);
    if (!serverAddress) {
        sockaddr_in a;
        std::memcpy(&a, peer, sizeof a);
        v4 = ntohl(a.sin_addr.s_addr);
    }
    std::memcpy(record, &v4, 4);
    std::memset(record + 4, 0, 4);
    return CDLink::FillHandshake(record);
}

void CDLUDP::PrepareHandshake() {
    framing.headerLength = kMGP1HeaderLength;
    InstallFraming();
    TxActiveTO = 66;
}

void CDLUDP::ApplyHandshake(uint8_t* record, bool apply, bool resetFlag, bool trace) {
    if (apply) {
        std::memcpy(linkId, record + 6, 2);
        tx.next = 0;
    }
    CDLink::ApplyHandshake(record, apply, resetFlag, trace);
    if (apply) Reset(true);
}

void CDLUDP::GetPeerRecord(const uint8_t* frame, uint8_t* record) {
    for (int i = 0; buffers && i < kBuffers; i++) {
        if (buffers[i].frame != frame) continue;
        const int16_t kind = 5, len = 20;
        std::memcpy(record, &kind, 2);
        std::memcpy(record + 4, &len, 2);
        std::memcpy(record + 6, buffers[i].sender, 16);
        std::memcpy(record + 22, &buffers[i].socket, 4);
    }
}

ZPErr CDLUDP::SetPeerRecord(const uint8_t* record) {
    std::memcpy(peer, record + 6, 16);
    int32_t s;
    std::memcpy(&s, record + 22, 4);
    replySocket = s;
    std::memcpy(linkId, record + 2, 2);
    return sock;
}

void CDLUDP::GetPeerName(const void* rec, char* text, size_t size) {
    sockaddr_in a;
    std::memcpy(&a, rec ? static_cast<const uint8_t*>(rec) + 6 : peer, sizeof a);
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    std::snprintf(text, size < 81 ? size : 81, "%s:%u", ip, unsigned(ntohs(a.sin_port)));
}

ZPErr CDLUDP::GetAddressText(int32_t kind, char* text, size_t size) {
    if (size) text[0] = 0;
    if (kind < 0 || kind > 3) return kMGPErrUnsupported;
    sockaddr_in a{};
    if (kind < 2) {
        socklen_t l = sizeof a;
        if (sock < 0 || getsockname(sock, reinterpret_cast<sockaddr*>(&a), &l) < 0) return 0;
    } else {
        std::memcpy(&a, peer, sizeof a);
    }
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    char buf[40];
    int n = (kind & 1) ? std::snprintf(buf, sizeof buf, "%s:%u", ip, unsigned(ntohs(a.sin_port)))
                       : std::snprintf(buf, sizeof buf, "%s", ip);
    if (size_t(n) + 1 > size) return kMGPErrNoFit;
    std::memcpy(text, buf, size_t(n) + 1);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// CSessUDP

ZPErr CSessUDP::Open(int32_t, const tMGPProfile* profile, int listen) {
    server[0] = network[0] = 0;
    agent = sessionFlag = 0;
    const tMGPKey keys[] = {{"SERVER", kMGPKeyText, server, 31}, {"NETWORK", kMGPKeyText, network, 31},
                            {"AGENT", kMGPKeyI16, &agent, 0},     {"SESSION", kMGPKeyI16, &sessionFlag, 0}};
    MGPParseProfile(profile, keys, 4);
    listenFlag = listen;
    state = (listen || sessionFlag) ? 18 : 1;
    CDLUDP* u = dynamic_cast<CDLUDP*>(link);
    if (debug && u) mgp_rt::ConsolePrintf("CSessUDP: Using socket %X\n", unsigned(u->Socket()));
    return 0;
}

ZPErr CSessUDP::Status(uint32_t* flags, tSessInfo* info) {
    *flags = state == 18 ? uint32_t(kSessUp) : 0u;
    if (info) {
        std::memset(info, 0, sizeof *info);
        info->stateCode = uint16_t(state);
    }
    return 0;
}

ZPErr CSessUDP::Idle() {
    CDLUDP* u = dynamic_cast<CDLUDP*>(link);
    if (!u) return kMGPErrConnection;
    if (state == 1) {
        if (!u->AddressReady()) return u->Idle();
        u->InstallFraming();
        state = 2;
    }
    if (state == 2) {
        if (agent) {
            state = 18;
            return 0;
        }
        state = 3;
        return SendHandshake();
    }
    if (state == 3) {
        int done = 0;
        ZPErr e = RecvHandshake(&done, false);
        if (done) state = 18;
        return e;
    }
    return 0;
}

ZPErr CSessUDP::RecvHandshake(int* done, bool) {
    *done = 0;
    CDLUDP* u = dynamic_cast<CDLUDP*>(link);
    if (!u) return kMGPErrConnection;
    ZPErr e = u->IdleTx();
    if (e) return e;
    uint8_t* f = nullptr;
    e = u->GetPacket(&f);
    if (e || !f) return e;
    uint8_t rec[28] = {0};
    u->GetPeerRecord(f, rec);
    std::memcpy(u->peer, rec + 6, 16);
    int len = f[6];
    uint16_t carried;
    std::memcpy(&carried, f + 4, 2);
    f[4] = f[5] = 0;
    bool good = CalcCS(f, size_t(kMGP1HeaderLength + len)) == carried;
    std::memcpy(f + 4, &carried, 2);
    if (!good || f[3] != 51) {
        u->ReleasePacket(f);
        return 0;
    }
    tMGPMsg r;
    std::memset(&r, 0, sizeof r);
    std::memcpy(r.b, f + kMGP1HeaderLength, size_t(len < 22 ? len : 22));
    MGPSwapReply(&r, 51);
    uint16_t result;
    std::memcpy(&result, r.b, 2);
    if (result) {
        u->ReleasePacket(f);
        return ZPErr(result);
    }
    if (debug) {
        uint16_t sn;
        std::memcpy(&sn, r.b + 6, 2);
        mgp_rt::ConsolePrintf("MGP: UDP client allocated to session %.4X\n", unsigned(sn));
    }
    u->InstallFraming();
    u->ReleasePacket(f);
    u->ApplyHandshake(r.b, true, false, debug != 0);
    *done = 1;
    return 0;
}
