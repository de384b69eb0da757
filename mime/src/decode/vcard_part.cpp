// The vCard part: the card's text is parsed as it comes; at the end of the part the card becomes a
// contact (a form document with its field records and e-mail address lists), or stays a text
// attachment when it lacks what a contact needs or the core server does not take it.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "charset/charset.h"
#include "data/item_header.h"
#include "mgp/mgp_conn.h"
#include "mgp/mgp_prims.h"
#include "mime/content_headers.h"
#include "mime/partdecoders.h"
#include "mime/vparsers.h"
#include "mimein_log.h"
#include "zp/zp_codepage.h"
#include "zp/zp_date.h"
#include "zp/zp_endian.h"
#include "zp/zp_locale.h"
#include "zp/zp_log.h"

namespace {

constexpr int16_t kContactIcon = 23023;
constexpr uint8_t kContactObjType = 17;
constexpr uint16_t kDefaultContactForm = 105;
// Size of the header that VCardPictureRecord puts in front of the picture bytes; its last field is
// four bytes at offset 70, so it ends exactly here.
constexpr size_t kCardPictureHeader = 74;

// A null on either side compares as unequal, so the results of Lookup can be passed in without a
// check.
bool CardIs(const char* a, const char* b) { return a && b && strcasecmp(a, b) == 0; }

// True when a parameter value (whatever its name, bare ones too) holds word as one of its
// comma-separated pieces.
bool HasTypeWord(const tVCardParam* params, const char* word) {
    const size_t n = std::strlen(word);
    for (const tVCardParam* p = params; p; p = p->next) {
        if (!p->value) continue;
        for (const char* s = p->value;;) {
            const char* comma = std::strchr(s, ',');
            const size_t len = comma ? size_t(comma - s) : std::strlen(s);
            // Length and text must both agree, so in "HOME,WORK" the word WORK matches, while a
            // piece such as "WORKING" does not.
            if (len == n && strncasecmp(s, word, n) == 0) return true;
            if (!comma) break;
            s = comma + 1;
        }
    }
    return false;
}

// The first max bytes of text; a cut never splits a UTF-8 sequence.
std::string CardCut(const std::string& text, size_t max) {
    if (text.size() <= max) return text;
    // The text is longer than max here, so text[n] is a valid byte. It is the first byte to be
    // dropped: if it continues a sequence, the cut moves back to that sequence's start. For "a"
    // and a two-byte letter with max 2, text[2] is a continuation byte, n becomes 1 and "a" is
    // left.
    size_t n = max;
    while (n > 0 && (uint8_t(text[n]) & 0xC0) == 0x80) --n;
    return text.substr(0, n);
}

// The value's components at ';' (empty ones kept), each at most max bytes; count of them, the
// missing ones empty.
std::vector<std::string> CardComponents(const char* value, size_t count, size_t max) {
    std::vector<std::string> out;
    const char* s = value ? value : "";
    // With count 4, "a;;b" gives "a", "", "b" and, through the resize below, a last "". What
    // follows the count-th component is dropped.
    while (out.size() < count) {
        const char* semi = std::strchr(s, ';');
        out.push_back(CardCut(std::string(s, semi ? size_t(semi - s) : std::strlen(s)), max));
        if (!semi) break;
        s = semi + 1;
    }
    // Callers index the result up to count - 1 without checking, so the size must be exact even
    // for a short or null value.
    out.resize(count);
    return out;
}

// The value of the first parameter with this name, compared without regard to case; empty when
// there is none.
std::string CardParam(const tVCardParam* params, const char* name) {
    for (const tVCardParam* p = params; p; p = p->next)
        if (p->name && p->value && CardIs(p->name, name)) return p->value;
    return {};
}

// The conversion of one card into out.
struct CardBuilder {
    uint64_t logId;
    tVCardContact& out;
    // Once set, Text and Record do nothing more. The steps therefore run on without checking, and
    // VCardToContact looks at it once at the end.
    bool failed = false;  // a record could not be added
    // Whether the business or home slot is still open for the property being read. Addresses,
    // phones and pages share the two flags, so a step that runs after another user must set them
    // again first.
    bool businessFree = true, homeFree = true;

