// Calendar entries in the store: the fields a calendar's listing row carries for each entry, and
// generated meetings for tests and benches.
//
// A calendar entry keeps its times as the core server sends them: seconds since 1904 as wall-clock
// time of the owner's storage zone (profile field 7008), field 8030 naming the entry's own zone when
// it has one. The meeting's identity is the message id 39; copies of one meeting in several
// calendars carry the same id, so that a view over those calendars can tell them apart from other
// meetings.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>

#include "coresrv/core_store.h"
#include "zp/zp_date.h"
#include "zp/zp_tz.h"

namespace {

// The fields of a calendar entry that its row carries: priority 37, recurrence flags 51, start
// 1001, duration 1002, colour 1003, repeat end 1004, alarm lead time 1005, repeat type 1007, alarm
// 1008, busy 1010, to-do 1011, status 1012, completion 1018, interval 1158, repeat option 1159, the
// due date 8032, the creation date 8094, the entry's zone 8030, and the meeting's message id 39.
// Text values (a message's subject and sender use 1001 and 1002) are not such numbers.
// The texts a row carries: the location 1009 and the categories 8021 (the entry's calendar resource
// name 1165 comes with every row); and the stored calendar properties 1160 (bytes) while they fit
// a row.
constexpr size_t kRowCalendarPropertiesMax = 4096;

// A field of an entry's form written by a calendar client (at index 0, as the form's fields are) is
// the entry's own where the entry has none of its own: the row carries it as one.
bool IsCalendarRowField(const CoreField& f) {
    static const uint16_t kNumbers[] = {37,   39,   51,   1001, 1002, 1003, 1004, 1005, 1007, 1008,
                                        1010, 1011, 1012, 1018, 1158, 1159, 8030, 8032, 8094};
    static const uint16_t kTexts[] = {1009, 8021};
    if (f.index != -1 && f.index != 0) return false;
    if (f.id == 1160) return f.kind == 122 && f.value.size() <= kRowCalendarPropertiesMax;
    if (std::find(std::begin(kTexts), std::end(kTexts), f.id) != std::end(kTexts)) return true;
    return f.kind != 0 && std::find(std::begin(kNumbers), std::end(kNumbers), f.id) != std::end(kNumbers);
}

struct GeneratedMeeting {
    std::string name;
    uint32_t idHigh = 0, idLow = 0;
    uint8_t repeatType = 0;
    uint32_t zone = 0;  // 0: the storage zone
    uint32_t start = 0, duration = 0, repeatEnd = 0;  // wall-clock times of the entry's zone
    uint32_t interval = 0, repeatOption = 0;
};

std::string BE(uint32_t v, int bytes) {
    std::string s;
    for (int i = bytes - 1; i >= 0; i--) s += char((v >> (8 * i)) & 0xFF);
    return s;
}

uint32_t Number(const std::string& bytes) {
    uint32_t n = 0;
    for (unsigned char c : bytes) n = n << 8 | c;
    return n;
}

CoreField Long(uint16_t id, uint32_t v) { return CoreField{id, -1, 14, BE(v, 4)}; }
CoreField Short(uint16_t id, uint16_t v) { return CoreField{id, -1, 7, BE(v, 2)}; }

constexpr uint32_t kDay = 86400;
// The day the generated meetings are laid out around: Saturday 2027-03-20 00:00. Its month holds
// the spring changes of Europe and North America, the next one Sydney's autumn change.
constexpr uint32_t kAnchor = 3888345600u;

// Whether a wall-clock time of the zone lies within three hours of a change of its offset (so
// that it may be skipped or shown twice).
bool NearChange(uint32_t local, uint32_t zone) {
    if (!zone) return false;
    return ZPGetTZOffsetAt(ZPSeconds(local) - 3 * 3600, zone) != ZPGetTZOffsetAt(ZPSeconds(local) + 3 * 3600, zone);
}

uint32_t ToStorage(uint32_t wall, uint32_t entryZone, uint32_t storageZone) {
    if (!entryZone || !storageZone) return wall;
    return uint32_t(ZPConvertTime(ZPSeconds(wall), entryZone, storageZone));
}

}  // namespace

