// DNS wire code: writing queries, reading answers in place (names expanded with bounded pointer
// chains, never reading outside the message), record type names and the debug print.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>

#include "dns_internal.h"
#include "tcpconn/dns.h"
#include "zp/zp_log.h"
#include "zp/zp_random.h"

namespace {

inline uint16_t Get16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t Get32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

constexpr int kMaxPointers = 5;

}  // namespace

uint16_t DNSHeaderCount(const DNSHeader* h, int which) {
    return Get16(h->counts + 2 * which);
}

// ---- Names -----------------------------------------------------------------------------------

size_t EncodeName(uint8_t* dest, size_t room, const char* name) {
    if (room == 0) return 0;
    size_t used = 0;
    const char* p = name ? name : "";
    while (*p) {
        const char* dot = std::strchr(p, '.');
        size_t len = dot ? size_t(dot - p) : std::strlen(p);
        if (len > 63) len = 63;
        // The label's length byte, its bytes and the final zero must fit.
        if (len > 0 && used + 2 < room) {
            size_t fit = room - used - 2;
            if (len > fit) len = fit;
            if (len > 0) {
                dest[used++] = uint8_t(len);
                std::memcpy(dest + used, p, len);
                used += len;
            }
        }
        if (!dot) break;
        p = dot + 1;
    }
    dest[used++] = 0;
    return used;
}

size_t ExpandName(const DNSMessageReader* reader, const uint8_t* pos, char* out, size_t size) {
    const uint8_t* msg = reader->Message();
    const uint8_t* end = msg + reader->Length();
    size_t outLen = 0;
    if (out && size) out[0] = 0;
    auto append = [&](const uint8_t* bytes, size_t n, char trail) {
        if (!out || size == 0) return;
        for (size_t i = 0; i < n && outLen + 1 < size; i++) out[outLen++] = char(bytes[i]);
        if (outLen + 1 < size) out[outLen++] = trail;
        out[outLen] = 0;
    };
    size_t inPlace = 0;
    bool jumped = false;
    int pointers = 0;
    const uint8_t* p = pos;
    while (p && p >= msg && p < end) {
        uint8_t len = *p;
        if (len == 0) {
            if (!jumped) inPlace += 1;
            break;
        }
        if ((len & 0xC0) == 0xC0) {
            if (p + 1 >= end) {
                if (!jumped) inPlace += 1;
                break;
            }
            size_t target = (size_t(len & 0x3F) << 8) | p[1];
            if (!jumped) inPlace += 2;
            jumped = true;
            if (++pointers > kMaxPointers || target >= reader->Length()) break;
            p = msg + target;
            continue;
        }
        if ((len & 0xC0) != 0) break;  // reserved label kinds end the name
        const uint8_t* label = p + 1;
        size_t have = size_t(end - label);
        size_t take = len <= have ? len : have;
        append(label, take, '.');
        if (!jumped) inPlace += 1 + take;
        if (take < len) break;
        p = label + len;
    }
    return inPlace;
}

void StripTrailingDot(char* name) {
    if (!name) return;
    size_t n = std::strlen(name);
    if (n && name[n - 1] == '.') name[n - 1] = 0;
}

// ---- Reader ------------------------------------------------------------------------------------

void DNSMessageReader::Init(const uint8_t* message, size_t length) {
    fMessage = message;
    fLength = message ? (length > kDNSMessageMax ? kDNSMessageMax : length) : 0;
    fHeaderOK = fMessage && fLength >= kDNSHeaderSize;
    for (int i = 0; i < 4; i++) {
        fStart[i] = nullptr;
        fStartKnown[i] = false;
    }
    std::memset(&record, 0, sizeof record);
}

uint16_t DNSMessageReader::Count(int which) const {
    if (!fHeaderOK) return 0;
    return Get16(fMessage + 4 + 2 * which);
}

const uint8_t* DNSMessageReader::ReadRecord(const uint8_t* pos) {
    const uint8_t* end = fMessage + fLength;
    if (!pos || !fMessage || pos < fMessage || pos >= end) return nullptr;
    size_t nameLen = ExpandName(this, pos, record.name, sizeof record.name);
    StripTrailingDot(record.name);
    const uint8_t* p = pos + nameLen;
    if (p >= end || size_t(end - p) < 10) return nullptr;
    record.type = Get16(p);
    record.rclass = Get16(p + 2);
    record.ttl = Get32(p + 4);
    record.rdlength = Get16(p + 8);
    p += 10;
    if (size_t(end - p) < record.rdlength) return nullptr;
    record.rdata = p;
    return p + record.rdlength;
}