    // Empty text is neither a failure nor a record: AddTextFieldRecord returns 0 for it and the
    // count stays. Missing components can thus be passed in as they are.
    void Text(int16_t field, const std::string& text) {
        if (failed) return;
        int r = AddTextFieldRecord(&out.block, field, text.data(), text.size());
        if (r < 0) failed = true;
        if (r > 0) ++out.records;
    }
    void Record(int16_t field, int16_t type, uint32_t length, const void* data) {
        if (failed) return;
        // Here 0 is the failure result, unlike AddTextFieldRecord, which uses 0 for nothing to add
        // and -1 for failure.
        if (AddFieldDataRecord(&out.block, field, 0, type, length, data) == 0) failed = true;
        else ++out.records;
    }
    void Phone(const char* value, int16_t field) {
        Text(field, value);
        MIMEInLog(logId, 5, "CMPDTextVCard::Decoder: TEL=%s,ID=%d", LogEscapeText(value).c_str(), field);
    }
};

}  // namespace

// Returns the header followed by the decoded picture, or an empty string when nothing could be
// decoded. The numbers in the header are written big-endian, and fields that are not set stay
// zero.
std::string VCardPictureRecord(const char* value, const std::string& type, uint64_t logId) {
    std::string bytes;
    const size_t n = std::strlen(value);
    // Four base64 characters give three bytes, and the extra three cover an incomplete last group:
    // 10 characters reserve 10 / 4 * 3 + 3 = 9 bytes for at most 7. The next line cuts the buffer
    // to the decoded length.
    bytes.resize(n / 4 * 3 + 3);
    bytes.resize(Base64Decode(value, n, reinterpret_cast<uint8_t*>(bytes.data()), bytes.size(), nullptr));
    if (bytes.empty()) return {};
    uint8_t header[kCardPictureHeader] = {0};
    std::memcpy(header, "MGBlob Hdr", 10);
    ZPPutBE16(header + 10, uint16_t(kCardPictureHeader));
    tMIMEInTypeEntry entry;
    // The type is the bare subtype, such as "jpeg", looked up as "image/jpeg". For an empty or
    // unknown one the entry is not read, and the type, creator and name stay zero while the
    // picture is still stored.
    if (!type.empty() && MIMEInEntryByType(CardCut("image/" + type, 126).c_str(), &entry)) {
        ZPPutBE32(header + 16, entry.macType);
        ZPPutBE32(header + 20, entry.creator);
        std::string name = std::string("x") + (entry.extension[0] == '.' ? "" : ".") + entry.extension;
        // The name is stored with its length at byte 26 and its text from byte 27. At 23 bytes it
        // ends at byte 49, clear of the size at 58. An extension "jpg" or ".jpg" gives "x.jpg"
        // with length 5.
        name = CardCut(name, 23);
        header[26] = uint8_t(name.size());
        std::memcpy(header + 27, name.data(), name.size());
    }
    ZPPutBE32(header + 58, uint32_t(bytes.size()));
    // Read once so that both time fields hold the same value.
    const uint32_t now = NowSince1904();
    ZPPutBE32(header + 66, now);
    ZPPutBE32(header + 70, now);
    MIMEInLog(logId, 5, "CMPDTextVCard::Decoder: PHOTO: %zu bytes", bytes.size());
    return std::string(reinterpret_cast<const char*>(header), sizeof header) + bytes;
}

// The constructor and destructor tie the field block's life to the contact, so the early returns
// in Convert release it too.
tVCardContact::tVCardContact() { FieldDataBlockInit(&block); }

tVCardContact::~tVCardContact() { FieldDataBlockDispose(&block); }

// Returns 1 when a record was added, 0 when there was no text and -1 when adding failed.
int AddTextFieldRecord(FieldDataBlock* block, int16_t field, const char* text, size_t n) {
    if (text == nullptr || n == 0) return 0;
    int ok;
    // Short text is stored as type 0 with a length byte in front, and 255 is the most that byte
    // can hold; the buffer has room for exactly that plus the length. Text of 256 bytes or more
    // goes in as type 107 without a length byte.
    if (n < 256) {
        unsigned char buf[256];
        buf[0] = uint8_t(n);
        std::memcpy(buf + 1, text, n);
        ok = AddFieldDataRecord(block, field, 0, 0, uint32_t(n + 1), buf);
    } else {
        ok = AddFieldDataRecord(block, field, 0, 107, uint32_t(n), text);
    }
    return ok ? 1 : -1;
}

