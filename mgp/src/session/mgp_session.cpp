// Sessions (the class-51 handshake, the TCP session) and the session owner.
#include <cctype>
#include <cstdio>
#include <string>
#include <cstdlib>
#include <cstring>
#include <new>

#include "../mgp_rt.h"
#include "sessions.h"
#include "zp/zp_endian.h"

uint32_t gMGPHandshakeLimit = 3600;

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
    ZPStore16(rec.b + 10, uint16_t(link->negotiatedPacketSize > 1044 ? 1044 : link->negotiatedPacketSize));
    ZPStore16(rec.b + 12, uint16_t(link->windowSize));
    ZPStore16(rec.b + 18, uint16_t(link->linkPacketSize));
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
    uint16_t result = ZPLoad16(rec.b);
    if (result) return ZPErr(result);
    link->ApplyHandshake(rec.b, true, false, debug != 0);
    *done = 1;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// CSessMdm: a command-driven modem (reached over TCP) in front of the line, or none.

namespace {

// A link's transport reads what the socket holds in one call, many frames at a time (a window
// of 1 KB frames is 32 KB; half of it covers the usual burst).
constexpr int32_t kLinkReadAhead = 16384;

const char* const kSpeedNames[9] = {"300", "1200", "2400", "4800", "9600", "19200", "38400", "14400", "57600"};
const char* const kModemKeys[13] = {"MDMATT", "MDMRESET", "MDMINIT", "MDMDIAL", "MDMTONE", "MDMPULSE", "MDMHUP",
                                    "MDMANS", "MDMOPT",   "MDMHWHS",  "MDMDTR",  "MDMSPKR", "MDMCD"};
enum { kAtt, kReset, kInit, kDial, kTone, kPulse, kHangup, kAnswer, kOptions, kHwhs, kDtr, kSpkr, kCd };

// Response words of the modem's text answers (the connection's resource files may carry their own
// list; these are the V.250 words), in the order their codes are assigned. The speed follows the
// word of entries 2 and 10 directly.
const char* const kResponseWords[15] = {"OK",       "CONNECT ", "RINGING",     "RING",       "NO CARRIER",
                                        "ERROR",    "NO DIALTONE", "BUSY",     "NO ANSWER",  "CARRIER ",
                                        "PROTOCOL", "CONNECT",  "COMPRESSION", "NO CARRIER", "DELAYED"};

void Unescape(char* t) {
    char* o = t;
    for (const char* p = t; *p; p++) {
        if (*p == '\\' && p[1]) {
            p++;
            *o++ = *p == 'n' ? '\n' : *p == 'r' ? '\r' : *p;
        } else {
            *o++ = *p;
        }
    }
    *o = 0;
}

// A user-supplied format with one text argument: only the first %s is replaced, "%%" gives '%'; the
// format is never handed to printf.
void FormatOne(char* out, size_t size, const char* format, const char* arg) {
    size_t n = 0;
    bool used = false;
    for (const char* p = format; *p && n + 1 < size; p++) {
        if (p[0] == '%' && p[1] == 's' && !used) {
            for (const char* a = arg; *a && n + 1 < size; a++) out[n++] = *a;
            used = true;
            p++;
        } else if (p[0] == '%' && p[1] == '%') {
            out[n++] = '%';
            p++;
        } else {
            out[n++] = *p;
        }
    }
    out[n] = 0;
}

// One script token: white space separates, CR ends the line, quotes group, '/' comments.
bool ScriptToken(const char** pos, char* out, size_t size) {
    const char* p = *pos;
    while (*p == ' ' || *p == '\t') p++;
    size_t n = 0;
    out[0] = 0;
    if (*p == '/') {  // the rest of the line is a comment
        while (*p && *p != '\r' && *p != '\n') p++;
        *pos = p;
        return false;
    }
    if (!*p || *p == '\r' || *p == '\n') {
        *pos = p;
        return false;
    }
    if (*p == '\'' || *p == '"') {
        char q = *p++;
        while (*p && *p != q) {
            if (n + 1 < size && n < 255) out[n++] = *p;
            p++;
        }
        if (*p == q) p++;
    } else {
        while (*p && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') {
            if (n + 1 < size && n < 255) out[n++] = *p;
            p++;
        }
    }
    out[n] = 0;
    *pos = p;
    return true;
}

}  // namespace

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
    const tMGPKey keys[] = {
        {"PHONE", kMGPKeyText, phone, 131},        {"ORIG", kMGPKeyI16, &originate, 0},
        {"DTRHANGUP", kMGPKeyI16, &dtrHangup, 0},  {"AUTOSPEED", kMGPKeyI16, &autoSpeed, 0},
        {"CDSPEED", kMGPKeyI16, &cdSpeed, 0},      {"CD", kMGPKeyI16, &cd, 0},
        {"TONE", kMGPKeyI16, &tone, 0},            {"SPKR", kMGPKeyI16, &speaker, 0},
        {"MODEM", kMGPKeyI16, &modem, 0},          {"CONNDELAY", kMGPKeyI16, &connDelay, 0},
        {"MGTO", kMGPKeyI16, &mgto, 0},            {"MSTO", kMGPKeyI16, &msto, 0},
        {"MLTO", kMGPKeyI16, &mlto, 0},
    };
    MGPParseProfile(profile, keys, int(sizeof keys / sizeof keys[0]));
    modemNumber = modem;
}