const uint8_t* DNSMessageReader::SectionStart(int which) {
    if (!fHeaderOK) return nullptr;
    if (fStartKnown[which]) return fStart[which];
    const uint8_t* end = fMessage + fLength;
    const uint8_t* p = nullptr;
    if (which == 0) {
        p = fMessage + kDNSHeaderSize;
    } else {
        p = SectionStart(which - 1);
        uint16_t n = Count(which - 1);
        for (uint16_t i = 0; p && i < n; i++) {
            if (p >= end) {
                p = nullptr;
                break;
            }
            if (which == 1) {
                p += ExpandName(this, p, nullptr, 0);
                if (p >= end || size_t(end - p) < 4) {
                    p = nullptr;
                    break;
                }
                p += 4;
            } else {
                p = ReadRecord(p);
            }
        }
    }
    fStart[which] = p;
    fStartKnown[which] = true;
    return p;
}

const uint8_t* DNSMessageReader::AnswerStart() { return SectionStart(1); }

const DNSRecordView* DNSMessageReader::Record(int which, int i) {
    if (i < 0 || i >= Count(which)) return nullptr;
    const uint8_t* p = SectionStart(which);
    for (int k = 0; p; k++) {
        const uint8_t* next = ReadRecord(p);
        if (!next) return nullptr;
        if (k == i) return &record;
        p = next;
    }
    return nullptr;
}

const DNSRecordView* DNSMessageReader::Answer(int i) { return Record(1, i); }
const DNSRecordView* DNSMessageReader::Authority(int i) { return Record(2, i); }
const DNSRecordView* DNSMessageReader::Additional(int i) { return Record(3, i); }

bool DNSMessageReader::Truncated() {
    if (!TC() || ANCount() == 0) return false;
    const uint8_t* p = SectionStart(1);
    for (uint16_t i = 0; p && i < ANCount(); i++) p = ReadRecord(p);
    return p == nullptr;
}

bool DNSReadQuestion(DNSMessageReader* reader, char* name, size_t size, uint16_t* type, uint16_t* rclass) {
    if (reader->QDCount() == 0 || reader->Length() < kDNSHeaderSize) return false;
    const uint8_t* p = reader->Message() + kDNSHeaderSize;
    const uint8_t* end = reader->Message() + reader->Length();
    size_t n = ExpandName(reader, p, name, size);
    StripTrailingDot(name);
    p += n;
    if (p >= end || size_t(end - p) < 4) return false;
    *type = Get16(p);
    *rclass = Get16(p + 2);
    return true;
}

bool DNSRecordAddress(const DNSRecordView* rr, ZPIPAddr* out, char* text, size_t size) {
    size_t want = rr->type == kDNSTypeA ? 4 : 16;
    if (rr->rdlength != want) return false;
    IPAddrFromBytes(*out, rr->rdata, want);
    if (text && size) IPAddrToText(text, size, *out, kZPIPTextDotted);
    return true;
}

std::string DNSRecordText(const DNSRecordView* rr) {
    std::string text;
    for (uint16_t p = 0; p < rr->rdlength;) {
        uint8_t n = rr->rdata[p++];
        if (n > rr->rdlength - p) n = uint8_t(rr->rdlength - p);
        text.append(reinterpret_cast<const char*>(rr->rdata + p), n);
        p = uint16_t(p + n);
    }
    return text;
}

// ---- Queries -------------------------------------------------------------------------------------

uint16_t BuildQuery(DNSRequest* request, const char* name, uint16_t type) {
    request->semaphore = ZPTaskNewSemaphore(0);
    if (!request->semaphore) return 0;
    std::memset(request->message, 0, sizeof request->message);
    request->header = reinterpret_cast<DNSHeader*>(request->message);
    uint16_t id = DNSNewQueryID();
    std::memcpy(request->message, &id, 2);
    request->message[2] = kDNSFlagRD;
    request->message[5] = 1;  // qdcount
    size_t n = EncodeName(request->message + kDNSHeaderSize, kDNSMessageMax - kDNSHeaderSize - 4, name);
    uint8_t* p = request->message + kDNSHeaderSize + n;
    p[0] = uint8_t(type >> 8);
    p[1] = uint8_t(type);
    p[2] = 0;
    p[3] = kDNSClassIN;
    request->length = kDNSHeaderSize + n + 4;
    return id;
}

// ---- Names of types and durations ----------------------------------------------------------------

