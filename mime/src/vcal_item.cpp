// A calendar item of the core server as a VCALENDAR object, and the participant list it is written
// with. Properties the calendar form cannot hold (UID, SEQUENCE, PRODID, CALSCALE, URL, GEO, TRANSP,
// the exact PRIORITY and extension properties) come back from the item's stored calendar text in field 1160.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <cstring>
#include <string>
#include <vector>

#include "data/item_name.h"
#include "mime/name_trans.h"
#include "mime/vcal.h"
#include "zp/zp_codepage.h"
#include "zp/zp_endian.h"
#include "zp/zp_tz.h"
#include "zp/gzip.h"
#include "mime/calform.h"

namespace {

constexpr uint32_t kFallbackZone = 15729388;

bool HasField(const MLItem* m, uint16_t id) { return m && MLItem::FindField(m, id, nullptr, nullptr) != nullptr; }
uint32_t Num(const MLItem* m, uint16_t id) { return m ? uint32_t(MLItem::GetFieldLong(m, id)) : 0; }

std::string Text(const MLItem* m, uint16_t id) { return MLItemFieldText(m, id); }

// The values of the first line of each of names in stored calendar text (the first line of
// that name holding a colon, as FindVCalLine finds it), read in one pass; found[i] tells whether
// names[i] had such a line.
void StoredValues(const std::string& text, const char* const* names, size_t count, std::string* values, bool* found) {
    size_t left = count;
    for (const char* p = text.c_str(); left > 0 && *p; p = NextVCalLine(p)) {
        const char *line = nullptr, *colon = nullptr;
        size_t length = 0;
        if (!SplitVCalLine(p, &line, &colon, &length)) continue;
        size_t n = 0;
        while (p + n < colon && p[n] != ';') n++;
        for (size_t i = 0; i < count; ++i) {
            if (found[i] || strlen(names[i]) != n || strncasecmp(p, names[i], n) != 0) continue;
            values[i].assign(colon + 1, size_t(line + length - colon - 1));
            found[i] = true;
            --left;
        }
    }
}

// An extension property of the stored calendar text: its name (without the component), its
// parameters and its value.
struct StoredExtension {
    std::string name, params, value;
};

// A display name as a quoted parameter value.
std::string CNValue(const char* name) { return VCalQuotableName(name ? name : ""); }

const char* PartStat(const tResolvedName& r) {
    static const char* const kStat[4] = {";PARTSTAT=NEEDS-ACTION;RSVP=TRUE", ";PARTSTAT=ACCEPTED", ";PARTSTAT=DECLINED",
                                         ";PARTSTAT=TENTATIVE"};
    return kStat[CalRecipStatus(r)];
}

std::string CutAtComma(const char* s) {
    std::string a(s ? s : "");
    size_t c = a.find(',');
    if (c != std::string::npos) a.resize(c);
    return a;
}

// Parameters of one stored line as ";NAME=value" text (at most 1023 characters).
std::string LineParams(const char* line, size_t length) {
    const char* end = line + length;
    const char* p = line;
    while (p < end && *p != ';' && *p != ':') p++;
    if (p >= end || *p != ';') return "";
    const char* q = p;
    bool quoted = false;
    while (q < end && (quoted || *q != ':')) {
        if (*q == '"') quoted = !quoted;
        q++;
    }
    std::string params(p, size_t(q - p));
    if (params.size() > 1023) params.resize(1023);
    return params;
}

bool WriteDate(ZPHandle h, const char* name, uint32_t t, uint32_t zone, const char* tzid) {
    char stamp[32], params[128];
    const bool local = tzid && *tzid;
    FormatVCalDateTime(t, zone, local, stamp, sizeof stamp);
    if (local) snprintf(params, sizeof params, "TZID=%s", tzid);
    return AddVCalProperty(h, name, stamp, local ? params : nullptr, 0);
}

// What the item's stored calendar text (field 1160) gives back: the properties the form cannot hold
// and the extension properties (dotted names belong to sub-components; only the alarm's are kept).
struct StoredCalendar {
    enum { kUID, kCalscale, kProdid, kURL, kGeo, kTransp, kSeq, kPriority, kCount };
    std::string value[kCount];
    bool found[kCount] = {};
    std::vector<StoredExtension> extensions, alarmExtensions;