// Takes a date with or without a UTC time, each in a dashed and a compact form, and gives seconds
// as a 32-bit value. Zero means that the text is missing, has another form or is out of range.
uint32_t ParseBirthday(const char* text) {
    if (!text) return 0;
    ZPDateTimeRec r{};
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, used = 0;
    bool utc = false;
    const size_t n = std::strlen(text);
    // %n is stored only once the Z before it has matched, so used equals the text's length only if
    // the whole text fits the pattern. A missing Z or trailing characters fail here.
    if (std::sscanf(text, "%4d-%2d-%2dT%2d:%2d:%2dZ%n", &y, &mo, &d, &h, &mi, &s, &used) == 6 && used == int(n)) {
        // The compact form, as in 19850412T102030Z, has 8 + 1 + 6 + 1 = 16 characters. The length
        // is checked because %2d also accepts a single digit.
        utc = true;
    } else if (std::sscanf(text, "%4d%2d%2dT%2d%2d%2dZ%n", &y, &mo, &d, &h, &mi, &s, &used) == 6 && used == int(n) &&
               n == 16) {
        utc = true;
    } else if (std::sscanf(text, "%4d-%2d-%2d%n", &y, &mo, &d, &used) == 3 && used == int(n)) {
        // A date alone stands for midnight; utc stays false, so no offset is added to it and the
        // day cannot shift.
        h = mi = s = 0;
    } else if (n == 8 && std::sscanf(text, "%4d%2d%2d%n", &y, &mo, &d, &used) == 3 && used == 8) {
        h = mi = s = 0;
    } else {
        return 0;
    }
    // A second of 60 passes, as in a leap second. The day is held only to 31 here, whatever the
    // month.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return 0;
    r.year = int16_t(y);
    r.month = int16_t(mo);
    r.day = int16_t(d);
    r.hour = int16_t(h);
    r.minute = int16_t(mi);
    r.second = int16_t(s);
    ZPSeconds t = 0;
    if (!ZPDateToSeconds(&r, &t)) return 0;
    // The fields were converted as written, so a time marked Z still has to be moved to local
    // time. This comes before the range check, which must see the final value.
    if (utc) t += ZPGetUTCOffset();
    // Zero is the result for no date, so a moment that comes out as zero or below is refused, as
    // is one too large for the 32-bit field.
    if (t <= 0 || t > kZPStored32Max) return 0;
    return uint32_t(t);
}

CMPDTextVCard::CMPDTextVCard(uint64_t id) : CMIMEPartDecoder(id) { Log(5, "CMPDTextVCard"); }

CMPDTextVCard::~CMPDTextVCard() {
    parser.reset();
    Log(5, "~CMPDTextVCard");
}

int32_t CMPDTextVCard::IMIMEPartDecoder(CIMMIMEIn* d, tContentHeaders* h) {
    decoder = d;
    headers = h;
    converted = false;
    // The nothrow form gives a null pointer instead of an exception, which becomes the setup error
    // below. Decoder then finds no parser and does nothing.
    parser.reset(new (std::nothrow) CVCardParser(d ? int64_t(d->logId) : 0));
    int32_t r = parser ? 0 : kPartDecoderSetupFailed;
    Log(5, "CMPDTextVCard::IMIMEPartDecoder=%d", r);
    return r;
}

// Can be called piece by piece: each call feeds the parser, and the card is converted once the
// parser reports the end of input. A null data pointer is passed on with length 0. The result is 0
// even when no attachment was made.
int32_t CMPDTextVCard::Decoder(const void* data, uint64_t length) {
    if (!parser) return 0;
    (void)parser->vCardParse(data, data ? size_t(length) : 0);
    if (parser->endOfInput && !converted) {
        // Set before the conversion, so a further call after the end of input does not create a
        // second attachment.
        converted = true;
        Convert();
    }
    return 0;
}