ZPErr CSessMdm::Open(int32_t type, const tMGPProfile* profile, int listen) {
    if (type != 8 && type != 9) return kMGPErrAddress;
    delete transport;
    transport = new (std::nothrow) CSerTCP;
    if (!transport) return kMGPErrMemory;
    if (!listen) transport->SetReadAhead(kLinkReadAhead);
    ZPErr e = transport->Open(profile, listen);
    if (e) return e;
    if (link) WireTransport();
    subState = 0;
    transport->GetHardwareHandshake(&hwHandshake);
    ReadKeys(profile);
    if (type == 8) modemNumber = 0;
    // Modem strings from a numbered string list are resources this program does not carry; the
    // modem text (third value of the profile block) supplies them.
    if (profile && profile->value3) {
        const char* mt = static_cast<const char*>(profile->value3);
        char stdser[4] = "1";
        tMGPKey keys[18];
        for (int i = 0; i < 13; i++) keys[i] = {kModemKeys[i], kMGPKeyText, modemStrings[i], 61};
        keys[13] = {"MGTO", kMGPKeyI16, &mgto, 0};
        keys[14] = {"MLTO", kMGPKeyI16, &mlto, 0};
        keys[15] = {"MSTO", kMGPKeyI16, &msto, 0};
        keys[16] = {"MDELAY", kMGPKeyI16, &mdelay, 0};
        keys[17] = {"STDSER", kMGPKeyText, stdser, 1};
        MGPParseText(mt, keys, 18);
        for (auto& m : modemStrings) Unescape(m);
        if (!stdser[0]) modemNumber = 0;
    }
    if (profile && profile->value4) {
        std::free(script);
        script = strdup(static_cast<const char*>(profile->value4));
        if (!script) return kMGPErrMemory;
        scriptPos = script;
    }
    if (modemNumber) {
        phase = 5;
    } else {
        if (link) link->Adapt(5, 5, 0, debug);
        phase = script ? 14 : 25;
    }
    if (mdelay) Delay(mdelay);
    return 0;
}

ZPErr CSessMdm::Adopt(CSerIO** holder, const tMGPProfile* profile) {
    delete transport;
    transport = static_cast<CSerTCP*>(*holder);
    *holder = nullptr;
    transport->SetReadAhead(kLinkReadAhead);
    WireTransport();
    subState = 0;
    phase = 18;
    ReadKeys(profile);
    return 0;
}

ZPErr CSessMdm::Hangup() {
    if (transport) {
        if (cd) transport->Control(3);
        transport->CancelIO(true, true);
    }
    subState = 0;
    phase = modemNumber ? 15 : 23;
    return 0;
}

ZPErr CSessMdm::Status(uint32_t* flags, tSessInfo* info) {
    switch (phase) {
        case 4: *flags = savedPhase == 15 ? uint32_t(kSessUp) : 0u; break;
        case 15:
        case 16:
        case 23: *flags = kSessUp; break;
        case 7:
        case 8:
        case 22: *flags = kSessWaiting; break;
        case 10: *flags = subState == 0 ? uint32_t(kSessFailed) : 0u; break;
        case 11:
        case 12:
        case 13: *flags = kSessFailed; break;
        case 18: *flags = subState == 0 ? uint32_t(kSessUp) : 0u; break;
        default: *flags = 0; break;
    }
    if (info) {
        std::memset(info, 0, sizeof *info);
        info->stateCode = uint16_t(phase);
        size_t n = std::strlen(response);
        if (n > 80) n = 80;
        info->text[0] = uint8_t(n);
        std::memcpy(info->text + 1, response, n);
        info->textValid = 1;
    }
    return 0;
}