    bool Has(int i) const { return found[i]; }
    bool HasText(int i) const { return found[i] && !value[i].empty(); }
    int Sequence() const { return found[kSeq] ? atoi(value[kSeq].c_str()) : 0; }

    // A missing or damaged text gives nothing.
    void Read(const MLItem* item, const MLItem* fields) {
        std::string stored;
        uint32_t n = 0;
        const uint8_t* v = MLItem::FindField(fields, kCalFormDataField, nullptr, &n);
        if (!v && fields != item) v = MLItem::FindField(item, kCalFormDataField, nullptr, &n);
        if (!v || !ReadCalFormDataText(v, n, &stored)) return;
        static const char* const kNames[kCount] = {"UID", "CALSCALE", "PRODID", "URL", "GEO", "TRANSP", "SEQUENCE", "PRIORITY"};
        StoredValues(stored, kNames, kCount, value, found);
        const char *line = nullptr, *colon = nullptr;
        size_t length = 0;
        for (const char* p = stored.c_str(); FindNextVCalExtension(p, &line, &colon, &length); p = NextVCalLine(line)) {
            size_t nameLen = 0;
            while (line + nameLen < colon && line[nameLen] != ';') nameLen++;
            const std::string full(line, nameLen);
            const size_t dot = full.find('.');
            std::vector<StoredExtension>* into = &extensions;
            if (dot != std::string::npos) {
                if (strcasecmp(full.c_str() + dot, ".VALARM") != 0) continue;
                into = &alarmExtensions;
            }
            into->push_back({full.substr(0, dot), LineParams(line, length),
                             std::string(colon + 1, size_t(line + length - colon - 1))});
        }
    }
};

// One item being written: the handle, the property filter and what every step needs.
struct VCalItemWriter {
    ZPHandle h;
    const MLItem* item;
    const MLItem* fields;
    CListBase* filter;
    bool task;
    const char* comp;
    uint32_t zone = 0;
    char tzid[80] = {0};
    uint32_t start = 0;
    bool hasStart = false;
    std::string name{};

    bool Wanted(const char* prop) const { return !filter || HasVCalProperty(filter, comp, prop); }
    const char* Zone() const { return tzid[0] ? tzid : nullptr; }

