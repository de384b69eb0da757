// coresrv's seeded demo calendar (its entries and 600 generated meetings of every repeat type) and
// its contacts, read over the protocol and written as VCALENDAR objects and vCards: python3-icalendar
// and python3-vobject must read every one, and each RRULE expanded by python3-dateutil must give the
// calendar code's own occurrences over two years.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "data/calendar.h"
#include "data/calendar_recur.h"
#include "data/item_kinds.h"
#include "inet_core_fixture.h"
#include "mime/vcal.h"
#include "mime_vcal_invite_util.h"
#include "mime_vcal_test_util.h"
#include "zp/zp_tz.h"
#include "zr_temp_dir.h"

using namespace vcaltest;

namespace {

// Converts seeded calendar entries and contacts into calendar and card files and has a Python
// script read them back. The fixture seeds the core and generates meetings first; each test then
// logs in, opens a folder, copies the listed rows and writes one file per converted object into a
// temporary folder. The script answers one line per file, which must match the files in number and
// begin with "ok". The first test also compares two independent expansions of each repeat rule.
// All times depend on one storage zone, shared by the seed, the generator and the converters.
constexpr int64_t kDemoCalendar = 330;
// Wednesday 2027-03-17 12:00, the anchor of the generated meetings.
constexpr uint32_t kBase = 3888129600u;

class VCalCoreTest : public CoreFixture {
protected:
    // Puts storageZone into the profile line, so SetUp must look the zone up before it calls the
    // base class.
    void Seed(std::string* text) override {
        *text = "profile demo 7008 -1 long " + std::to_string(storageZone) + "\n";
    }
    void SetUp() override {
        storageZone = ZPTZFindByName("America/New_York");
        ASSERT_NE(storageZone, 0u);
        CoreFixture::SetUp();
        // A fatal failure in the base SetUp only leaves that function, so it has to be checked
        // here before the store is used.
        if (HasFatalFailure()) return;
        ASSERT_EQ(store.GenerateCalendarEntries(kDemoCalendar, 0, 600, storageZone), 600);
        // The server zone is a process-wide setting. The old value is kept so that TearDown can
        // put it back for other tests.
        oldZone = GetInetMsgServerZone();
        SetInetMsgServerZone(storageZone);
    }
    void TearDown() override {
        SetInetMsgServerZone(oldZone);
        CoreFixture::TearDown();
    }
    // Copies of the rows of the current listing that pass keep.
    template <class Keep>
    static std::vector<MLItem> Rows(CInetObject* o, Keep keep) {
        std::vector<MLItem> out;
        // A missing object or listing gives an empty result and no crash; the callers' checks on
        // the row count then report it.
        CRecordDataStore* rows = o ? o->ListingStore() : nullptr;
        for (int32_t i = 0; rows && i < rows->RowCount(); i++) {
            MLItem* m = rows->GetItem(i);
            if (m && keep(*m)) out.push_back(*m);
        }
        return out;
    }
    // Lists the calendar's entries (a month view around the anchor reads the whole listing).
    static int32_t ListCalendar(GatewaySession& s) {
        MeetingSorterRequest r{};
        r.formID = 158;
        r.baseTime = kBase;
        r.options = 2;
        r.depthLimit = 1;
        return s.RunMeetingSorter(&r);
    }
    // The script's output goes through a file that each call overwrites and reads before it
    // returns. A failing script gives an empty list, which the callers notice because they expect
    // one line per file.
    std::vector<std::string> RunPython(const std::string& args) {
        const std::string out = dir.path() + "/py.txt";
        std::vector<std::string> lines;
        const std::string cmd = "/usr/bin/python3 " ZR_SOURCE_DIR "/mime/tests/vcal_check.py " + args + " > " + out;
        if (std::system(cmd.c_str()) != 0) return lines;
        std::ifstream f(out);
        for (std::string l; std::getline(f, l);) lines.push_back(l);
        return lines;
    }