namespace {

// What a card's steps share: the parser, the record builder, the card's version and its groups
// in the order they first appear, each once.
struct CardRead {
    CVCardParser& p;
    CardBuilder& c;
    uint64_t logId;
    // 2, 3 or 4 for versions 2.1, 3.0 and 4.0; 0 for a missing or other version.
    int version = 0;
    std::vector<std::string> groups;
};

// Walks a property ungrouped first, then group by group.
template <typename Each>
void CardWalk(CardRead& r, const char* prop, const char* tag, Each&& each) {
    // The callback gets the value and its parameters, which the find calls set anew for each hit.
    // A null group name asks for the ungrouped properties.
    CVCardParser& p = r.p;
    tVCardParam* params = nullptr;
    for (const char* v = p.FindFirst(prop, nullptr, &params); v; v = p.FindNext(prop, nullptr, &params))
        each(v, params);
    for (const std::string& g : r.groups) {
        // Skips groups without this property, so the log names just those that hold it.
        if (!p.FindItem(prop, g.c_str())) continue;
        MIMEInLog(r.logId, 5, "CMPDTextVCard::Decoder: %s: group=%s", tag, LogEscapeText(g).c_str());
        for (const char* v = p.FindFirst(prop, g.c_str(), &params); v; v = p.FindNext(prop, g.c_str(), &params))
            each(v, params);
    }
}

// A card without BEGIN, END or N (or FN from 3.0 on) is kept as text: false. Else its version
// (0 when unknown) and its form.
bool CardChecks(CardRead& r, tVCardContact& out) {
    CVCardParser& p = r.p;
    const uint64_t logId = r.logId;
    if (!CardIs(p.Lookup("BEGIN", nullptr), "VCARD")) {
        MIMEInLog(logId, 5, "CMPDTextVCard::Decoder: missing BEGIN");
        return false;
    }
    if (!CardIs(p.Lookup("END", nullptr), "VCARD")) {
        MIMEInLog(logId, 5, "CMPDTextVCard::Decoder: missing END");
        return false;
    }
    // Only the presence of N is tested; VCardToContact turns down an empty one.
    if (!p.Lookup("N", nullptr)) {
        MIMEInLog(logId, 5, "CMPDTextVCard::Decoder: missing N");
        return false;
    }
    // The text must match exactly. Any other version leaves 0, and such a card needs no FN but has
    // its e-mail addresses filtered by INTERNET like those of 2.1 and 3.0.
    if (const char* v = p.Lookup("VERSION", nullptr)) {
        if (std::strcmp(v, "2.1") == 0) r.version = 2;
        else if (std::strcmp(v, "3.0") == 0) r.version = 3;
        else if (std::strcmp(v, "4.0") == 0) r.version = 4;
    }
    if ((r.version == 3 || r.version == 4) && !p.Lookup("FN", nullptr)) {
        MIMEInLog(logId, 5, "CMPDTextVCard::Decoder: missing FN");
        return false;
    }
    // Text without a leading number gives 0, which Convert replaces with the default form.
    if (const char* f = p.Lookup("X-MG-FORMID", nullptr)) out.formId = uint16_t(std::strtoul(f, nullptr, 10));
    return true;
}

// Must run before the steps that go through r.groups: e-mail, addresses and related names.
void CardGroups(CardRead& r) {
    std::set<std::string> seen;
    for (const char* g = r.p.FirstGroup(); g; g = r.p.NextGroup()) {
        std::string key = g;
        // Names that differ only in case are one group: of "Item1" and "item1" the list keeps
        // "Item1", the spelling met first. The cast to uint8_t matters because tolower is
        // undefined for negative values.
        for (char& ch : key) ch = char(tolower(uint8_t(ch)));
        if (seen.insert(key).second) r.groups.push_back(g);
    }
}

// E-mail addresses: Internet ones only (every address of a 4.0 card is one).
void CardEmails(CardRead& r) {
    CardBuilder& c = r.c;
    const uint64_t logId = r.logId;
    CardWalk(r, "EMAIL", "EMAIL", [&](const char* v, const tVCardParam* params) {
        // The return leaves the callback, not the walk, so the next address is still looked at.
        if (!*v || (r.version != 4 && !HasTypeWord(params, "INTERNET"))) return;
        // An address marked both HOME and WORK, or neither, goes to the work list. Convert sends
        // the two lists as separate address records.
        if (HasTypeWord(params, "HOME") && !HasTypeWord(params, "WORK")) {
            MIMEInLog(logId, 5, "CMPDTextVCard::Decoder: EMAIL: home=%s", LogEscapeText(v).c_str());
            c.out.home.push_back(v);
        } else {
            MIMEInLog(logId, 5, "CMPDTextVCard::Decoder: EMAIL: work=%s", LogEscapeText(v).c_str());
            c.out.work.push_back(v);
        }
    });
}

// Postal addresses: the first home and the first business one.
void CardAddresses(CardRead& r) {
    CardBuilder& c = r.c;
    const uint64_t logId = r.logId;
    CardWalk(r, "ADR", "ADR", [&](const char* v, const tVCardParam* params) {
        // The seven parts of ADR are the post office box, extended address, street, locality,
        // region, postal code and country.
        std::vector<std::string> a = CardComponents(v, 7, 255);
        MIMEInLog(logId, 5, "CMPDTextVCard::Decoder: ADR: %s;%s;%s;%s;%s;%s;%s", LogEscapeText(a[0].c_str()).c_str(),
            LogEscapeText(a[1].c_str()).c_str(), LogEscapeText(a[2].c_str()).c_str(),
            LogEscapeText(a[3].c_str()).c_str(), LogEscapeText(a[4].c_str()).c_str(),
            LogEscapeText(a[5].c_str()).c_str(), LogEscapeText(a[6].c_str()).c_str());
        // The first three parts become the lines of one street field, and an empty box or extended
        // address leaves no blank line: ";Suite 5;Main St 2" gives "Suite 5\rMain St 2".
        std::string street = a[0] + (a[0].empty() ? "" : "\r") + a[1] + (a[1].empty() ? "" : "\r") + a[2];
        // At 254 bytes the street stays within the short text form of AddTextFieldRecord.
        street = CardCut(street, 254);
        auto homeFields = [&] {
            c.homeFree = false;
            c.Text(1045, street);
            c.Text(1046, a[3]);
            c.Text(1047, a[4]);
            c.Text(1055, a[5]);
            c.Text(1056, a[6]);
        };
        auto businessFields = [&] {
            c.businessFree = false;
            c.Text(1038, a[1]);
            c.Text(1016, street);
            c.Text(1017, a[3]);
            c.Text(1018, a[4]);
            c.Text(1024, a[5]);
            c.Text(1025, a[6]);
        };
        // With parameters, HOME takes the home fields while they are free; otherwise the address
        // takes the business fields if those are free, or is dropped. PREF and WORK are only
        // logged.
        if (params) {
            const bool pref = HasTypeWord(params, "PREF"), work = HasTypeWord(params, "WORK"),
                       homeWord = HasTypeWord(params, "HOME");
            MIMEInLog(logId, 5, "CMPDTextVCard::Decoder: ADR: %s %c%c%c", LogEscapeText(v).c_str(), pref ? 'P' : 'p',
                work ? 'W' : 'w', homeWord ? 'H' : 'h');
            if (homeWord && c.homeFree) homeFields();
            else if (c.businessFree) businessFields();
        } else if (c.businessFree) {
            // Without parameters the first address goes to business, the next to home, and further
            // ones are dropped.
            businessFields();
        } else if (c.homeFree) {
            homeFields();
        }
    });
}

// Telephone numbers (ungrouped ones; grouped ones belong to related names).
void CardPhones(CardRead& r) {
    CVCardParser& p = r.p;
    CardBuilder& c = r.c;
    const uint64_t logId = r.logId;
    // CardAddresses has used these flags before, so without the reset a card with a business
    // address would have its first business number stored as a further one.
    c.businessFree = c.homeFree = true;
    {
        tVCardParam* params = nullptr;
        for (const char* v = p.FindFirst("TEL", nullptr, &params); v; v = p.FindNext("TEL", nullptr, &params)) {
            // The first business number goes to field 1007 and later ones to 1048, but one marked
            // PREF goes to 1007 whatever came before.
            auto business = [&](bool pref) {
                const bool first = pref || c.businessFree;
                c.businessFree = false;
                c.Phone(v, first ? 1007 : 1048);
            };
            if (!params) {
                MIMEInLog(logId, 5, "CMPDTextVCard::Decoder: TEL=%s,pwvfcph", LogEscapeText(v).c_str());
                business(false);
                continue;
            }
            const bool pref = HasTypeWord(params, "PREF"), work = HasTypeWord(params, "WORK"),
                       voice = HasTypeWord(params, "VOICE"), fax = HasTypeWord(params, "FAX"),
                       cell = HasTypeWord(params, "CELL"), pager = HasTypeWord(params, "PAGER"),
                       homeWord = HasTypeWord(params, "HOME");
            MIMEInLog(logId, 5, "CMPDTextVCard::Decoder: TEL=%s,%c%c%c%c%c%c%c", LogEscapeText(v).c_str(), pref ? 'P' : 'p',
                work ? 'W' : 'w', voice ? 'V' : 'v', fax ? 'F' : 'f', cell ? 'C' : 'c', pager ? 'P' : 'p',
                homeWord ? 'H' : 'h');
            if (work) {
                // A work number counts as voice unless it is marked as fax or pager. "WORK,FAX"
                // fills only 1051, while "WORK,VOICE,FAX" fills both the voice field and 1051.
                if (voice || (!fax && !pager)) business(pref);
                if (fax) c.Phone(v, 1051);
                if (pager) c.Phone(v, 1068);
            }
            // Not an else: a number marked both WORK and HOME is stored under both.
            if (homeWord) {
                if (voice || (!fax && !cell)) {
                    const bool first = pref || c.homeFree;
                    c.homeFree = false;
                    c.Phone(v, first ? 1065 : 1066);
                }
                if (fax) c.Phone(v, 1035);
                if (cell) c.Phone(v, 1067);
            }
            // Without a place, the kind of device decides: "CELL" alone goes to 1067, and a number
            // with no device word is treated as a business one.
            if (!work && !homeWord) {
                if (fax) c.Phone(v, 1051);
                if (pager) c.Phone(v, 1068);
                if (cell) c.Phone(v, 1067);
                if (!fax && !pager && !cell) business(pref);
            }
        }
    }
}

// Related names: a manager or an assistant with the number of the same group.
void CardRelatedNames(CardRead& r) {
    CVCardParser& p = r.p;
    CardBuilder& c = r.c;
    const uint64_t logId = r.logId;
    for (const std::string& g : r.groups) {
        tVCardParam* params = nullptr;
        for (const char* other = p.FindFirst("X-ABRELATEDNAMES", g.c_str(), &params); other;
             other = p.FindNext("X-ABRELATEDNAMES", g.c_str(), &params)) {
            // The group ties the lines together: item1.X-ABRELATEDNAMES takes its number from
            // item1.TEL and its role from item1.X-ABLabel.
            const char* tel = p.Lookup("TEL", g.c_str());
            const char* label = p.Lookup("X-ABLabel", g.c_str());
            MIMEInLog(logId, 5, "CMPDTextVCard::Decoder: OTHERNAMES: %s %s %s", LogEscapeText(other).c_str(),
                LogEscapeText(tel ? tel : "").c_str(), LogEscapeText(label ? label : "").c_str());
            // The label must match as a whole, apart from case. A name with another label, or
            // none, is logged but not stored.
            if (CardIs(label, "_$!<Manager>!$_")) {
                c.Text(1029, other);
                // A std::string must not be built from a null pointer; the empty text used instead
                // adds no record.
                c.Text(1030, tel ? tel : "");
            } else if (CardIs(label, "_$!<Assistant>!$_")) {
                c.Text(1041, other);
                c.Text(1052, tel ? tel : "");
            }
        }
    }
}

// Single properties.
void CardSingles(CardRead& r) {
    CVCardParser& p = r.p;
    CardBuilder& c = r.c;
    if (const char* note = p.Lookup("NOTE", nullptr)) c.Text(1005, note);
    if (const char* title = p.Lookup("TITLE", nullptr)) c.Text(1026, title);
    if (const char* bday = p.Lookup("BDAY", nullptr)) {
        const uint32_t t = ParseBirthday(bday);
        c.Record(1034, 14, 4, &t);
    }
    if (const char* org = p.Lookup("ORG", nullptr)) {
        // The parts of ORG go to three fields, and missing ones come back empty and add nothing:
        // "Acme;Sales" fills 1027 and 1028.
        std::vector<std::string> o = CardComponents(org, 3, 255);
        c.Text(1027, o[0]);
        c.Text(1028, o[1]);
        c.Text(1038, o[2]);
    }
}

// Web pages.
void CardPages(CardRead& r) {
    CVCardParser& p = r.p;
    CardBuilder& c = r.c;
    const uint64_t logId = r.logId;
    // Reset again, since CardPhones has left its own state in the flags.
    c.businessFree = c.homeFree = true;
    {
        tVCardParam* params = nullptr;
        for (const char* v = p.FindFirst("URL", nullptr, &params); v; v = p.FindNext("URL", nullptr, &params)) {
            MIMEInLog(logId, 5, "CMPDTextVCard::Decoder: URL: %s", LogEscapeText(v).c_str());
            const bool work = params && HasTypeWord(params, "WORK"), homeWord = params && HasTypeWord(params, "HOME");
            if (!params) {
                // A page without parameters is stored only while the business field is free; later
                // ones of this kind are dropped.
                if (c.businessFree) {
                    c.businessFree = false;
                    c.Text(1031, v);
                }
            } else if ((work && !homeWord) || c.businessFree) {
                c.businessFree = false;
                c.Text(1031, v);
            } else if (homeWord && c.homeFree) {
                c.homeFree = false;
                c.Text(1058, v);
            }
        }
    }
}

// Picture: base64 data ("b" of 3.0, "BASE64" of 2.1) or a data URI of 4.0.
void CardPhoto(CardRead& r) {
    CVCardParser& p = r.p;
    CardBuilder& c = r.c;
    const uint64_t logId = r.logId;
    {
        tVCardParam* params = nullptr;
        if (const char* photo = p.Lookup("PHOTO", nullptr, &params)) {
            const std::string encoding = CardParam(params, "ENCODING");
            std::string type = CardParam(params, "TYPE");
            const char* data = nullptr;
            // With either encoding named, the whole value is base64. Otherwise the value must be a
            // data URI, and a plain link to a picture leaves data null, so no record is made.
            if (CardIs(encoding.c_str(), "b") || CardIs(encoding.c_str(), "BASE64")) {
                data = photo;
            } else if (strncasecmp(photo, "data:", 5) == 0) {
                // data:image/jpeg;base64,....
                const char* comma = std::strchr(photo, ',');
                const char* slash = std::strchr(photo, '/');
                // Only the part before the comma is searched, through a copy that ends there, so
                // the picture data cannot supply the match.
                if (comma && strcasestr(std::string(photo, size_t(comma - photo)).c_str(), ";base64")) {
                    data = comma + 1;
                    // A TYPE parameter takes precedence over the URI. "data:image/jpeg;base64,..."
                    // gives "jpeg". The slash must come before the comma because '/' is also a
                    // base64 character and may first turn up in the data.
                    if (type.empty() && slash && slash < comma) type.assign(slash + 1, strcspn(slash + 1, ";,"));
                }
            }
            if (data) {
                std::string picture = VCardPictureRecord(data, type, logId);
                if (!picture.empty()) c.Record(1001, 122, uint32_t(picture.size()), picture.data());
            }
        }
    }
}

// The name's parts, and the QuickName made of the given name, the middle name and the family name.
void CardQuickName(CardRead& r, const std::vector<std::string>& name) {
    CardBuilder& c = r.c;
    std::string quick;
    for (const std::string* part : {&name[1], &name[2], &name[0]}) {
        // Skipping empty parts avoids doubled spaces: "Doe;John;;" gives "John Doe".
        if (part->empty()) continue;
        if (!quick.empty()) quick += ' ';
        quick += *part;
    }
    // VCardToContact has already cut the parts to 20, 3 and 20 bytes, which with two spaces makes
    // at most 45. This limit takes effect only if those are raised.
    quick = CardCut(quick, 62);
    c.Text(8010, quick);
    c.out.quickName = quick;
    MIMEInLog(r.logId, 5, "CMPDTextVCard::Decoder: QuickName: %s", LogEscapeText(quick.c_str()).c_str());
}

}  // namespace

