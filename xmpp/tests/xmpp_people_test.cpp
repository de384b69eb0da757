// The people table, the thread table, the photo cache and the delay stamp on their own, and the
// roster, presence and message stanzas over a recording core-server half.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "data/ml_item.h"
#include "mime/name_trans.h"
#include "xmpp/xmpp_client.h"
#include "xmpp/xmpp_people.h"
#include "xmpp_recording_core.h"
#include "zp/zp_date.h"

namespace {

// The lower-case hexadecimal SHA-1 of bytes, by OpenSSL.
std::string Sha1Hex(const std::string& bytes) {
    // SHA1 fills the 20-byte digest, which becomes 40 hexadecimal digits. The length is taken from
    // the string, so zero bytes inside a picture are hashed too.
    unsigned char d[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
    char out[2 * SHA_DIGEST_LENGTH + 1];
    // The limit of 3 is two digits and the terminator. The next round overwrites that terminator
    // at out + 2 * i, and the last one lands at out[40], the final byte of the 41.
    for (int i = 0; i < SHA_DIGEST_LENGTH; i++) snprintf(out + 2 * i, 3, "%02x", d[i]);
    return out;
}

// Builds a record that no table holds yet. The defaults give a person with status 1, no display
// name and no status text, so a caller writes out just what its test looks at. Names and texts too
// long for their arrays are cut by snprintf instead of overrunning them.
std::unique_ptr<PersonRec> Person(uint32_t cid, const char* jid, int32_t kind = kPersonKindPerson,
                                  const char* name = "", int32_t status = 1, const char* text = "") {
    auto p = std::make_unique<PersonRec>();
    p->CID = cid;
    p->SetJID(jid);
    p->kind = kind;
    snprintf(p->displayName, sizeof p->displayName, "%s", name);
    p->status = status;
    snprintf(p->statusText, sizeof p->statusText, "%s", text);
    return p;
}

// Hands the record over to the table. Ownership is given up after Insert has returned 0. If Insert
// fails, ASSERT_EQ leaves this helper early with p still owning the record, which is then freed
// here. The macro returns without a value, so the helper has to stay void, and it ends this
// function but not the calling test.
void Add(PeopleTable* t, std::unique_ptr<PersonRec> p) {
    ASSERT_EQ(t->Insert(p.get()), 0);
    p.release();
}

// Works byte by byte on ASCII letters. The bytes of a multi-byte UTF-8 character lie outside both
// ranges and stay as they are, so "\xc3\xbc" survives while the letters round it change case. The
// else keeps a letter just raised from being lowered again.
std::string SwapCase(std::string s) {
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        else if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return s;
}

// A desktop item as the core server lists it: name, subtype, status word and fields.
MLItem DesktopItem(const char* name, uint8_t type, uint8_t subtype, uint16_t flags) {
    MLItem m;
    m.ObjType = type;
    m.SubType = subtype;
    // Fixed positions, so that a test can recognise them later: AddPerson is expected to copy them
    // into itemObjID and itemIndex.
    m.ObjID = 12;
    m.Index = 7;
    // The name field is a counted string, one length byte and then the characters without a
    // terminator. "Alice Wonder" is stored as 0x0c followed by 12 bytes. One byte holds the
    // length, so names here must stay within 255 bytes.
    std::string counted(1, char(strlen(name)));
    counted += name;
    MLItem::SetFieldData(&m, 8010, 0, counted.data(), counted.size());
    MLItem::SetStatus(&m, flags);
    return m;
}

// ---- the people table --------------------------------------------------------------------------------

TEST(XMPPPeopleTable, EveryJIDIsFoundWhateverTheCaseOfTheLookup) {
    PeopleTable t;
    std::vector<std::string> jids;
    // The number inside the JID differs from the CID the record is filed under: User5_CID5 gets
    // CID 1005 below. A lookup that read the CID out of the text would therefore miss, and the JID
    // itself has to be matched.
    for (int i = 0; i < 300; i++) jids.push_back("User" + std::to_string(i) + "_CID" + std::to_string(i) + "@Zaruvevu.Local");
    // Escaped names, slashes of remote addresses, non-ASCII names.
    jids.push_back("O\\27Brien\\20Pat_CID9001@zaruvevu.local");
    jids.push_back("Back\\5cslash_CID9002@zaruvevu.local");
    jids.push_back("Remote/Desk@Far.Example");
    jids.push_back("J\xc3\xbcrgen M\xc3\xbcller_CID9003@zaruvevu.local");
    // Add can fail fatally inside its own frame, which would not stop this test by itself. The
    // wrapper ends the test at the first record that did not go in, so the lookups below run on a
    // full table.
    for (size_t i = 0; i < jids.size(); i++) ASSERT_NO_FATAL_FAILURE(Add(&t, Person(uint32_t(1000 + i), jids[i].c_str())));
    ASSERT_EQ(t.Count(), jids.size());
    for (size_t i = 0; i < jids.size(); i++) {
        // Looks up the stored spelling and its case-swapped twin. Both must lead to the same CID,
        // which is the position in the list plus 1000.
        for (const std::string& key : {jids[i], SwapCase(jids[i])}) {
            PersonRec* p = t.FindByJID(key.c_str());
            ASSERT_NE(p, nullptr) << key;
            EXPECT_EQ(p->CID, 1000 + i) << key;
        }
        // The other index must return the JID in its original case: folding is for comparing, and
        // the stored text is not lowered.
        EXPECT_EQ(t.FindByCID(uint32_t(1000 + i))->JID, jids[i]);
    }
    // Near misses of a JID that is in the table: the second key lacks the last letter of User1's
    // address and the third has a resource added. Neither a prefix match nor a dropped resource
    // may count as a hit here.
    for (const char* missing : {"", "user1_cid1@zaruvevu.loca", "user1_cid1@zaruvevu.local/res", "nobody@zaruvevu.local"})
        EXPECT_EQ(t.FindByJID(missing), nullptr) << missing;
    EXPECT_EQ(t.FindByJID(nullptr), nullptr);
    EXPECT_EQ(t.FindByCID(999), nullptr);
    // The walk gives every record once.
    std::set<uint32_t> seen;
    // The walk's position is not passed in by the caller, so First must come before Next. A record
    // met twice makes insert report false, and the size check after the loop catches one that was
    // left out.
    for (PersonRec* p = t.First(); p; p = t.Next()) EXPECT_TRUE(seen.insert(p->CID).second);
    EXPECT_EQ(seen.size(), jids.size());
}

TEST(XMPPPeopleTable, AddPersonTakesTheDesktopItem) {
    PeopleTable t;
    EXPECT_FALSE(t.HasEntries());
    MLItem alice = DesktopItem("Alice Wonder", 2, 33, 0x1000);
    // Field 7019 is expected to arrive in the record's status, and the counted string of field
    // 7020 in its statusText.
    MLItem::SetFieldLong(&alice, 7019, 6);
    // The size of 13 is the length byte 0x0c plus the 12 characters of the text. The literal's own
    // terminator is not part of the field.
    MLItem::SetFieldData(&alice, 7020, 0, "\x0cOut to lunch", 13);
    ASSERT_EQ(t.AddPerson(1001, &alice), 0);
    EXPECT_TRUE(t.HasEntries());
    PersonRec* p = t.FindByCID(1001);
    ASSERT_NE(p, nullptr);
    // Not in the directory: the person JID of the name and CID.
    EXPECT_STREQ(p->JID, "Alice\\20Wonder_CID1001@zaruvevu.local");
    EXPECT_STREQ(p->displayName, "Alice Wonder");
    EXPECT_STREQ(p->statusText, "Out to lunch");
    EXPECT_EQ(p->status, 6);
    EXPECT_EQ(p->kind, 33);
    EXPECT_EQ(p->listed, 1);
    EXPECT_EQ(p->itemObjID, 12);
    EXPECT_EQ(p->itemIndex, 7);
    // Compares pointers, not contents: the lookup by JID and the lookup by CID must reach one and
    // the same record.
    EXPECT_EQ(t.FindByJID("alice\\20wonder_cid1001@ZARUVEVU.LOCAL"), p);
    // A community keeps the person JID form and no presence.
    MLItem community = DesktopItem("River/side", 1, 66, 0);
    // The item does carry a status text, so the empty statusText expected below shows that it is
    // passed over for subtype 66, not that it was missing.
    MLItem::SetFieldData(&community, 7020, 0, "\x04text", 5);
    ASSERT_EQ(t.AddPerson(5001, &community), 0);
    // The slash of the name is escaped as \2f. Left alone, it would read as the start of a
    // resource in a JID.
    EXPECT_STREQ(t.FindByCID(5001)->JID, "River\\2fside_CID5001@zaruvevu.local");
    EXPECT_STREQ(t.FindByCID(5001)->statusText, "");
    // A CID already there is kept as it was.
    MLItem again = DesktopItem("Someone Else", 2, 33, 0x1000);
    // A repeated CID counts as success, not as an error: the call returns 0, the first record
    // stays unchanged and the count remains 2.
    ASSERT_EQ(t.AddPerson(1001, &again), 0);
    EXPECT_STREQ(t.FindByCID(1001)->displayName, "Alice Wonder");
    EXPECT_EQ(t.Count(), 2u);
}

TEST(XMPPPeopleTable, LongNamesKeepTheirCIDSoTwoPeopleNeverShareAJID) {
    std::string name(180, 'n');
    name += " tail";
    char a[100], b[100];
    MakeFittedPersonJID(a, sizeof a, name.c_str(), 1001);
    MakeFittedPersonJID(b, sizeof b, name.c_str(), 1002);
    EXPECT_LE(strlen(a), 99u);
    // Both names are the same, so the two results can differ just in the CID. Cutting the finished
    // JID at its end would lose exactly that part and make them equal.
    EXPECT_NE(std::string(a), std::string(b));
    EXPECT_NE(std::string(a).find("_CID1001@zaruvevu.local"), std::string::npos) << a;
    // Escapes and multi-byte characters are never cut in half.
    std::string wide;
    // One round adds a two-byte letter and a slash that is escaped to three bytes, 5 bytes of JID
    // in all. The ending for CID 77 has 21 characters and leaves 78 for the name. Fifteen rounds
    // fill 75 and one more letter 77, so a plain cut at 78 would leave a lone backslash of an
    // escape.
    for (int i = 0; i < 60; i++) wide += "\xc3\xa9/";
    MakeFittedPersonJID(a, sizeof a, wide.c_str(), 77);
    std::string s(a);
    EXPECT_LE(s.size(), 99u);
    EXPECT_EQ(s.substr(s.size() - strlen("_CID77@zaruvevu.local")), "_CID77@zaruvevu.local");
    // The name part is the start of the whole escaped name, ended between two characters.
    std::string whole(1024, '\0');
    MakePersonJID(whole.data(), whole.size(), wide.c_str(), wide.size(), 77);
    std::string part = s.substr(0, s.size() - strlen("_CID77@zaruvevu.local"));
    ASSERT_FALSE(part.empty());
    ASSERT_EQ(whole.compare(0, part.size(), part), 0) << s;
    // The first byte that was left out tells whether the cut is clean. It must be the backslash
    // that starts an escape or a lead byte with its two top bits set. A continuation byte
    // (10xxxxxx) or the 2 or f of \2f would mean that a unit was split.
    char next = whole[part.size()];
    EXPECT_TRUE(next == '\\' || (uint8_t(next) & 0xC0) == 0xC0) << s;
    // A short name is written whole.
    MakeFittedPersonJID(a, sizeof a, "Bob", 3);
    EXPECT_STREQ(a, "Bob_CID3@zaruvevu.local");
}

TEST(XMPPPeopleTable, TheDirectoryGivesTheJIDOfAKnownCID) {
    // The name map is shared by the whole process, not held by the test. The site has to be known
    // with its domain for the address of a user of that site to be formed.
    ASSERT_EQ(NameMapSetPrimary("Demo Site", "demo.example"), 0);
    NameMapAddSite("Demo Site", "demo.example");
    tDirUser alice{};
    snprintf(alice.name, sizeof alice.name, "alice");
    snprintf(alice.site, sizeof alice.site, "Demo Site");
    alice.CID = 1001;
    snprintf(alice.aliases, sizeof alice.aliases, "alice.wonder");
    NameMapAddEntry(alice);
    char jid[256];
    EXPECT_TRUE(LookupUserJID(1001, jid, sizeof jid));
    // The address is built from the alias and the domain of the site, not from the user name
    // "alice" or the site name "Demo Site".
    EXPECT_STREQ(jid, "alice.wonder@demo.example");
    EXPECT_FALSE(LookupUserJID(4242, jid, sizeof jid));
    // A failed lookup empties the buffer. It still held the address of 1001 from the call before,
    // which a caller that ignored the result would otherwise use for 4242.
    EXPECT_STREQ(jid, "");
    EXPECT_FALSE(LookupUserJID(0, jid, sizeof jid));
    // An address that does not fit is not cut into someone else's.
    EXPECT_FALSE(LookupUserJID(1001, jid, 10));
    // A person of the directory is keyed by that address.
    PeopleTable t;
    MLItem item = DesktopItem("alice", 2, 33, 0x1000);
    ASSERT_EQ(t.AddPerson(1001, &item), 0);
    // The directory address takes the place of the form built from name and CID that the same kind
    // of item gets when its CID is unknown there.
    EXPECT_STREQ(t.FindByCID(1001)->JID, "alice.wonder@demo.example");
    EXPECT_EQ(t.FindByJID("Alice.Wonder@Demo.Example"), t.FindByCID(1001));
    // Empties the shared map again. Another test adds CID 1001 and expects the built JID, which it
    // would not get with this entry still in place.
    NameMapClear();
}

TEST(XMPPPeopleTable, HexEncodeTextStopsWhereAPairWouldNotFit) {
    struct Case {
        const char* text;
        size_t size;
        const char* want;
        size_t encoded;
    } cases[] = {
        {"My People", 60, "4d792050656f706c65", 9},
        {"My Followers", 60, "4d7920466f6c6c6f77657273", 12},
        {"My People", 5, "4d79", 2},
        {"My People", 4, "4d", 1},
        {"My People", 1, "", 0},
        {"", 10, "", 0},
    };
    // The size counts the terminator. Size 5 holds two pairs and the terminator; size 4 holds one
    // pair, because a second would need 5 bytes, and leaves a byte over; size 1 holds the
    // terminator alone. The return value is the number of input bytes encoded, not of digits
    // written.
    for (const Case& c : cases) {
        char buf[64];
        // Fills the buffer with a mark, so that the loop at the end can see a write at or after
        // the given size. The buffer has 64 bytes and the largest size is 60, which leaves at
        // least four marked bytes to check.
        memset(buf, '#', sizeof buf);
        EXPECT_EQ(HexEncodeText(reinterpret_cast<const uint8_t*>(c.text), strlen(c.text), buf, c.size), c.encoded)
            << c.text << " " << c.size;
        EXPECT_STREQ(buf, c.want) << c.text << " " << c.size;
        for (size_t i = c.size; i < sizeof buf; i++) ASSERT_EQ(buf[i], '#') << "wrote past " << c.size;
    }
    // A zero byte must be encoded like the others, since the length decides and not a terminator.
    // Bytes from 0x80 up must give two digits, which they would not if they were widened as signed
    // values before printing.
    uint8_t high[] = {0x00, 0xff, 0xa5};
    char buf[16];
    EXPECT_EQ(HexEncodeText(high, 3, buf, sizeof buf), 3u);
    EXPECT_STREQ(buf, "00ffa5");
}

// ---- threads -----------------------------------------------------------------------------------------

TEST(XMPPThreadTable, AThreadIdWinsOverTheFirstEntryOfTheCID) {
    ThreadTable t;
    EXPECT_EQ(t.FindMsgRec(5, 1001), nullptr);
    // The arguments are object id, index, thread id and CID, as the checks below read them back.
    // This first entry has thread id 0, which stands for no thread.
    ThreadRec* first = t.EnterThreadRec(10, 1, 0, 1001);
    ThreadRec* second = t.EnterThreadRec(11, 2, 77, 1001);
    ThreadRec* other = t.EnterThreadRec(12, 3, 88, 1002);
    ASSERT_TRUE(first && second && other);
    EXPECT_EQ(t.FindMsgRec(77, 1001), second);
    EXPECT_EQ(t.FindMsgRec(99, 1001), first);  // an unknown thread: the CID's first entry
    EXPECT_EQ(t.FindMsgRec(0, 1001), first);
    EXPECT_EQ(t.FindMsgRec(88, 0), other);
    EXPECT_EQ(t.FindMsgRec(88, 1001), other);  // the thread id is looked for first
    EXPECT_EQ(t.FindMsgRec(99, 1003), nullptr);
    // The first entry does have thread id 0, yet a search for 0 must not find it. Zero means not
    // given for both arguments, so with neither one there is nothing to look for.
    EXPECT_EQ(t.FindMsgRec(0, 0), nullptr);
    EXPECT_EQ(second->ObjID, 11);
    EXPECT_EQ(second->Index, 2);
}

TEST(XMPPThreadTable, TheHundredAndFirstEntryFailsAndTheOthersStay) {
    ThreadTable t;
    // Gives entry i the index i and the CID 2000 + i, so an entry can be checked by its number
    // afterwards: CID 2050 must still have index 50 once the table has refused one more.
    for (uint32_t i = 0; i < ThreadTable::kEntries; i++) ASSERT_NE(t.EnterThreadRec(1, int16_t(i), 0, 2000 + i), nullptr) << i;
    // A full table refuses with null and does not push out an older entry. The refused CID must
    // not be found afterwards either.
    EXPECT_EQ(t.EnterThreadRec(1, 0, 0, 9999), nullptr);
    EXPECT_EQ(t.FindMsgRec(0, 9999), nullptr);
    EXPECT_EQ(t.FindMsgRec(0, 2050)->Index, 50);
}

// ---- the photo cache -----------------------------------------------------------------------------------

TEST(XMPPPhotoCache, HashesAndAPictureHeldByACardIsNotReplaced) {
    UserPhotoCache cache;
    // An unknown CID gives a null pointer, while a CID whose picture was cleared gives an empty
    // string further down. Callers have to cope with both.
    EXPECT_EQ(cache.GetPhotoHash(1001), nullptr);
    EXPECT_FALSE(cache.AcquirePhoto(1001, nullptr));
    EXPECT_FALSE(cache.ReleasePhoto(1001));
    // The pictures start with the two bytes that open a JPEG, in line with the type expected
    // below. The space after \xd8 also ends the escape; without it the f of "first" would be read
    // as another hexadecimal digit.
    const std::string first = "\xff\xd8 first picture", second = "\xff\xd8 the second picture";
    ASSERT_TRUE(cache.SetUserPhoto(1001, reinterpret_cast<const uint8_t*>(first.data()), first.size()));
    EXPECT_EQ(cache.GetPhotoHash(1001), Sha1Hex(first));
    EXPECT_EQ(cache.GetPhotoLength(1001), first.size());
    EXPECT_STREQ(cache.GetPhotoType(1001), "image/jpeg");
    // Checks the helper itself against the published SHA-1 of "abc", so that the hash comparisons
    // here do not rest on an untested function.
    EXPECT_EQ(Sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // The same bytes again: unchanged, also while held.
    const uint8_t* held = nullptr;
    size_t length = 0;
    // From here on the cache's own bytes are lent out through the pointer. They have to stay in
    // place and unchanged until ReleasePhoto.
    ASSERT_TRUE(cache.AcquirePhoto(1001, &held, &length));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(held), length), first);
    EXPECT_TRUE(cache.SetUserPhoto(1001, reinterpret_cast<const uint8_t*>(first.data()), first.size()));
    // A new picture while held: refused, the held bytes stay, nobody else may take them now.
    EXPECT_FALSE(cache.SetUserPhoto(1001, reinterpret_cast<const uint8_t*>(second.data()), second.size()));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(held), length), first);
    // The refused load leaves a mark on the entry: its bytes are out of date, so a further hold is
    // denied even though the first holder goes on reading them.
    EXPECT_FALSE(cache.AcquirePhoto(1001, nullptr));
    // The release clears it; the next load stores the new one.
    EXPECT_TRUE(cache.ReleasePhoto(1001));
    // The one hold has been given back, so a second release has nothing to undo and reports false.
    EXPECT_FALSE(cache.ReleasePhoto(1001));
    EXPECT_STREQ(cache.GetPhotoHash(1001), "");
    EXPECT_EQ(cache.GetPhotoLength(1001), 0u);
    EXPECT_EQ(cache.GetPhotoType(1001), nullptr);
    // The refused picture was not kept for later. It has to be loaded again after the release, and
    // this time it is accepted.
    ASSERT_TRUE(cache.SetUserPhoto(1001, reinterpret_cast<const uint8_t*>(second.data()), second.size()));
    EXPECT_EQ(cache.GetPhotoHash(1001), Sha1Hex(second));
    // Other CIDs are apart.
    EXPECT_EQ(cache.GetPhotoHash(1002), nullptr);
}