    bool Header(const StoredCalendar& stored, const VCalItemContext& context);
    bool Descriptive(const StoredCalendar& stored, const VCalItemContext& context);
    bool Priority(const StoredCalendar& stored);
    bool Times(CExclusionList* exclusions);
    void Participants(CRecipientList* recipients);
    bool Identity(const StoredCalendar& stored, const VCalItemContext& context);
    bool Alarm(const StoredCalendar& stored);
};

// VCALENDAR's own properties, the zone's rules and the component's start.
bool VCalItemWriter::Header(const StoredCalendar& stored, const VCalItemContext& context) {
    if (!AddVCalRawLine(h, "BEGIN:VCALENDAR")) return false;
    if (!AddVCalFormattedProperty(h, filter, "VERSION", "%s", "2.0")) return false;
    if (stored.Has(StoredCalendar::kCalscale) &&
        !AddVCalFormattedProperty(h, filter, "CALSCALE", "%s", stored.value[StoredCalendar::kCalscale].c_str()))
        return false;
    const char* prodid = stored.HasText(StoredCalendar::kProdid) ? stored.value[StoredCalendar::kProdid].c_str() : kVCalProdId;
    if (!AddVCalFormattedProperty(h, filter, "PRODID", "%s", prodid)) return false;
    // The zone's rules around the item's start, else its date; never around the clock's now, so
    // the item reads the same whenever it is read (0 would mean now).
    uint32_t reference = hasStart ? start : context.itemDate;
    if (!reference) reference = 1;
    if (tzid[0] && (!filter || HasVCalComponent(filter, "VTIMEZONE"))) (void)AddVCalTimezone(h, zone, tzid, reference);
    char buf[64];
    snprintf(buf, sizeof buf, "BEGIN:%s", comp);
    return AddVCalRawLine(h, buf);
}

// Stamps, summary, categories, colour, location and priority.
bool VCalItemWriter::Descriptive(const StoredCalendar& stored, const VCalItemContext& context) {
    char stamp[32], buf[32];
    if (const uint32_t created = Num(fields, 8094); created && Wanted("CREATED")) {
        FormatVCalDateTime(created, zone, false, stamp, sizeof stamp);
        if (!AddVCalProperty(h, "CREATED", stamp, nullptr, 0)) return false;
    }
    // A date that is not known (0) is left out rather than written as 1904-01-01.
    if (context.itemDate && Wanted("DTSTAMP")) {
        FormatVCalDateTime(context.itemDate, zone, false, stamp, sizeof stamp);
        if (!AddVCalProperty(h, "DTSTAMP", stamp, nullptr, 0)) return false;
    }
    name = Text(item, 9);
    if (name.empty()) name = Text(fields, 9);
    // A listing row carries its name in field 8010 rather than in the name block.
    if (name.empty()) name = MLItemNameText(item);
    if (!name.empty() && Wanted("SUMMARY") && !AddVCalProperty(h, "SUMMARY", name.data(), nullptr, uint32_t(name.size())))
        return false;
    const std::string cats = Text(fields, 8021);
    if (!cats.empty() && Wanted("CATEGORIES") &&
        !AddVCalProperty(h, "CATEGORIES", cats.data(), nullptr, uint32_t(cats.size())))
        return false;
    if (const uint32_t colour = Num(fields, 1003); colour && Wanted("X-COLOR")) {
        snprintf(buf, sizeof buf, "%02X%02X%02X", colour >> 24, (colour >> 16) & 0xFF, (colour >> 8) & 0xFF);
        if (!AddVCalProperty(h, "X-COLOR", buf, nullptr, 0)) return false;
    }
    const std::string loc = Text(fields, 1009);
    if (!loc.empty() && Wanted("LOCATION") && !AddVCalProperty(h, "LOCATION", loc.data(), nullptr, uint32_t(loc.size())))
        return false;
    return !Wanted("PRIORITY") || Priority(stored);
}

// The priority: the item's status word holds its class (1 high, 2 normal, 3 low), the stored
// calendar text the number a client gave (0 to 9), which is written while the item shows no
// other class (PRIORITY:3 reads back as 3, not as its class's 1).
bool VCalItemWriter::Priority(const StoredCalendar& stored) {
    const int status = (MLItem::GetStatus(item) >> 5) & 7;
    const int kind = status >= 1 && status <= 3 ? status : 0;  // 0: no class shown
    const std::string& kept = stored.value[StoredCalendar::kPriority];
    if (stored.Has(StoredCalendar::kPriority) && kept.size() == 1 && isdigit(static_cast<unsigned char>(kept[0]))) {
        const int n = kept[0] - '0';
        const int keptKind = n >= 1 && n <= 4 ? 1 : n == 5 ? 2 : n >= 6 ? 3 : 0;
        if (kind == 0 || keptKind == kind) return AddVCalProperty(h, "PRIORITY", kept.c_str(), nullptr, 0);
    }
    const char* p = kind == 1 ? "1" : kind == 2 ? "5" : kind == 3 ? "9" : nullptr;
    return !p || AddVCalProperty(h, "PRIORITY", p, nullptr, 0);
}

// Start, end or duration, a task's due time and state, excluded occurrences and the repeat rule.
bool VCalItemWriter::Times(CExclusionList* exclusions) {
    char buf[1100], stamp[32];
    uint32_t duration = Num(fields, 1002);
    uint32_t due = Num(fields, 8032);
    if (task && hasStart && duration && !due) {
        due = start + duration;
        duration = 0;
    }
    const char* tz = Zone();
    // Every event has a start here; a task without one writes no duration, which would have
    // nothing to run from.
    if (hasStart && Wanted("DTSTART")) {
        if (!WriteDate(h, "DTSTART", start, zone, tz)) return false;
        if (!task && duration && Wanted("DTEND") && !WriteDate(h, "DTEND", start + duration, zone, tz)) return false;
    }
    if (task) {
        // A task keeps its due time with the duration up to it: the due time is written.
        if (due && Wanted("DUE") && !WriteDate(h, "DUE", due, zone, tz)) return false;
        const uint32_t state = Num(fields, 1012);
        if (!AddVCalProperty(h, "STATUS", VCalTaskStatus(state), nullptr, 0)) return false;
        if (state == 1) {
            if (const uint32_t done = Num(fields, 1018)) {
                FormatVCalDateTime(done, zone, false, stamp, sizeof stamp);
                if (!AddVCalProperty(h, "COMPLETED", stamp, nullptr, 0)) return false;
            }
        }
    }
    // Excluded occurrences of the series.
    uint8_t recur[4];
    MLItem::GetRecurFlags(item, recur);
    if ((recur[1] & 0x04) && exclusions && Wanted("EXDATE")) {
        const uint32_t self = MLItem::GetMessageID(item);
        for (ExclusionPair* p = exclusions->First(); p; p = static_cast<ExclusionPair*>(ListNextItem(exclusions)))
            if (p->objectID == self && !WriteDate(h, "EXDATE", p->value, zone, tz)) return false;
    }
    if (HasField(fields, 1007) && Wanted("RRULE")) {
        VCalRepeat r;
        r.kind = int32_t(Num(fields, 1007) & 0xFFFF);
        r.interval = int32_t(Num(fields, 1158));
        r.dayFlags = int32_t(Num(fields, 1159));
        r.start = start;
        r.until = Num(fields, 1004);
        r.zone = tzid[0] ? zone : kZPTZUTC;
        if (r.kind >= 1 && r.kind <= 16 && FormatVCalRRule(r, false, buf, sizeof buf) && !AddVCalRawLine(h, buf))
            return false;
    }
    return true;
}

// The organizer (the owner of the list, else the item's directory name) and the participants.
void VCalItemWriter::Participants(CRecipientList* recipients) {
    const tResolvedName* owner = nullptr;
    for (void* p = ListFirstItem(recipients); p; p = ListNextItem(recipients)) {
        const auto* r = static_cast<const tResolvedName*>(p);
        if (r->nameType == kCalRecipOwner) {
            owner = r;
            break;
        }
    }
    tResolvedName resolved{};
    std::string ownerName;
    bool haveOwner = false;
    if (owner) {
        haveOwner = true;
        ownerName = owner->userName;
        resolved = *owner;
    } else {
        const std::string dir = Text(fields, 8082).substr(0, 63);
        if (!dir.empty() && ResolveName(dir.c_str(), "", Num(fields, 8098), &resolved, 0) == 0) {
            haveOwner = true;
            ownerName = dir;
            if (ownerName.find('@') != std::string::npos) ownerName = CutAtComma(ownerName.c_str());
        }
    }
    if (haveOwner) {
        const std::string addr = "mailto:" + CutAtComma(resolved.fullAddress);
        const bool named = !ownerName.empty();
        std::string cn = "CN=\"" + CNValue(ownerName.c_str()) + "\"";
        if (Wanted("ORGANIZER")) (void)AddVCalProperty(h, "ORGANIZER", addr.c_str(), named ? cn.c_str() : nullptr, 0);
        if (Wanted("ATTENDEE")) {
            std::string params = "ROLE=OWNER;PARTSTAT=ACCEPTED";
            if (named) params += ";" + cn;
            (void)AddVCalProperty(h, "ATTENDEE", addr.c_str(), params.c_str(), 0);
        }
    }
    if (!Wanted("ATTENDEE")) return;
    for (void* p = ListFirstItem(recipients); p; p = ListNextItem(recipients)) {
        const auto* r = static_cast<const tResolvedName*>(p);
        std::string params;
        std::string addr;
        if (r->nameType == kCalRecipIndividual) {
            addr = "mailto:" + CutAtComma(r->fullAddress);
            params = std::string("CUTYPE=INDIVIDUAL") + PartStat(*r);
        } else if (r->nameType == kCalRecipResource) {
            const char* cutype = VCalResourceCutype(r->flags);
            if (!cutype) continue;
            addr = std::string("mailto:") + r->fullAddress;
            params = std::string("CUTYPE=") + cutype + ";RSVP=FALSE";
        } else {
            continue;
        }
        if (r->userName[0]) params += std::string(";CN=\"") + CNValue(r->userName) + "\"";
        (void)AddVCalProperty(h, "ATTENDEE", addr.c_str(), params.c_str(), 0);
    }
}

// UID, URL, GEO, TRANSP, SEQUENCE and the stored extension properties.
bool VCalItemWriter::Identity(const StoredCalendar& stored, const VCalItemContext& context) {
    using S = StoredCalendar;
    char buf[1100];
    if (Wanted("UID")) {
        if (stored.HasText(S::kUID)) {
            const std::string& uid = stored.value[S::kUID];
            if (!AddVCalProperty(h, "UID", uid.data(), nullptr, uint32_t(uid.size()))) return false;
        } else {
            BuildVCalUID(buf, sizeof buf, MLItem::GetMessageIDHigh(item), MLItem::GetMessageID(item),
                         MLItem::GetThreadIDHigh(item), MLItem::GetThreadID(item), Num(fields, 1162),
                         MLItem::GetItemID(item), context.domain);
            if (!AddVCalProperty(h, "UID", buf, nullptr, 0)) return false;
        }
    }
    const std::string& url = stored.value[S::kURL];
    if (stored.Has(S::kURL) && Wanted("URL") && !AddVCalProperty(h, "URL", url.data(), nullptr, uint32_t(url.size())))
        return false;
    // GEO keeps its ";" between latitude and longitude: it is a structured value.
    if (stored.Has(S::kGeo) && Wanted("GEO")) {
        snprintf(buf, sizeof buf, "GEO:%s", stored.value[S::kGeo].c_str());
        if (!AddVCalRawLine(h, buf)) return false;
    }
    const std::string& transp = stored.value[S::kTransp];
    if (stored.Has(S::kTransp) && Wanted("TRANSP") &&
        !AddVCalProperty(h, "TRANSP", transp.data(), nullptr, uint32_t(transp.size())))
        return false;
    if (Wanted("SEQUENCE")) {
        snprintf(buf, sizeof buf, "%d", stored.Sequence());
        if (!AddVCalProperty(h, "SEQUENCE", buf, nullptr, 0)) return false;
    }
    for (const StoredExtension& x : stored.extensions) {
        if (!Wanted(x.name.c_str())) continue;
        if (!AddVCalProperty(h, x.name.c_str(), x.value.data(), x.params.empty() ? nullptr : x.params.c_str(),
                             uint32_t(x.value.size())) &&
            !x.value.empty())
            return false;
    }
    return true;
}

// An event's alarm is set before its start; a task's before its due time or its start.
bool VCalItemWriter::Alarm(const StoredCalendar& stored) {
    const uint32_t alarm = Num(fields, 1008);
    if (!((!filter || HasVCalComponent(filter, "VALARM")) && (alarm == 2 || (task && alarm == 1)))) return true;
    char buf[64];
    if (!AddVCalRawLine(h, "BEGIN:VALARM")) return false;
    snprintf(buf, sizeof buf, "-PT%luS", (unsigned long)Num(fields, 1005));
    if (!AddVCalProperty(h, "TRIGGER", buf, nullptr, 0) || !AddVCalProperty(h, "ACTION", "DISPLAY", nullptr, 0))
        return false;
    if (!AddVCalProperty(h, "DESCRIPTION", name.empty() ? "Reminder" : name.c_str(), nullptr, 0)) return false;
    for (const StoredExtension& x : stored.alarmExtensions)
        (void)AddVCalProperty(h, x.name.c_str(), x.value.data(), x.params.empty() ? nullptr : x.params.c_str(),
                              uint32_t(x.value.size()));
    return AddVCalRawLine(h, "END:VALARM");
}

}  // namespace