// Fills contact from a parsed card and tells the caller what to do with it. The checks that lead
// to KeepAsText come before the first record is added.
VCardVerdict VCardToContact(CVCardParser& p, uint64_t logId, tVCardContact* contact) {
    CardBuilder c{logId, *contact};
    // The reader refers to the same builder, so the steps share its failure flag, its slot flags
    // and its record count.
    CardRead r{p, c, logId, 0, {}};
    if (!CardChecks(r, *contact)) return VCardVerdict::KeepAsText;

    // Name.
    const char* n = p.Lookup("N", nullptr);
    // CardChecks has made sure that N exists, so n is not null here.
    if (*n == '\0') {
        MIMEInLog(logId, 5, "CMPDTextVCard::Decoder: bad N");
        return VCardVerdict::KeepAsText;
    }
    // N holds the family name, given name, middle names and prefix in that order; a fifth part,
    // the suffix, is not taken. The cuts below count bytes, so a middle name "Marie" is stored as
    // "Mar".
    std::vector<std::string> name = CardComponents(n, 4, 255);
    name[0] = CardCut(name[0], 20);
    name[1] = CardCut(name[1], 20);
    name[2] = CardCut(name[2], 3);
    name[3] = CardCut(name[3], 20);
    c.Text(1014, name[0]);
    c.Text(1006, name[1]);
    c.Text(1008, name[2]);
    c.Text(1015, name[3]);

    CardGroups(r);
    CardEmails(r);
    CardAddresses(r);
    CardPhones(r);
    CardRelatedNames(r);
    CardSingles(r);
    CardPages(r);
    CardPhoto(r);
    CardQuickName(r, name);

    // Tested before the count, because records may have been added before the one that failed.
    if (c.failed) return VCardVerdict::NoMemory;
    return contact->records ? VCardVerdict::Contact : VCardVerdict::Nothing;
}