// ---- delay stamps --------------------------------------------------------------------------------------

TEST(XMPPDelay, StampsWithTheZonesOffset) {
    // The cases share this one time, and the clock part stays 07:08:09 in all of them. The offset
    // is just written behind the time; it does not shift it.
    ZPDateTimeRec d{2024, 3, 5, 7, 8, 9, 0};
    ZPSeconds t = 0;
    ASSERT_TRUE(ZPDateToSeconds(&d, &t));
    struct Case {
        int32_t offset;
        const char* want;
    } cases[] = {
        {5 * 3600 + 1800, "2024-03-05T07:08:09+05:30"},
        {-10 * 3600, "2024-03-05T07:08:09-10:00"},
        {0, "2024-03-05T07:08:09+00:00"},
        {-(3 * 3600 + 45 * 60), "2024-03-05T07:08:09-03:45"},
    };
    // For a negative offset, hours and minutes must both be taken from its absolute value. Minus
    // 13,500 seconds is -03:45; rounding the hours down would give -4 and 15 minutes instead.
    for (const Case& c : cases) {
        char buf[30];
        FormatDelayStamp(buf, sizeof buf, t, c.offset);
        EXPECT_STREQ(buf, c.want);
    }
    char small[12];
    memset(small, '#', sizeof small);
    // Size 8 leaves room for seven characters and the terminator. The byte at index 8 must still
    // have its mark, which shows that the size given is obeyed and not the array's 12 bytes.
    FormatDelayStamp(small, 8, t, 0);
    EXPECT_STREQ(small, "2024-03");
    EXPECT_EQ(small[8], '#');
}