void CSessMdm::Delay(int32_t ticks) {
    subState = 6;
    ZPTimeoutStart(&timer, uint32_t(ticks), 1);
    if (modemDebug) mgp_rt::ConsolePrintf("Modem delay: %ld\n", long(ticks));
}

void CSessMdm::AwaitResponse() {
    subState = 1;
    if (phase == 8 && !originate)
        ZPTimeoutNever(&timer);
    else
        ZPTimeoutStart(&timer, uint32_t(phase == 8 ? mlto : msto), 1);
}

void CSessMdm::Command(const char* text) {
    std::snprintf(response, sizeof response, "%s", text);
    subState = 4;
}

int CSessMdm::ClassifyResponse(const char* line) {
    if (!line[0] || line[0] == 'A') return 99;
    if (line[0] >= '0' && line[0] <= '9') return std::atoi(line);
    for (int i = 0; i < 15; i++) {
        const char* w = kResponseWords[i];
        size_t n = std::strlen(w), k = 0;
        while (k < n && line[k] && std::toupper((unsigned char)line[k]) == w[k]) k++;
        if (k < n) continue;
        const int entry = i + 1;
        long speed = 0;
        for (int d = 0; d < 6 && line[n + d] >= '0' && line[n + d] <= '9'; d++) speed = speed * 10 + (line[n + d] - '0');
        switch (entry) {
            case 1: return 0;
            case 2:
                switch (speed) {
                    case 1200: return 5;
                    case 2400: return 10;
                    case 4800: return 11;
                    case 9600: return 12;
                    case 14400: return 25;
                    case 19200: return 14;
                    case 38400: return 16;
                    case 57600: return 17;
                    default: return 16;
                }
            case 3: return 99;
            case 4: return 2;
            case 5: return 3;
            case 6: return 4;
            case 7: return 6;
            case 8: return 7;
            case 9: return 8;
            case 10:
                switch (speed) {
                    case 0: return 40;
                    case 1200: return 46;
                    case 2400: return 47;
                    case 4800: return 48;
                    case 9600: return 50;
                    case 14400: return 51;
                    case 19200: return 52;
                    case 28800: return 53;
                    case 57600: return 55;
                    default: return 54;
                }
            case 11: return 77;
            case 12: return 1;
            case 13: return 47;
            case 14: return 3;
            default: return 99;
        }
    }
    return 99;
}

int CSessMdm::MatchWaitFor(uint8_t byte) {
    if (caseInsensitive) byte = uint8_t(std::toupper(byte));
    for (int i = 0; i < 5; i++) {
        const char* pat = patterns[i];
        if (!pat[0]) continue;
        for (int pass = 0; pass < 2; pass++) {
            if (uint8_t(pat[matchPos[i]]) == byte) {
                if (pat[matchPos[i] + 1] == 0) {
                    if (modemDebug) mgp_rt::ConsolePrintf("\t$ Match on %s\n", pat);
                    matchPos[i] = 0;
                    return i + 1;
                }
                matchPos[i]++;
                break;
            }
            if (matchPos[i] == 0) break;
            matchPos[i] = 0;
        }
    }
    return 0;
}

ZPErr CSessMdm::ConnectSteps() {
    if (link) link->Adapt(carrierSpeed, connectSpeed, cdSpeed, debug);
    if (!transport) return kMGPErrAddress;
    if (autoSpeed) {
        if (modemDebug) mgp_rt::ConsolePrintf("MGP: AutoSpeed to %s\n", kSpeedNames[connectSpeed]);
        ZPErr e = transport->SetSpeed(connectSpeed);
        if (e) return e;
    }
    if (cd) {
        ZPErr e = transport->Control(2);
        if (e) return e;
    }
    if (connDelay)
        Delay(connDelay);
    else
        subState = 0;
    phase = script ? 14 : 25;
    return 0;
}