bool CalendarObjToVCalendar(ZPHandle h, const MLItem* item, const MLItem* fields, CRecipientList* recipients,
                            CListBase* filter, ZPHandle description, uint32_t descriptionLength,
                            CExclusionList* exclusions, const VCalItemContext& context) {
    if (!item) return false;
    if (!fields) fields = item;
    VCalItemWriter w{h, item, fields, filter, item->FormID == 163, item->FormID == 163 ? "VTODO" : "VEVENT"};
    if (filter && !HasVCalComponent(filter, w.comp)) return true;
    // The stored values are read whenever the UID or SEQUENCE is wanted, so that a client asking
    // only for the UID gets back its own.
    StoredCalendar stored;
    if (w.Wanted("SEQUENCE") || w.Wanted("UID") || w.Wanted("PRIORITY")) stored.Read(item, fields);
    w.zone = Num(fields, 8030);
    if (w.zone == 0 || !ZPIsValidTZ(w.zone)) w.zone = GetInetMsgServerZone();
    if (w.zone == 0) w.zone = kFallbackZone;
    GetTZRuleName(w.zone, w.tzid, sizeof w.tzid);
    w.start = Num(fields, 1001);
    w.hasStart = HasField(fields, 1001) && w.start != 0;
    // An event of a calendar object must have a start: one stored without (a day's note) starts
    // at its date, else at its creation. A task needs none.
    if (!w.task && !w.hasStart) {
        w.start = context.itemDate ? context.itemDate : Num(fields, 8094);
        w.hasStart = w.start != 0;
    }
    if (!w.Header(stored, context) || !w.Descriptive(stored, context) || !w.Times(exclusions)) return false;
    if (recipients) w.Participants(recipients);
    if (description && descriptionLength && w.Wanted("DESCRIPTION")) {
        const auto* d = static_cast<const char*>(ZPLockHandle(description));
        const uint64_t size = ZPGetHandleSize64(description);
        if (d) {
            const uint32_t n = uint32_t(descriptionLength < size ? descriptionLength : size);
            if (n) (void)AddVCalProperty(h, "DESCRIPTION", d, nullptr, n);
            ZPUnlockHandle(description);
        }
    }
    if (!w.Identity(stored, context) || !w.Alarm(stored)) return false;
    char buf[32];
    snprintf(buf, sizeof buf, "END:%s", w.comp);
    return AddVCalRawLine(h, buf) && AddVCalRawLine(h, "END:VCALENDAR");
}