// ---- stanzas over the recording core -------------------------------------------------------------------

// A logged-in session whose people table holds alice and bob (people), a remote contact and a
// community.
struct PeopleRun : SessionRun {
    PeopleRun() {
        // The session has to be logged in before a test sends its stanzas. The records are put
        // straight into the recording core's table, without AddPerson, so JIDs, kinds and states
        // are exactly those written here.
        LogIn();
        Add(&core.people, Person(1001, "alice.wonder@demo.example", kPersonKindPerson, "Alice Wonder", 1, "Available"));
        Add(&core.people, Person(1002, "Bob_CID1002@zaruvevu.local", kPersonKindPerson, "Bob", kPersonOffline, "Gone"));
        Add(&core.people, Person(77, "frank@remote.example", kPersonKindRemote, "frank"));
        Add(&core.people, Person(5001, "Riverside\\20community_CID5001@zaruvevu.local", kPersonKindCommunity,
                                 "Riverside community"));
        // Starts the tests with an empty record, so they can compare the whole list of calls with
        // what their own stanzas caused.
        core.calls.clear();
    }
};

TEST(XMPPRoster, ItemsGroupsAndThePresenceBurstWithPhotoHashes) {
    PeopleRun run;
    const std::string picture = "\xff\xd8\xff\xe0 alice's picture";
    // The roster reads the one cache shared by the process. It is emptied first, so that no
    // picture of another test gives bob a hash, and again right after the exchange, before an
    // ASSERT can leave the test early.
    UserPhotoCache::Instance().Clear();
    ASSERT_TRUE(UserPhotoCache::Instance().SetUserPhoto(1001, reinterpret_cast<const uint8_t*>(picture.data()),
                                                         picture.size()));
    Answers a(run.Exchange("<iq type='get' id='r1'><query xmlns='jabber:iq:roster'/></iq>"));
    UserPhotoCache::Instance().Clear();
    std::vector<xmlNodePtr> all = a.List();
    // Frank and the community get no presence, so three stanzas are expected for four records. The
    // count must hold before all[0] and the later ones are used.
    ASSERT_EQ(all.size(), 3u) << run.transport.sent;  // the reply and two presences
    xmlNodePtr iq = all[0];
    EXPECT_EQ(Attr(iq, "type"), "result");
    EXPECT_EQ(Attr(iq, "id"), "r1");
    xmlNodePtr query = Elements(iq)[0];
    EXPECT_EQ(NS(query), "jabber:iq:roster");
    // Collected as a set, because the order in which the table hands out its records is not part
    // of what is tested.
    std::set<std::string> items;
    for (xmlNodePtr item : Elements(query)) {
        std::vector<xmlNodePtr> groups = Elements(item);
        ASSERT_EQ(groups.size(), 1u);
        items.insert(Attr(item, "jid") + "|" + Attr(item, "name") + "|" + Attr(item, "subscription") + "|" +
                     Content(groups[0]));
    }
    // The community is missing from the roster, and the remote contact sits in a group of its own.
    // Its name is expected to be empty, though the record has the display name "frank"; Attr gives
    // "" both for an empty attribute and for one that is absent.
    EXPECT_EQ(items, (std::set<std::string>{"alice.wonder@demo.example|Alice Wonder|both|My People",
                                            "Bob_CID1002@zaruvevu.local|Bob|both|My People",
                                            "frank@remote.example||both|My Remote People"}));
    // Pictures are loaded for the people, not for remote contacts or communities.
    std::set<std::string> loads(run.core.calls.begin(), run.core.calls.end());
    EXPECT_TRUE(loads.count("LoadProfilePicture 1001"));
    EXPECT_TRUE(loads.count("LoadProfilePicture 1002"));
    EXPECT_FALSE(loads.count("LoadProfilePicture 77"));
    EXPECT_FALSE(loads.count("LoadProfilePicture 5001"));
    std::map<std::string, xmlNodePtr> presence;
    for (size_t i = 1; i < all.size(); i++) {
        EXPECT_EQ(Name(all[i]), "presence");
        // Keyed by sender, since the order of the two is left open. Two presences of one sender
        // would fall together here and fail the size check below.
        presence[Attr(all[i], "from")] = all[i];
    }
    ASSERT_EQ(presence.size(), 2u);
    xmlNodePtr alice = presence["alice.wonder@demo.example"], bob = presence["Bob_CID1002@zaruvevu.local"];
    // The lookup by operator[] adds a null entry for a sender that is not there, so both pointers
    // are checked before they are used.
    ASSERT_TRUE(alice && bob);
    EXPECT_EQ(Attr(alice, "type"), "");
    EXPECT_EQ(Attr(bob, "type"), "unavailable");
    // Returns the text of the photo element, or "(none)" when there is no update element with
    // exactly one photo child. That keeps an empty photo, which says that there is no picture,
    // apart from no statement at all. The status text is handed back through the pointer and left
    // as it was if the presence has none.
    auto photo = [](xmlNodePtr p, std::string* status) -> std::string {
        std::string out = "(none)";
        for (xmlNodePtr c : Elements(p)) {
            if (Name(c) == "status") *status = Content(c);
            if (Name(c) == "x" && NS(c) == "vcard-temp:x:update" && Elements(c).size() == 1 &&
                Name(Elements(c)[0]) == "photo")
                out = Content(Elements(c)[0]);
        }
        return out;
    };
    std::string status;
    EXPECT_EQ(photo(alice, &status), Sha1Hex(picture));
    EXPECT_EQ(status, "Available");
    // No picture: an empty photo element, not the hash of a picture that does not exist.
    EXPECT_EQ(photo(bob, &status), "");
    EXPECT_EQ(status, "Gone");
}