bool CoreStore::IsCalendarObject(const CoreObject& o) {
    return (o.type == 1 || o.type == 19) && (o.subtype == 21 || o.subtype == 22 || o.subtype == 23 || o.subtype == 28);
}

std::vector<CoreField> CoreStore::CalendarRowFields(const CoreObject& entry) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    std::vector<CoreField> out;
    std::optional<CoreObject> parent = entry.parent ? GetObject(entry.parent) : std::nullopt;
    if (!parent || !IsCalendarObject(*parent)) return out;
    // Fields come in order of id, then index: the entry's own (-1) before the form's (0).
    for (const CoreField& f : Fields(entry.id)) {
        if (!IsCalendarRowField(f)) continue;
        if (f.index == 0 && !out.empty() && out.back().id == f.id) continue;
        out.push_back(f);
        out.back().index = -1;
    }
    return out;
}

std::string CoreStore::DesktopOwner(int64_t object) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    // A walk up the parents, bounded against a loop in a damaged store.
    for (int depth = 0; object > 0 && depth < 256; depth++) {
        std::optional<CoreObject> o = GetObject(object);
        if (!o) break;
        if (o->parent == 0) {
            for (const CoreUser& u : Users())
                if (u.desktop == o->id) return u.name;
            break;
        }
        object = o->parent;
    }
    return std::string();
}

namespace {

// Meeting n of the generated calendars: every repeat type in turn, in the storage zone or one of
// three others, starting up to 400 days before two weeks after the anchor.
GeneratedMeeting DescribeMeeting(int n, uint32_t siteId) {
    GeneratedMeeting m;
    m.name = "Generated meeting " + std::to_string(n + 1);
    m.idHigh = siteId;
    m.idLow = 0x40000000u + uint32_t(n);
    uint32_t i = uint32_t(n);
    m.repeatType = uint8_t(i % 17);
    static const char* const kZones[] = {nullptr, "Europe/Berlin", "America/New_York", "Australia/Sydney"};
    const char* zoneName = kZones[(i / 17) % 4];
    m.zone = zoneName ? ZPTZFindByName(zoneName) : 0;
    // Wall-clock start in the entry's zone: 06:00 to 22:45, never near a change of the clocks.
    uint32_t daysBack = m.repeatType == 0 ? (i * 7919u) % 45u : (i * 7919u) % 400u;
    uint32_t day = kAnchor + 14 * kDay - daysBack * kDay;
    uint32_t minutes = 6 * 60 + (i * 37u) % 17u * 60u + (i % 4u) * 15u;
    uint8_t t = m.repeatType;
    uint32_t option = 0;
    if (t == 11) option = i % 3;
    if (t == 13 || t == 14) option = i % 2;
    // Series of weekdays or weekend days start on such a day (the start is always an occurrence).
    auto weekday = [](uint32_t d) { return ZPDayOfWeek(ZPSeconds(d)); };
    if (t == 5 || (t == 11 && option == 1))
        while (weekday(day) == 1 || weekday(day) == 7) day -= kDay;
    if (t == 6 || (t == 11 && option == 2))
        while (weekday(day) != 1 && weekday(day) != 7) day -= kDay;
    if (t == 12) {
        // Custom weekly: the start's weekday and a few more (every fourth has a plain weekly rule).
        option = i % 4 == 0 ? 0 : (1u << (weekday(day) - 1)) | ((i * 11u) & 0x7F);
    }
    m.repeatOption = option;
    m.interval = t == 15 ? 90 + i % 60 : t == 16 ? 2 + i % 3 : t >= 11 ? 1 + i % 3 : 0;
    m.start = day + minutes * 60;
    // Shorter than any step of the series; weekly and longer series have a few that run past
    // midnight into the next day.
    m.duration = t >= 15 ? 900 * (1 + i % 4) : 900 * (1 + i % 8);
    bool longer = t == 2 || t == 3 || t == 4 || t == 7 || t == 8 || t == 9 || t == 10;
    if (longer && i % 10 == 3) m.duration = 30 * 3600;
    // Every fifth series ends within the weeks around the anchor.
    if (t != 0 && i % 5 == 1) {
        uint32_t end = kAnchor - (i % 30) * kDay + 10 * 3600;
        if (t >= 15) end = kAnchor - (i % 30) * kDay + (i % 24) * 3600 + 1800;
        if (end > m.start) m.repeatEnd = end;
    }
    return m;
}

}  // namespace