const char* DNSTypeName(uint32_t type) {
    static const char* const kLow[] = {
        nullptr, "A", "NS", "MD", "MF", "CNAME", "SOA", "MB", "MG", "MR", "NULL", "WKS", "PTR", "HINFO",
        "MINFO", "MX", "TXT", "RP", "AFSDB", "X25", "ISDN", "RT", "NSAP", "NSAP-PTR", "SIG", "KEY", "PX",
        "GPOS", "AAAA", "LOC", "NXT", "EID", "NIMLOC", "SRV", "ATMA", "NAPTR", "KX", "CERT", "A6", "DNAME",
        "SINK", "OPT", "APL", "DS", "SSHFP", "IPSECKEY", "RRSIG", "NSEC", "DNSKEY", "DHCID", "NSEC3",
        "NSEC3PARAM", "52", "53", "54", "HIP", "NINFO", "RKEY", "TALINK"};
    static_assert(sizeof kLow / sizeof kLow[0] == 59);
    struct Named {
        uint32_t number;
        const char* name;
    };
    static const Named kHigh[] = {{99, "SPF"},    {100, "UINFO"}, {101, "UID"},  {102, "GID"},
                                  {103, "UNSPEC"}, {249, "TKEY"}, {250, "TSIG"}, {251, "IXFR"},
                                  {252, "AXFR"},  {253, "MAILB"}, {254, "MAILA"}, {255, "*"},
                                  {32768, "TA"},  {32769, "DLV"}};
    static char buf[15];
    const char* known = nullptr;
    if (type >= 1 && type <= 58) known = kLow[type];
    for (const Named& n : kHigh)
        if (n.number == type) known = n.name;
    if (known)
        std::snprintf(buf, sizeof buf, "%s", known);
    else
        std::snprintf(buf, sizeof buf, "%u", type);
    return buf;
}

const char* FormatDuration(uint32_t seconds) {
    static char buf[128];
    uint32_t weeks = seconds / 604800, days = seconds / 86400 % 7, hours = seconds / 3600 % 24,
             mins = seconds / 60 % 60, secs = seconds % 60;
    size_t n = 0;
    auto put = [&](const char* fmt, uint32_t v) {
        if (n >= sizeof buf - 1) return;
        int w = std::snprintf(buf + n, sizeof buf - n, fmt, v, v == 1 ? "" : "s");
        if (w > 0) n += size_t(w) < sizeof buf - n ? size_t(w) : sizeof buf - 1 - n;
    };
    buf[0] = 0;
    if (weeks) put("%u week%s ", weeks);
    if (days) put("%u day%s ", days);
    if (hours) put("%u hour%s ", hours);
    if (mins) put("%u min%s ", mins);
    if (secs || n == 0) put("%u sec%s", secs);
    while (n && buf[n - 1] == ' ') buf[--n] = 0;
    return buf;
}

// ---- Debug print -----------------------------------------------------------------------------------

namespace {

const char* RCodeName(int rc) {
    static const char* const kNames[] = {"NOERROR", "FORMERR", "SERVFAIL", "NAMEERR", "NOTIMP", "REFUSED"};
    static char buf[16];
    if (rc >= 0 && rc <= 5) return kNames[rc];
    std::snprintf(buf, sizeof buf, "RCODE%d", rc);
    return buf;
}

void Line(const char* fmt, ...) ZP_PRINTF(1, 2);
void Line(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    DNSLogV(6, fmt, ap);
    va_end(ap);
}

}  // namespace