TEST(XMPPRoster, AnEmptyTableIsAnEmptyQueryAndASetChangesNothing) {
    SessionRun run;
    run.LogIn();
    Answers a(run.Exchange("<iq type='get' id='r2'><query xmlns='jabber:iq:roster'/></iq>"));
    ASSERT_EQ(a.List().size(), 1u);
    ASSERT_EQ(Elements(a.List()[0]).size(), 1u);
    // The query element has to be there even without entries; an empty roster is a normal result
    // and not an error.
    EXPECT_TRUE(Elements(Elements(a.List()[0])[0]).empty()) << run.transport.sent;
    PeopleRun people;
    Answers s(people.Exchange("<iq type='set' id='r3'><query xmlns='jabber:iq:roster'>"
                              "<item jid='stranger@else.example' name='Stranger'><group>X</group></item>"
                              "</query></iq>"));
    // At least one answer, because the reply to the set comes first and this test leaves open what
    // may follow it.
    ASSERT_GE(s.List().size(), 1u);
    EXPECT_EQ(Attr(s.List()[0], "type"), "result");
    EXPECT_TRUE(Elements(Elements(s.List()[0])[0]).empty());
    // Still the four records that PeopleRun put in: the set is confirmed, but the stranger is not
    // added to the table.
    EXPECT_EQ(people.core.people.Count(), 4u);
    EXPECT_EQ(people.core.people.FindByJID("stranger@else.example"), nullptr);
}