ZPErr CSessMdm::HandleResponse(int code) {
    switch (code) {
        case 0:
            switch (phase) {
                case 4: phase = savedPhase; break;
                case 6:
                case 27:
                    if (phase == 6 && modemStrings[kOptions][0]) {
                        phase = 27;
                    } else if (originate) {
                        phase = 7;
                    } else {
                        phase = 8;
                        AwaitResponse();
                        return 0;
                    }
                    break;
                case 15: phase = 23; break;
                default: phase++; break;
            }
            Delay(15);
            return 0;
        case 1: connectSpeed = 0; return ConnectSteps();
        case 5: connectSpeed = 1; return ConnectSteps();
        case 10: connectSpeed = 2; return ConnectSteps();
        case 11:
        case 18: connectSpeed = 3; return ConnectSteps();
        case 12:
        case 13: connectSpeed = 4; return ConnectSteps();
        case 14:
        case 21: connectSpeed = 5; return ConnectSteps();
        case 15:
        case 16: connectSpeed = 6; return ConnectSteps();
        case 25: connectSpeed = 7; return ConnectSteps();
        case 17: connectSpeed = 8; return ConnectSteps();
        case 2: phase = 9; Delay(15); return 0;
        case 3: phase = 13; subState = 0; return 0;
        case 4: subState = 0; return 1054;
        case 6: phase = 11; subState = 0; return 0;
        case 7: phase = 10; Delay(15); return 0;
        case 8: phase = 12; subState = 0; return 0;
        case 40: carrierSpeed = 0; break;
        case 46: carrierSpeed = 1; break;
        case 47: carrierSpeed = 2; break;
        case 48: carrierSpeed = 3; break;
        case 50: carrierSpeed = 4; break;
        case 51:
        case 52: carrierSpeed = 5; break;
        case 53:
        case 54: carrierSpeed = 6; break;
        case 55: carrierSpeed = 8; break;
        default: break;
    }
    AwaitResponse();
    return 0;
}

ZPErr CSessMdm::ScriptStep() {
    if (!scriptPos || !*scriptPos) {
        phase = 25;
        return 0;
    }
    const char* p = scriptPos;
    char word[256];
    bool have = ScriptToken(&p, word, sizeof word);
    if (have) {
        for (char* c = word; *c; c++) *c = char(std::toupper((unsigned char)*c));
        const char* rest = p;
        size_t n = 0;
        while (rest[n] && rest[n] != '\r' && rest[n] != '\n' && n < 151) n++;
        std::memcpy(response, rest, n);
        response[n] = 0;
        char tok[256];
        if (!std::strcmp(word, "SEND")) {
            const char* q = p;
            ScriptToken(&q, tok, sizeof tok);
            char out[152];
            size_t k = 0;
            for (const char* c = tok; *c && k < 151; c++) {
                if (*c == '\\' && c[1]) {
                    c++;
                    out[k++] = *c == 'n' ? '\n' : *c == 'r' ? '\r' : *c;
                } else {
                    out[k++] = *c;
                }
            }
            out[k] = 0;
            if (modemDebug) {
                std::string shown;
                for (size_t i = 0; i < k; i++) shown += out[i] == '\n' ? "\\n" : out[i] == '\r' ? "\\r" : std::string(1, out[i]);
                mgp_rt::ConsolePrintf("\t$ Send: %s\n", shown.c_str());
            }
            Command(out);
        } else if (!std::strcmp(word, "WAITFOR")) {
            int32_t limit = waitforTimeout;
            caseInsensitive = 1;
            for (auto& pat : patterns) pat[0] = 0;
            for (auto& m : matchPos) m = 0;
            int count = 0;
            const char* q = p;
            while (ScriptToken(&q, tok, sizeof tok)) {
                if (!std::strcmp(tok, "-c")) {
                    caseInsensitive = 0;
                } else if (tok[0] == '-' && tok[1] == 't' && tok[2] >= '0' && tok[2] <= '9') {
                    limit = std::atoi(tok + 2);
                } else if (count < 5) {
                    size_t pl = std::strlen(tok) < 20 ? std::strlen(tok) : 20;
                    std::memcpy(patterns[count], tok, pl);
                    patterns[count][pl] = 0;
                    if (caseInsensitive)
                        for (char* c = patterns[count]; *c; c++) *c = char(std::toupper((unsigned char)*c));
                    if (modemDebug) mgp_rt::ConsolePrintf("\t$ wait for: %s\n", patterns[count]);
                    count++;
                }
            }
            subState = 1;
            ZPTimeoutStart(&timer, uint32_t(limit), 1);
        } else if (!std::strcmp(word, "DELAY")) {
            const char* q = p;
            ScriptToken(&q, tok, sizeof tok);
            Delay(std::atoi(tok));
        } else if (!std::strcmp(word, "DISPLAY")) {
            bool show = modemDebug != 0;
            const char* q = p;
            while (ScriptToken(&q, tok, sizeof tok)) {
                if (!std::strcmp(tok, "-d"))
                    show = true;
                else if (std::strcmp(tok, "-s") != 0 && show)
                    mgp_rt::ConsolePrintf("\t$ %s\n", tok);
            }
        } else {
            mgp_rt::ConsolePrintf("MGP: Script: Unknown command: %s\n", word);
        }
    }
    while (*p && *p != '\r' && *p != '\n') p++;
    if (*p == '\r') p++;
    if (*p == '\n') p++;
    scriptPos = p;
    if (phase == 14) phase = 28;
    return 0;
}