// Makes at most one attachment: a contact or, failing that, the card's text. Without a decoder to
// send to, it does nothing.
void CMPDTextVCard::Convert() {
    CIMMIMEIn* d = decoder;
    if (!d) return;
    CVCardParser& p = *parser;
    const char* partName = headers ? headers->GetFileName() : nullptr;
    const std::string fileName = partName && *partName ? partName : "Attach.vcf";

    // The contact's code page: the part's charset, else the server's.
    uint16_t cp;
    // Headers may be null, in which case there is neither a charset nor a file name, and the
    // defaults are used.
    const char* charset = headers ? FindContentParam(headers->TypeParams(), "charset") : nullptr;
    if (charset) {
        cp = CharsetNameToCP(charset);
        if (cp == 20005 || cp == 20000) cp = d->DefaultHeaderCharset;
        cp = d->TargetFor(cp);
    } else {
        cp = d->TargetFor(kCPUTF8);
    }

    // Used in two cases: when the card fails the checks and when the contact attachment cannot be
    // created. The handle from Dump belongs to this code and is disposed of even if it cannot be
    // locked.
    auto keepAsText = [&] {
        ZPHandle h = p.Dump();
        if (h == 0) return;
        // The handle's last byte is not part of the text passed on, and the test for zero keeps n
        // - 1 from wrapping around on an empty handle.
        const uint64_t n = ZPGetHandleSize64(h);
        if (const char* text = static_cast<const char*>(ZPLockHandle(h))) {
            (void)MakeTextAttachment(this, fileName.c_str(), cp, text, n ? size_t(n - 1) : 0,
                                     {"text/directory", "text/x-vcard"});
            ZPUnlockHandle(h);
        }
        ZPDisposeHandle(h);
    };

    tVCardContact c;
    switch (VCardToContact(p, logId, &c)) {
        case VCardVerdict::KeepAsText: return keepAsText();
        case VCardVerdict::Contact: break;
        // In both cases no attachment is made, not even one with the card's text.
        default: return;  // nothing to keep, or no memory for a record
    }
    const uint16_t formId = c.formId;
    const std::string& quick = c.quickName;

    // The contact.
    tAttachFileInfo info;
    std::memset(&info, 0, sizeof info);
    info.created = info.modified = NowSince1904();
    const uint16_t form = formId ? formId : kDefaultContactForm;
    if (d->CreateTypedAttachment(fileName.c_str(), &info, kContactIcon, cp, kContactObjType, form) != 0) {
        MIMEInLog(logId, 1, "Error creating vCard attachment");
        return keepAsText();
    }
    // Counted only after the creation has succeeded; the fallback above returns before this line.
    d->attachmentCount++;
    uint8_t rec[kMGPRecvRecord];
    std::memset(rec, 0, sizeof rec);
    rec[8] = kContactObjType;
    rec[9] = uint8_t(form & 0xFF);
    ZPStore32(rec + 10, d->MsgInfo.Date);
    ZPStore16(rec + 20, uint16_t(kContactIcon));
    // One length byte at 24 and up to 23 bytes of text end at byte 47, the last of the 48 bytes
    // passed below.
    const std::string shortQuick = CardCut(quick, 23);
    rec[24] = uint8_t(shortQuick.size());
    std::memcpy(rec + 25, shortQuick.data(), shortQuick.size());
    (void)d->SendAttachmentRecord(rec, 27, -1, 48, false);

    uint32_t size = 0;
    // The block may give no bytes; the stream is then still sent, with size 0.
    const uint8_t* bytes = FieldDataBlockTrim(&c.block, &size);
    (void)d->SendAttachmentStream(20, bytes, bytes ? size : 0);

    // The buffer is reused, so it is cleared to keep the icon and name of the previous record out
    // of this one.
    std::memset(rec, 0, sizeof rec);
    ZPStore32(rec + 8, d->MsgInfo.Date);
    // These counts come from the same lists that are sent below, work before home; the lists must
    // not change in between.
    ZPStore16(rec + 12, uint16_t(c.work.size()));
    ZPStore16(rec + 14, uint16_t(c.home.size()));
    ZPStore16(rec + 46, cp);
    (void)d->SendAttachmentRecord(rec, 3, -1, 48, false);

    d->SendAddressRecords(4, c.work);
    d->SendAddressRecords(5, c.home);
    // The closing record is all zeros and goes out after the address lists, just before the
    // attachment is ended.
    std::memset(rec, 0, sizeof rec);
    (void)d->SendAttachmentRecord(rec, 24, -1, 8, false);
    (void)d->EndAttachment();
}