TEST(XMPPRoster, TheGroupsOfPrivateStorageAreHexEncodedNames) {
    SessionRun run;
    run.LogIn();
    Answers a(run.Exchange("<iq type='get' id='p1'><query xmlns='jabber:iq:private'>"
                           "<storage xmlns='jabber:groups'/></query></iq>"));
    ASSERT_EQ(a.List().size(), 1u) << run.transport.sent;
    xmlNodePtr q = Elements(a.List()[0])[0];
    EXPECT_EQ(NS(q), "jabber:iq:private");
    xmlNodePtr storage = Elements(q)[0];
    EXPECT_EQ(NS(storage), "jabber:groups");
    std::vector<std::string> groups;
    for (xmlNodePtr g : Elements(storage)) {
        std::string hex = Content(g), text;
        // Undoes HexEncodeText two digits at a time: "4d" is 0x4d, the letter M. The condition i +
        // 1 < size leaves out a single digit at the end, so substr hands stoi a full pair.
        for (size_t i = 0; i + 1 < hex.size(); i += 2) text += char(std::stoi(hex.substr(i, 2), nullptr, 16));
        groups.push_back(text);
    }
    // Compared as a vector, so the order of the groups is checked as well as their names.
    EXPECT_EQ(groups, (std::vector<std::string>{"My People", "My Followers"}));
    // Storage of a namespace the server does not keep.
    Answers b(run.Exchange("<iq type='get' id='p2'><query xmlns='jabber:iq:private'>"
                           "<storage xmlns='urn:example:unknown'/></query></iq>"));
    ASSERT_EQ(b.List().size(), 1u);
    EXPECT_EQ(Condition(b.List()[0]), "feature-not-implemented");
}