std::optional<int> CoreStore::GenerateCalendarEntries(int64_t calendar, int first, int count, uint32_t storageZone) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    std::optional<CoreObject> cal = GetObject(calendar);
    if (first < 0 || count < 0 || !cal || !IsCalendarObject(*cal) || !Exec("BEGIN", nullptr)) return std::nullopt;
    uint32_t site = uint32_t(std::strtoul(Setting("site.id").c_str(), nullptr, 10));
    bool ok = true;
    for (int n = first; ok && n < first + count; n++) {
        GeneratedMeeting m = DescribeMeeting(n, site);
        uint32_t entryZone = m.zone ? m.zone : storageZone;
        // A start or end that falls near a change of the clocks in either zone moves on by weeks.
        while (NearChange(m.start, entryZone) || NearChange(ToStorage(m.start, entryZone, storageZone), storageZone))
            m.start += 7 * kDay;
        while (m.repeatEnd &&
               (NearChange(m.repeatEnd, entryZone) || NearChange(ToStorage(m.repeatEnd, entryZone, storageZone), storageZone)))
            m.repeatEnd += 7 * kDay;
        std::optional<int64_t> o = InsertObject(calendar, 4, 0, m.name);
        std::vector<CoreField> fields = {
            CoreField{39, -1, 122, BE(m.idHigh, 4) + BE(m.idLow, 4)},
            Long(1001, ToStorage(m.start, entryZone, storageZone)),
            Long(1002, m.duration),
            Short(1007, m.repeatType),
            Short(8121, 161),
        };
        if (m.repeatEnd) fields.push_back(Long(1004, ToStorage(m.repeatEnd, entryZone, storageZone)));
        if (m.interval) fields.push_back(Short(1158, uint16_t(m.interval)));
        if (m.repeatOption) fields.push_back(Short(1159, uint16_t(m.repeatOption)));
        if (m.zone) fields.push_back(Long(8030, m.zone));
        ok = o.has_value();
        for (const CoreField& f : fields) ok = ok && PutField(*o, f);
    }
    if (!ok || !Exec("COMMIT", nullptr)) {
        Exec("ROLLBACK", nullptr);
        return std::nullopt;
    }
    return count;
}

std::optional<int> CoreStore::GenerateCalendars(const std::string& user, int count) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    std::optional<CoreUser> u = FindUser(user);
    if (!u || count < 0) return std::nullopt;
    std::optional<int64_t> own = FindChildByName(u->desktop, "Calendar");
    std::optional<CoreObject> cal = own ? GetObject(*own) : std::nullopt;
    if (!cal || !IsCalendarObject(*cal)) return std::nullopt;
    uint32_t storageZone = 0;
    for (const CoreField& f : Profile(user)) {
        if (f.id != 7008 || f.index > 0) continue;
        storageZone = Number(f.value);
    }
    // The first calendar the user's calendar links to shares meetings with it.
    std::optional<int64_t> linked;
    for (const CoreObject& k : Children(cal->id)) {
        std::optional<CoreField> a = GetField(k.id, 8200, -1);
        if (!IsCalendarObject(k) || !a || a->value.size() != 4) continue;
        int64_t id = int64_t(Number(a->value));
        std::optional<CoreObject> target = GetObject(id);
        if (target && IsCalendarObject(*target)) {
            linked = id;
            break;
        }
    }
    if (!linked) return GenerateCalendarEntries(cal->id, 0, count, storageZone) ? std::optional<int>(count) : std::nullopt;
    // Three fifths in each: the middle fifth in both.
    int each = int(int64_t(count) * 3 / 5);
    if (!GenerateCalendarEntries(cal->id, 0, each, storageZone) ||
        !GenerateCalendarEntries(*linked, count - each, each, storageZone))
        return std::nullopt;
    return count;
}