    uint32_t storageZone = 0, oldZone = 0;
    zrtest::TempDir dir{"vcalcore"};
};

// Each entry is expanded twice over the same two years: by the calendar code from the stored item,
// and by dateutil from the rule in the written file. Both results are sets of start times keyed by
// message id, so order and duplicates do not matter.
TEST_F(VCalCoreTest, SeededCalendarParsesAndRulesGiveTheCalendarsOccurrences) {
    GatewaySession s;
    ASSERT_EQ(LoginAs(s, "demo", "demo-pass"), 0);
    ASSERT_EQ(s.OpenPathSpecial(2, "|/1:12|Calendar", nullptr, nullptr), 0);
    CInetObject* root = s.GetInetObject(-1);
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(ListCalendar(s), 0);
    std::vector<MLItem> entries = Rows(root, [](const MLItem& m) { return !IsCalendarContainer(m.ObjType, m.SubType); });
    // The 600 generated meetings and at least six seeded entries. Containers were filtered out
    // above, as they are not entries to convert.
    ASSERT_GE(entries.size(), 606u);

    std::vector<std::string> files;
    std::string expandList;
    std::map<uint32_t, std::set<uint32_t>> ours;
    std::map<uint32_t, int> kindOf;
    // One slot for each repeat type from 0 to 16, where 0 means the entry does not repeat.
    int kinds[17] = {0};
    for (MLItem& m : entries) {
        // Changes only the copied row. It has to happen before the conversion, which reads the
        // item.
        if (m.FormID == 0) m.FormID = 161;
        Handle h;
        VCalItemContext ctx;
        ctx.domain = "demo.example";
        ctx.itemDate = kBase;
        ASSERT_TRUE(CalendarObjToVCalendar(h.h, &m, nullptr, nullptr, nullptr, 0, 0, nullptr, ctx));
        const uint32_t id = MLItem::GetMessageID(&m);
        const std::string path = dir.path() + "/e" + std::to_string(files.size()) + ".ics";
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before the script opens it.
        std::ofstream(path, std::ios::binary) << h.Text();
        files.push_back(path);

        // The calendar code's occurrences in the entry's own zone over two years around the anchor.
        CalendarEntryInfo info;
        GetCalendarInfo(&m, &info);
        ToEntryZone(&info, storageZone);
        // An entry with no zone, or with an unknown one, is expanded in the storage zone.
        const uint32_t zone = info.zone && ZPIsValidTZ(info.zone) ? info.zone : storageZone;
        // The window runs 365 days to each side of the anchor and is half open: a start equal to
        // r0 counts, one equal to r1 does not.
        const uint32_t r0 = kBase - 365u * 86400u, r1 = kBase + 365u * 86400u;
        std::set<uint32_t>& starts = ours[id];
        if (info.repeatType == 0) {
            if (info.start >= r0 && info.start < r1) starts.insert(info.start);
        } else {
            // The callback repeats the window test on the start time, so an occurrence reported
            // from outside the window cannot get into the set.
            ForEachOccurrence(info, zone, zone, r0, r1, info.start, info.duration, 1 << 20,
                              [&](uint32_t st, uint32_t) {
                                  if (st >= r0 && st < r1) starts.insert(st);
                                  return true;
                              });
        }
        kindOf[id] = info.repeatType;
        // The bound protects the array. A type above 16 is still converted and compared, just not
        // tallied.
        if (info.repeatType <= 16) kinds[info.repeatType]++;
        // The script gets the very same r0 and r1, so both sides cut off at the same moments.
        expandList += std::to_string(id) + " " + std::to_string(r0) + " " + std::to_string(r1) + " " + path + "\n";
    }
    // Without this check, a repeat type absent from the seed would go untested while everything
    // still passed.
    for (int k = 0; k <= 16; k++) EXPECT_GT(kinds[k], 0) << "no seeded entry of repeat kind " << k;

    // Two independent readers accept every object.
    std::string args = "parse";
    for (const std::string& f : files) args += " " + f;
    std::vector<std::string> parsed = RunPython(args);
    ASSERT_EQ(parsed.size(), files.size());
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    for (const std::string& l : parsed) EXPECT_EQ(l.rfind("ok ", 0), 0u) << l;

    // dateutil's expansion of each written RRULE is the calendar's own list of starts.
    const std::string in = dir.path() + "/expand.txt", out = dir.path() + "/starts.txt";
    std::ofstream(in) << expandList;
    ASSERT_EQ(std::system(("/usr/bin/python3 " ZR_SOURCE_DIR "/mime/tests/vcal_check.py expand " + in + " " + out).c_str()),
              0);
    std::map<uint32_t, std::set<uint32_t>> theirs;
    std::ifstream f(out);
    for (uint32_t id, st; f >> id >> st;) theirs[id].insert(st);
    size_t total = 0, bad = 0;
    for (const auto& [id, starts] : ours) {
        total += starts.size();
        // If the script printed nothing for an id, this creates an empty set, which matches only
        // an entry without occurrences.
        const std::set<uint32_t>& other = theirs[id];
        // Equal sets are skipped before bad is touched. Each mismatch is counted, but only the
        // first 15 are described: the sixteenth finds bad at 15, raises it to 16 and moves on.
        if (starts == other || bad++ >= 15) continue;
        std::vector<uint32_t> onlyOurs, onlyTheirs;
        // set_difference needs sorted input, which std::set provides.
        std::set_difference(starts.begin(), starts.end(), other.begin(), other.end(), std::back_inserter(onlyOurs));
        std::set_difference(other.begin(), other.end(), starts.begin(), starts.end(), std::back_inserter(onlyTheirs));
        ADD_FAILURE() << "meeting " << id << " kind " << kindOf[id] << ": " << starts.size() << " starts, rrule gives "
                      << other.size() << "; first only ours " << (onlyOurs.empty() ? 0 : onlyOurs[0])
                      << ", first only rrule's " << (onlyTheirs.empty() ? 0 : onlyTheirs[0]);
    }
    EXPECT_EQ(bad, 0u);
    // Guards against a hollow pass in which both sides agree because they found next to nothing.
    EXPECT_GT(total, 10000u);
}

// Each seeded meeting sent as an invitation, a cancellation and a reply: all parse.
TEST_F(VCalCoreTest, SeededMeetingsAsInvitationsRepliesAndCancellationsParse) {
    GatewaySession s;
    ASSERT_EQ(LoginAs(s, "demo", "demo-pass"), 0);
    ASSERT_EQ(s.OpenPathSpecial(2, "|/1:12|Calendar", nullptr, nullptr), 0);
    ASSERT_EQ(ListCalendar(s), 0);
    std::vector<MLItem> entries =
        Rows(s.GetInetObject(-1), [](const MLItem& m) { return !IsCalendarContainer(m.ObjType, m.SubType); });
    ASSERT_GE(entries.size(), 606u);
    std::vector<std::string> files;
    // One header serves all the messages. The sender and date stay the same, while the ids and the
    // subject are overwritten for each entry in the loop.
    tInetMsgHeader hdr{};
    hdr.CharSet = 65001;
    hdr.Date = kBase;
    snprintf(hdr.Sender.fullAddress, sizeof hdr.Sender.fullAddress, "Demo User <demo@demo.example>");
    snprintf(hdr.Sender.userName, sizeof hdr.Sender.userName, "Demo User");
    CRecipientList invited;
    tResolvedName r{};
    r.nameType = 1;
    snprintf(r.fullAddress, sizeof r.fullAddress, "alice@demo.example");
    ASSERT_TRUE(invited.AddRecipient(r));
    for (size_t i = 0; i < entries.size(); i++) {
        const MLItem& m = entries[i];
        FormRecords f;
        // Rebuilds the form data from these fields of the stored item. A field the item lacks is
        // left out and not written as empty.
        for (uint16_t id : {1001, 1002, 1004, 1007, 1158, 1159, 8030}) {
            uint16_t kind = 0;
            uint32_t n = 0;
            const uint8_t* v = MLItem::FindField(&m, id, &kind, &n);
            if (v) f.Record(id, kind, std::string(reinterpret_cast<const char*>(v), n));
        }
        hdr.FormID = 161;
        hdr.MessageIDHigh = MLItem::GetMessageIDHigh(&m);
        hdr.MessageID = MLItem::GetMessageID(&m);
        // The name is a counted string without a guaranteed terminator, so its length byte is
        // passed as the precision.
        snprintf(hdr.Subject, sizeof hdr.Subject, "%.*s", int(m.name[0]), reinterpret_cast<const char*>(m.name + 1));
        VCalMessage msg;
        msg.hdr = &hdr;
        // The message holds pointers to the form bytes, the header and the recipient list, so
        // these must stay alive and unchanged until the last of the three writers has run.
        msg.formData = reinterpret_cast<const uint8_t*>(f.bytes.data());
        msg.formDataLength = f.bytes.size();
        msg.swap = true;
        msg.domain = "demo.example";
        msg.recipients = &invited;
        Part req, cancel, reply;
        ASSERT_EQ(WriteVCalRequestLines(req.Sink(), msg, false, nullptr), 0);
        // The same message is reused, so the order matters: the request is written before the mode
        // changes, and the mode is still 2 when the reply is written.
        msg.calMode = 2;
        ASSERT_EQ(WriteVCalRequestLines(cancel.Sink(), msg, true, nullptr), 0);
        // The request as the invited user keeps it: its VEVENT lines joined by 0x01.
        std::string stored;
        bool inEvent = false;
        for (const std::string& l : req.Card()) {
            if (l == "END:VEVENT") break;
            if (inEvent) stored += (stored.empty() ? "" : "\x01") + l;
            // Set after the append, so the BEGIN line itself is not stored. BEGIN:VEVENT, UID:1,
            // SUMMARY:x, END:VEVENT gives UID:1 and SUMMARY:x with one 0x01 between them.
            inEvent = inEvent || l == "BEGIN:VEVENT";
        }
        msg.replySource = stored.c_str();
        // The function accepts only alice, the one recipient of the request, so the reply has to
        // name her as the attendee.
        ASSERT_EQ(WriteVCalReplyLines(reply.Sink(), msg, -1, [](const char* a) { return std::string(a) == "alice@demo.example"; }),
                  0);
        EXPECT_TRUE(reply.Has("ATTENDEE;PARTSTAT=ACCEPTED:mailto:alice@demo.example")) << i;
        // The request and cancellation bodies are quoted-printable and must be decoded first; the
        // reply body is used as it stands. Each entry adds three files.
        for (const std::string& body : {DecodeQP(req.Body()), DecodeQP(cancel.Body()), reply.Body()}) {
            const std::string p = dir.path() + "/m" + std::to_string(files.size()) + ".ics";
            std::ofstream(p, std::ios::binary) << body;
            files.push_back(p);
        }
    }
    // Python's command line takes the files in batches.
    for (size_t at = 0; at < files.size(); at += 300) {
        std::string args = "parse";
        for (size_t k = at; k < files.size() && k < at + 300; k++) args += " " + files[k];
        std::vector<std::string> parsed = RunPython(args);
        // The last batch may be short: 606 entries give 1818 files, so the seventh batch starts at
        // 1800 and expects 18 lines.
        ASSERT_EQ(parsed.size(), std::min<size_t>(300, files.size() - at));
        for (const std::string& l : parsed) EXPECT_EQ(l.rfind("ok ", 0), 0u) << l;
    }
}

TEST_F(VCalCoreTest, SeededContactsBecomeCardsThatVobjectReads) {
    GatewaySession s;
    ASSERT_EQ(LoginAs(s, "demo", "demo-pass"), 0);
    ASSERT_EQ(s.OpenPathSpecial(2, "|/1:12|Contacts", nullptr, nullptr), 0);
    ASSERT_EQ(s.WaitForObject(-1), 0);  // the listing is complete
    CInetObject* root = s.GetInetObject(-1);
    ASSERT_NE(root, nullptr);
    std::vector<MLItem> rows = Rows(root, [](const MLItem&) { return true; });
    ASSERT_GE(rows.size(), 3u);
    std::vector<std::string> files;
    std::vector<std::string> names;
    // Every contact is written once for each of the three kinds, so three contacts make nine
    // files.
    for (int kind : {0, 3, 4}) {
        for (MLItem& m : rows) {
            Handle h;
            VCardContext ctx;
            ctx.domain = "demo.example";
            ctx.itemDate = kBase;
            ctx.serverZone = storageZone;
            CRecipientList addresses;
            tResolvedName r{};
            r.nameType = 1;
            const uint8_t* mail = MLItem::GetFieldPtr(&m, 1002);
            uint16_t fk = 0;
            uint32_t fl = 0;
            // The field is read only after it has been found with at least one byte. That also
            // keeps fl - 1 below from wrapping around.
            if (MLItem::FindField(&m, 1002, &fk, &fl) && fl > 0) {
                // Takes the value as a counted string only if the length byte fits: in a 6-byte
                // field a first byte of 5 means five characters follow, while a first byte of 'a'
                // (97) means the whole field is text.
                const bool counted = fk == 0 && mail[0] <= fl - 1;
                snprintf(r.fullAddress, sizeof r.fullAddress, "%.*s", int(counted ? mail[0] : fl),
                         reinterpret_cast<const char*>(counted ? mail + 1 : mail));
            }
            // A contact without an address is still converted, with an empty recipient list.
            if (r.fullAddress[0]) ASSERT_TRUE(addresses.AddRecipient(r));
            ASSERT_TRUE(ContactObjToVCard(h.h, nullptr, &m, &addresses, nullptr, kind, ctx));
            const std::string path = dir.path() + "/c" + std::to_string(files.size()) + ".vcf";
            std::ofstream(path, std::ios::binary) << h.Text();
            files.push_back(path);
            std::string n(reinterpret_cast<const char*>(m.name + 1), m.name[0]);
            // A row without a name takes it from field 8010, read with the same length-byte test;
            // plain text there ends at the first zero byte or at the field's end.
            if (n.empty()) {
                uint16_t k = 0;
                uint32_t len = 0;
                const uint8_t* v = MLItem::FindField(&m, 8010, &k, &len);
                if (v && len) n = k == 0 && v[0] <= len - 1 ? std::string(reinterpret_cast<const char*>(v + 1), v[0])
                                                            : std::string(reinterpret_cast<const char*>(v), strnlen(reinterpret_cast<const char*>(v), len));
            }
            // The script's answer has its parts separated by spaces, so "Ann Lee" is expected as
            // Ann_Lee.
            for (char& c : n)
                if (c == ' ') c = '_';
            // Added once per file, so names[i] belongs to files[i] in the final comparison.
            names.push_back(n);
        }
    }
    std::string args = "vcard";
    for (const std::string& f : files) args += " " + f;
    std::vector<std::string> parsed = RunPython(args);
    // Stops the test on a mismatch, because the loop below uses one index for all three lists.
    ASSERT_EQ(parsed.size(), files.size());
    for (size_t i = 0; i < parsed.size(); i++) EXPECT_EQ(parsed[i], "ok " + files[i] + " " + names[i]);
}

}  // namespace