TEST(XMPPPresence, TheStatusTextIsStoredOnceAndTheCapabilitiesKept) {
    PeopleRun run;
    const std::string caps1 = "<c xmlns='http://jabber.org/protocol/caps' hash='sha-1' node='n1' ver='v1'/>";
    const std::string caps2 = "<c xmlns='http://jabber.org/protocol/caps' hash='sha-1' node='n2' ver='v2'/>";
    EXPECT_EQ(run.Exchange("<presence><show>away</show><status>At lunch</status>" + caps1 + "</presence>"), "");
    // The show element causes no call of its own; the status text alone reaches the core server.
    EXPECT_EQ(run.core.calls, (std::vector<std::string>{"SetStatusMessage At lunch"}));
    ASSERT_NE(run.session.Capabilities(), nullptr);
    EXPECT_EQ(Attr(run.session.Capabilities(), "node"), "n1");
    // The same text a thousand times costs no further write; an unavailable presence with a
    // new text changes it.
    std::string flood;
    for (int i = 0; i < 1000; i++) flood += "<presence><status>At lunch</status></presence>";
    run.Exchange(flood);
    // Still the one call from the first presence, since the text is equal to the last one stored.
    // Without that comparison the flood would have made a thousand writes.
    EXPECT_EQ(run.core.calls.size(), 1u);
    run.Exchange("<presence type='unavailable'><status>Gone home</status>" + caps2 + "</presence>");
    EXPECT_EQ(run.core.calls.back(), "SetStatusMessage Gone home");
    // The newer capabilities element replaces the older one, even when it comes with an
    // unavailable presence.
    EXPECT_EQ(Attr(run.session.Capabilities(), "node"), "n2");
    // Presence to someone is neither stored nor answered.
    run.core.calls.clear();
    EXPECT_EQ(run.Exchange("<presence to='alice.wonder@demo.example'><status>hi</status></presence>"
                           "<presence to='nobody@demo.example' type='subscribe'/>"
                           "<presence to='room@conference.zaruvevu.local/me'><status>x</status></presence>"),
              "");
    EXPECT_TRUE(run.core.calls.empty());
}

// ---- messages -----------------------------------------------------------------------------------------