bool AddCalendarRecipient(CRecipientList** list, const MLItem* participant) {
    if (!list || !participant) return false;
    const uint8_t type = participant->ObjType;
    if (type != 4 && type != 5 && type != 34) return true;
    if (!*list) {
        *list = new (std::nothrow) CRecipientList;
        if (!*list) return false;
    }
    tResolvedName r{};
    char name[256];
    CopyCharsN(name, reinterpret_cast<const char*>(participant->name + 1), participant->name[0], sizeof name, kCPUTF8);
    // The ",site" tail goes; a comma inside a quoted display name ("Doe, Jane") stays.
    bool quoted = false;
    for (char* c = name; *c; c++) {
        if (*c == '"') quoted = !quoted;
        if (*c == ',' && !quoted) {
            *c = 0;
            break;
        }
    }
    if (strchr(name, '@')) {
        const char* lt = strchr(name, '<');
        const char* gt = lt ? strchr(lt, '>') : nullptr;
        if (name[0] == '"') {
            const char* lastQuote = strrchr(name + 1, '"');
            if (lastQuote) {
                snprintf(r.userName, sizeof r.userName, "%.*s", int(std::min<ptrdiff_t>(lastQuote - name - 1, 128)),
                         name + 1);
                if (lt && gt) {
                    snprintf(r.fullAddress, sizeof r.fullAddress, "%.*s", int(gt - lt - 1), lt + 1);
                } else {
                    const char* a = lastQuote + 1;
                    while (*a == ' ') a++;
                    snprintf(r.fullAddress, sizeof r.fullAddress, "%s", a);
                }
            } else {
                snprintf(r.fullAddress, sizeof r.fullAddress, "%s", name);
            }
        } else if (lt && gt) {
            size_t n = size_t(lt - name);
            while (n > 0 && name[n - 1] == ' ') n--;
            snprintf(r.userName, sizeof r.userName, "%.*s", int(std::min<size_t>(n, 128)), name);
            snprintf(r.fullAddress, sizeof r.fullAddress, "%.*s", int(gt - lt - 1), lt + 1);
        } else {
            snprintf(r.fullAddress, sizeof r.fullAddress, "%s", name);
        }
        r.CID = participant->UID;
        r.flags |= kCalRecipFromText;
    } else if (ResolveItemName(participant, &r) != 0) {
        return false;
    }
    if (type == 4) {
        r.nameType = kCalRecipIndividual;
    } else if (type == 5) {
        r.nameType = kCalRecipResource;
        const uint8_t low = uint8_t(MLItem::GetStatus(participant) & 0xFF);
        if (low == 18) r.flags |= kCalRecipResourceFlag;
        if (low == 19) r.flags |= kCalRecipGroupFlag;
        if (low == 20) r.flags |= kCalRecipRoomFlag;
    } else {
        r.nameType = kCalRecipOwner;
    }
    if (participant->flags & 0x0002) {
        const uint16_t status = MLItem::GetStatus(participant);
        r.flags = uint16_t((r.flags & ~0x3000) | (((status >> 10) & 3) << 12));
    }
    return (*list)->AddRecipient(r);
}