void PrintRecord(const DNSRequest* request, const DNSRecordView* r) {
    DNSMessageReader reader(request->message, size_t(request->length));
    char name[kDNSNameMax + 1], name2[kDNSNameMax + 1];
    Line("    ->  %s", DNSEscape(r->name).c_str());
    Line("        type = %s, class = IN, dlen = %d", DNSTypeName(r->type), r->rdlength);
    const uint8_t* d = r->rdata;
    switch (r->type) {
        case kDNSTypeA:
            if (r->rdlength == 4)
                Line("        IPv4 address = %u.%u.%u.%u", d[0], d[1], d[2], d[3]);
            else
                Line("        invalid IPv4 len %u / 4", r->rdlength);
            break;
        case kDNSTypeNS:
        case kDNSTypeCNAME:
        case kDNSTypePTR:
            ExpandName(&reader, d, name, sizeof name);
            StripTrailingDot(name);
            Line(r->type == kDNSTypeNS      ? "        nameserver = %s"
                 : r->type == kDNSTypeCNAME ? "        canonical name = %s"
                                            : "        name = %s",
                 DNSEscape(name).c_str());
            break;
        case kDNSTypeSOA: {
            const uint8_t* p = d;
            const uint8_t* end = d + r->rdlength;
            p += ExpandName(&reader, p, name, sizeof name);
            StripTrailingDot(name);
            if (p < end) p += ExpandName(&reader, p, name2, sizeof name2);
            else name2[0] = 0;
            StripTrailingDot(name2);
            Line("        primary name server = %s", DNSEscape(name).c_str());
            Line("        responsible mail addr = %s", DNSEscape(name2).c_str());
            if (p <= end && size_t(end - p) >= 20) {
                Line("        serial  = %u", Get32(p));
                Line("        refresh = %u (%s)", Get32(p + 4), FormatDuration(Get32(p + 4)));
                Line("        retry   = %u (%s)", Get32(p + 8), FormatDuration(Get32(p + 8)));
                Line("        expire  = %u (%s)", Get32(p + 12), FormatDuration(Get32(p + 12)));
                Line("        default TTL = %u (%s)", Get32(p + 16), FormatDuration(Get32(p + 16)));
            }
            break;
        }
        case kDNSTypeMX:
            if (r->rdlength >= 3) {
                ExpandName(&reader, d + 2, name, sizeof name);
                StripTrailingDot(name);
                Line("        MX preference = %d, mail exchanger = %s", Get16(d), DNSEscape(name).c_str());
            }
            break;
        case kDNSTypeAAAA:
            if (r->rdlength == 16) {
                ZPIPAddr a;
                IPAddrFromBytes(a, d, 16);
                char t[64];
                IPAddrToText(t, sizeof t, a, kZPIPTextDotted);
                Line("        IPv6 address = %s", t);
            } else {
                Line("        invalid IPv6 len %u / 16", r->rdlength);
            }
            break;
        default:
            Line("        DON'T DO %s", DNSTypeName(r->type));
            return;
    }
    Line("        ttl = %u (%s)", r->ttl, FormatDuration(r->ttl));
}

void SendRequest(const DNSRequest* request) {
    if (!DNSLogOn(6) || !request) return;
    DNSMessageReader reader(request->message, size_t(request->length));
    if (request->length < kDNSHeaderSize) return;
    const uint8_t* m = request->message;
    if (m[2] & kDNSFlagQR)
        Line("Got answer (%d bytes)", int(request->length));
    else
        Line("SendRequest(), len %d", int(request->length));
    Line("    HEADER:");
    uint16_t rawId;
    std::memcpy(&rawId, m, 2);
    Line("        opcode = QUERY, id = %d, rcode = %s", rawId, RCodeName(m[3] & kDNSFlagRCode));
    char flags[256];
    std::snprintf(flags, sizeof flags, "%s", (m[2] & kDNSFlagQR) ? "response" : "query");
    auto add = [&](bool on, const char* word) {
        if (!on) return;
        size_t n = std::strlen(flags);
        std::snprintf(flags + n, sizeof flags - n, ", %s", word);
    };
    add(m[2] & kDNSFlagRD, "want recursion");
    add(m[2] & kDNSFlagAA, "auth. answer");
    add(m[2] & kDNSFlagTC, "truncated");
    add(m[3] & kDNSFlagRA, "recursion avail.");
    Line("        header flags: %s", flags);
    Line("        questions = %d, answers = %d, authority records = %d,  additional = %d", reader.QDCount(),
         reader.ANCount(), reader.NSCount(), reader.ARCount());
    if (reader.QDCount()) {
        Line("    QUESTIONS:");
        const uint8_t* p = m + kDNSHeaderSize;
        const uint8_t* end = m + reader.Length();
        for (int i = 0; i < reader.QDCount() && p < end; i++) {
            char name[kDNSNameMax + 1];
            p += ExpandName(&reader, p, name, sizeof name);
            StripTrailingDot(name);
            if (p >= end || size_t(end - p) < 4) break;
            Line("        %s, type = %s, class = IN", DNSEscape(name).c_str(), DNSTypeName(Get16(p)));
            p += 4;
        }
    }
    static const char* const kTitles[] = {"    ANSWERS:", "    AUTHORITY RECORDS:", "    ADDITIONAL RECORDS:"};
    static const char* const kErrors[] = {"*ERROR*: expected answer record %d", "*ERROR*: expected authority record %d",
                                          "*ERROR*: expected additional record %d"};
    for (int s = 0; s < 3; s++) {
        int count = reader.Count(s + 1);
        if (!count) continue;
        Line("%s", kTitles[s]);
        for (int i = 0; i < count; i++) {
            const DNSRecordView* r = s == 0 ? reader.Answer(i) : s == 1 ? reader.Authority(i) : reader.Additional(i);
            if (!r) {
                Line(kErrors[s], i);
                break;
            }
            PrintRecord(request, r);
        }
    }
}