TEST(XMPPMessages, AMessageToAPersonBecomesAnInstantMessage) {
    struct Case {
        std::string stanza;
        std::string call;  // the SendMessage call, "" for none
    } cases[] = {
        {"<message to='alice.wonder@demo.example' type='chat'><body>Hello</body></message>",
         "SendMessage demo@zaruvevu.local/desk 1001 (null)  Hello"},
        // The lookup ignores case; a full JID is the person of its bare JID.
        {"<message to='ALICE.Wonder@Demo.Example'><body>case</body></message>",
         "SendMessage demo@zaruvevu.local/desk 1001 (null)  case"},
        {"<message to='bob_cid1002@zaruvevu.local/Phone'><subject>S</subject><body>res</body></message>",
         "SendMessage demo@zaruvevu.local/desk 1002 S  res"},
        // The HTML text wins over the body; XHTML with elements gives none.
        {"<message to='alice.wonder@demo.example'><body>plain</body><html>rich</html></message>",
         "SendMessage demo@zaruvevu.local/desk 1001 (null)  rich"},
        {"<message to='alice.wonder@demo.example'><body>plain</body>"
         "<html xmlns='http://jabber.org/protocol/xhtml-im'><body xmlns='http://www.w3.org/1999/xhtml'>x</body></html>"
         "</message>",
         "SendMessage demo@zaruvevu.local/desk 1001 (null)  plain"},
        // A chat state alone sends nothing.
        {"<message to='alice.wonder@demo.example'><composing xmlns='http://jabber.org/protocol/chatstates'/></message>",
         ""},
    };
    // The expected calls read as sender, CID, subject, thread and body. "(null)" is a subject that
    // was not given, and the two spaces before the body enclose an empty thread.
    for (const Case& c : cases) {
        // A new session for each case, because the session remembers the thread and the last
        // recipient, and these could leak into the next case.
        PeopleRun run;
        // These tests do not bind a resource, so the full JID is written in directly. It is what
        // SendMessage gets as the sender.
        snprintf(run.session.fullJID, sizeof run.session.fullJID, "demo@zaruvevu.local/desk");
        EXPECT_EQ(run.Exchange(c.stanza), "") << c.stanza;
        std::vector<std::string> sends;
        // Keeps the calls that start with SendMessage; rfind with position 0 tests the start of
        // the string. Other calls that a stanza may cause do not matter here.
        for (const std::string& call : run.core.calls)
            if (call.rfind("SendMessage", 0) == 0) sends.push_back(call);
        if (c.call.empty()) {
            EXPECT_TRUE(sends.empty()) << c.stanza;
        } else {
            EXPECT_EQ(sends, std::vector<std::string>{c.call}) << c.stanza;
        }
    }
}

TEST(XMPPMessages, ThreadsAreKeptCutAndCarriedToLaterMessages) {
    PeopleRun run;
    snprintf(run.session.fullJID, sizeof run.session.fullJID, "demo@zaruvevu.local/desk");
    run.Exchange("<message to='alice.wonder@demo.example'><thread>t-42</thread><body>one</body></message>"
                 "<message to='alice.wonder@demo.example'><body>two</body></message>");
    ASSERT_EQ(run.core.calls.size(), 2u);
    EXPECT_EQ(run.core.calls[0], "SendMessage demo@zaruvevu.local/desk 1001 (null) t-42 one");
    // The second message has no thread element, yet it goes out with t-42: the session carries on
    // the last thread while the recipient stays the same.
    EXPECT_EQ(run.core.calls[1], "SendMessage demo@zaruvevu.local/desk 1001 (null) t-42 two");
    EXPECT_STREQ(run.session.lastRecipient, "alice.wonder@demo.example");
    // A thread of 10,000 characters keeps its first 49 bytes, never half a character.
    std::string longThread = "\xc3\xa9";
    while (longThread.size() < 10000) longThread += "x\xc3\xa9";
    run.core.calls.clear();
    run.Exchange("<message to='alice.wonder@demo.example'><thread>" + longThread + "</thread><body>b</body></message>");
    std::string kept = run.session.thread;
    EXPECT_LE(kept.size(), 49u);
    EXPECT_GE(kept.size(), 47u);
    EXPECT_EQ(longThread.compare(0, kept.size(), kept), 0);
    // A last byte with both top bits set is a lead byte whose continuation was cut off. A whole
    // two-byte letter ends in 10xxxxxx, and the x has neither pattern.
    EXPECT_NE(uint8_t(kept.back()) & 0xC0, 0xC0u) << "cut inside a character";
}

TEST(XMPPMessages, UnknownRecipientsAndRefusedMessagesAreAnsweredNotLost) {
    PeopleRun run;
    // Not a person of the roster: item-not-found, nothing sent on.
    Answers a(run.Exchange("<message to='stranger@else.example' id='m1' type='chat'><body>hi</body></message>"));
    ASSERT_EQ(a.List().size(), 1u);
    EXPECT_EQ(Name(a.List()[0]), "message");
    EXPECT_EQ(Attr(a.List()[0], "type"), "error");
    EXPECT_EQ(Attr(a.List()[0], "id"), "m1");
    EXPECT_EQ(Attr(a.List()[0], "from"), "stranger@else.example");
    EXPECT_EQ(Condition(a.List()[0]), "item-not-found");
    EXPECT_TRUE(run.core.calls.empty());
    // An error the client bounces is not answered again.
    EXPECT_EQ(run.Exchange("<message to='stranger@else.example' type='error'><body>hi</body></message>"), "");
    // A message the core server refuses (200 KB is more than it keeps) comes back as an error.
    run.core.sendStatus = 1019;
    std::string big(200 * 1024, 'b');
    Answers b(run.Exchange("<message to='alice.wonder@demo.example' id='m2'><body>" + big + "</body></message>"));
    ASSERT_EQ(run.core.calls.size(), 1u);
    // Compares lengths to show that all 204,800 bytes of the body were passed on, without printing
    // them on failure. The two spaces after SendMessage enclose an empty sender, as fullJID was
    // not set in this test.
    EXPECT_EQ(run.core.calls[0].size(), std::string("SendMessage  1001 (null)  ").size() + big.size());
    ASSERT_EQ(b.List().size(), 1u);
    EXPECT_EQ(Condition(b.List()[0]), "not-acceptable");
    EXPECT_EQ(Attr(b.List()[0], "id"), "m2");
}