ZPErr CSessMdm::Act() {
    switch (phase) {
        case 4: Command(modemStrings[kAtt]); return 0;
        case 5: Command(modemStrings[kReset]); return 0;
        case 6: Command(modemStrings[kInit]); return 0;
        case 7: {
            std::string arg = std::string(modemStrings[tone ? kTone : kPulse]) + phone;
            if (arg.size() > 131) arg.resize(131);
            char cmd[152];
            FormatOne(cmd, sizeof cmd, modemStrings[kDial], arg.c_str());
            Command(cmd);
            phase = 8;
            return 0;
        }
        case 9:
            Command(modemStrings[kAnswer]);
            phase = 8;
            return 0;
        case 15:
            Command(modemStrings[kHangup]);
            if (dtrHangup) {
                transport->Control(1);
                ZPTimeoutStart(&timer, 15, 1);
                subState = 7;
            }
            return 0;
        case 27: {
            std::string opts = std::string(hwHandshake ? modemStrings[kHwhs] : "") + (dtrHangup ? modemStrings[kDtr] : "") +
                               (speaker >= 0 ? modemStrings[kSpkr] : "") + (cd ? modemStrings[kCd] : "");
            if (opts.size() > 151) opts.resize(151);
            char cmd[152];
            FormatOne(cmd, sizeof cmd, modemStrings[kOptions], opts.c_str());
            Command(cmd);
            return 0;
        }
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
        case 28: phase = 14; return 0;
        case 14: return ScriptStep();
        default: return 0;
    }
}

ZPErr CSessMdm::Idle() {
    if (!transport) return kMGPErrAddress;
    const bool scriptPhase = phase == 14 || phase == 28;
    switch (subState) {
        case 0: return Act();
        case 1:
            response[0] = 0;
            subState = 2;
            [[fallthrough]];
        case 2: {
            ZPErr e = transport->ReadAsync(&received, 1);
            if (e) return e;
            subState = 3;
            return 0;
        }
        case 3: {
            transport->Idle();
            if (*transport->readBusy == 0) {
                uint8_t b = received;
                for (;;) {
                    if (scriptPhase) {
                        subState = MatchWaitFor(b) ? 0 : 2;
                        return 0;
                    }
                    if (b == '\r') {
                        if (modemDebug) mgp_rt::ConsolePrintf("Modem response: %s\n", response);
                        int code = ClassifyResponse(response);
                        return HandleResponse(code);
                    }
                    size_t n = std::strlen(response);
                    if (b != '\n' && b != 0 && n < 151) {
                        response[n] = char(b);
                        response[n + 1] = 0;
                    }
                    subState = 2;
                    uint32_t flags = kSerBytesIn;
                    int32_t count = 0;
                    if (transport->GetStatus(&flags, &count) != 0 || !(flags & kSerBytesIn)) return 0;
                    if (transport->ReadAsync(&received, 1) != 0) return 0;
                    if (*transport->readBusy != 0) {
                        subState = 3;
                        return 0;
                    }
                    b = received;
                }
            }
            if (!ZPTimeoutExpired(&timer)) return 0;
            transport->CancelIO(true, false);
            if (phase == 5 || phase == 15) {
                savedPhase = phase;
                phase = 4;
                Delay(mgto);
                return 0;
            }
            if (scriptPhase) {
                if (modemDebug) mgp_rt::ConsolePrintf("\t$ timeout\n");
                return 1083;
            }
            return 1034;
        }
        case 4: {
            transport->CancelIO(true, false);
            ZPErr e = transport->Write(response, int32_t(std::strlen(response)));
            if (e) return e;
            if (!scriptPhase && modemDebug) mgp_rt::ConsolePrintf("Modem command: %s\n", response);
            subState = 5;
            return 0;
        }
        case 5:
            transport->Idle();
            if (*transport->writeBusy == 1) return 0;
            if (scriptPhase)
                subState = 0;
            else
                AwaitResponse();
            return 0;
        case 6:
            if (ZPTimeoutExpired(&timer)) subState = 0;
            return 0;
        case 7:
            if (ZPTimeoutExpired(&timer)) {
                transport->Control(0);
                subState = 4;
            }
            return 0;
        default: subState = 0; return 0;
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