TEST(XMPPMessages, TheProductClientChatsWithALoggedInUser) {
    PeopleRun run;
    // The person counts as logged in from the start, so the first message shows that this alone
    // does not open a chat; productClient must be set as well.
    run.core.online = true;
    // Other clients always write instant messages.
    run.Exchange("<message to='alice.wonder@demo.example'><body>im</body></message>");
    EXPECT_EQ(run.core.calls.back().rfind("SendMessage", 0), 0u);
    run.session.productClient = true;
    run.core.calls.clear();
    run.Exchange("<message to='alice.wonder@demo.example'><composing/><body>live</body></message>");
    // The logged-in check has to come before the chat is made, and no SendMessage may follow, or
    // the text would arrive twice. The last argument is the state passed on for a stanza with a
    // composing element.
    EXPECT_EQ(run.core.calls, (std::vector<std::string>{"IsUserLoggedIn 1001", "CreateChat 1001 live 4"}));
    EXPECT_TRUE(run.session.chatStarted);
    run.core.online = false;
    run.core.calls.clear();
    run.Exchange("<message to='alice.wonder@demo.example'><body>later</body></message>");
    // An earlier chat does not bind the session: chatStarted is still set, but once the person is
    // offline the text goes out as an instant message. The last call is looked at, since a
    // logged-in check may come before it.
    EXPECT_EQ(run.core.calls.back().rfind("SendMessage", 0), 0u);
}

TEST(XMPPMessages, DeliveredMessagesCarryThreadDelayAndSender) {
    PeopleRun run;
    snprintf(run.session.fullJID, sizeof run.session.fullJID, "alice@zaruvevu.local/slixmpp");
    ZPDateTimeRec d{2026, 12, 14, 22, 5, 6, 0};
    ZPSeconds t = 0;
    ASSERT_TRUE(ZPDateToSeconds(&d, &t));
    PersonRec* bob = run.core.people.FindByCID(1002);
    run.transport.sent.clear();
    ASSERT_EQ(run.session.SendJIDMessage(0, 1002, "Hi <there> & more", "123", bob, t, 0), 0);
    // No record, a time of 0 and an empty thread: the sender has to be worked out from the CID
    // alone, and neither a delay nor a thread element may be written.
    ASSERT_EQ(run.session.SendJIDMessage(0, 4242, "live", "", nullptr, 0, 0), 0);
    Answers a(run.transport.sent);
    ASSERT_EQ(a.List().size(), 2u) << run.transport.sent;
    xmlNodePtr m = a.List()[0];
    EXPECT_EQ(Attr(m, "to"), "alice@zaruvevu.local/slixmpp");
    EXPECT_EQ(Attr(m, "from"), "Bob_CID1002@zaruvevu.local");
    EXPECT_EQ(Attr(m, "type"), "chat");
    std::vector<xmlNodePtr> parts = Elements(m);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(Name(parts[0]), "thread");
    EXPECT_EQ(Content(parts[0]), "123");
    EXPECT_EQ(Name(parts[1]), "delay");
    EXPECT_EQ(NS(parts[1]), "urn:xmpp:delay");
    EXPECT_EQ(Attr(parts[1], "from"), "zaruvevu.local");
    // The zone offset given was 0, so the stamp ends in +00:00 and shows the hour unchanged.
    EXPECT_EQ(Attr(parts[1], "stamp"), "2026-12-14T22:05:06+00:00");
    EXPECT_EQ(Content(parts[1]), "Offline Storage");
    EXPECT_EQ(Name(parts[2]), "body");
    // Content gives the text with its entities resolved, so this holds if the body was escaped on
    // the wire. Unescaped, "<there>" would break the parsing and List would be empty.
    EXPECT_EQ(Content(parts[2]), "Hi <there> & more");
    // A live message without thread from someone neither in the table nor in the directory.
    xmlNodePtr live = a.List()[1];
    EXPECT_EQ(Attr(live, "from"), "Unknown User");
    ASSERT_EQ(Elements(live).size(), 1u);
    EXPECT_EQ(Name(Elements(live)[0]), "body");
}

TEST(XMPPMessages, HeadlinesNameTheirPersonAndAreCut) {
    PeopleRun run;
    MLItem doc = DesktopItem("Quarterly report", 22, 0, 0x80);
    std::string body(3000, 'r');
    // Unlike the name, this field is raw text without a length byte, and it is stored under index
    // 2.
    MLItem::SetFieldData(&doc, 8063, 2, body.data(), body.size());
    run.transport.sent.clear();
    // An unknown CID is not an error for the caller: the result is 0 although nothing goes out.
    EXPECT_EQ(run.session.SendHeadline(4242, &doc), 0);
    EXPECT_EQ(run.transport.sent, "");  // nobody of the table: nothing sent
    EXPECT_EQ(run.session.SendHeadline(1001, &doc), 0);
    Answers a(run.transport.sent);
    ASSERT_EQ(a.List().size(), 1u);
    EXPECT_EQ(Attr(a.List()[0], "type"), "headline");
    EXPECT_EQ(Attr(a.List()[0], "from"), "alice.wonder@demo.example");
    std::vector<xmlNodePtr> parts = Elements(a.List()[0]);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(Name(parts[0]), "Subject");
    EXPECT_EQ(Content(parts[0]), "Quarterly report");
    // Of the 3000 bytes the first 1024 are kept. The body is plain ASCII, so this cut does not
    // touch the question of split characters.
    EXPECT_EQ(Content(parts[1]), std::string(1024, 'r'));
}

}  // namespace
