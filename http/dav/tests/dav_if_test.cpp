// If headers against sets of locks, as a method judges them: the header as a precondition (412
// when it is false), then the tokens of the locks the change passes through (409 for a token of
// another user or of a lock that is gone, 423 when a lock has no token); 200 when both pass. The
// locks of each row sit on the target, its parent, its grandparent or the destination.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "http/dav/dav_if.h"
#include "http/dav/dav_locks.h"

namespace {

uint32_t gNow = 0x5f3a1000;
uint32_t Clock(void*) { return gNow; }

// The members lie inside the target (a folder when they count: DELETE, MOVE).
enum Where { kTarget, kParent, kGrand, kDestination, kMember, kMember2 };
constexpr uint64_t kObjects[] = {0x100, 0x200, 0x300, 0x400, 0x500, 0x600};
const char* const kPaths[] = {"http://h/Login/DAV/a/f.txt", "http://h/Login/DAV/a/", "http://h/Login/DAV/",
                              "http://h/Login/Other/", "http://h/Login/DAV/a/f.txt/sub/m.txt",
                              "http://h/Login/DAV/a/f.txt/n.txt"};

struct Lock {
    Where where;
    uint32_t scope;
    int32_t depth;
    uint32_t user;
    uint32_t created;
    uint32_t refreshed = 0, timeout = 0;
};

std::string Token(const Lock& l) {
    DAVLockEntry e;
    e.ownerUser = l.user;
    e.created = l.created;
    return MakeLockToken(7, kObjects[l.where], e);
}

struct IfCase {
    const char* name;
    std::vector<Lock> locks;
    std::string header;
    int expected;
    bool hasItem = true;       // the target exists
    bool matchTarget = true;   // the method changes its target (MKCOL: false)
    bool targetCounted = true;
    bool single = false;       // DELETE, MOVE
    bool skipSource = false;   // COPY
    uint32_t user = 1;
    std::vector<std::string> holders = {};
};

std::ostream& operator<<(std::ostream& out, const IfCase& c) { return out << c.name; }

const Lock kOwnX{kTarget, 0, 2, 1, 0x5f3a0000};         // the target's exclusive infinite lock, user 1
const Lock kOwnX0{kTarget, 0, 0, 1, 0x5f3a0001};        // ... of depth 0
const Lock kParentX{kParent, 0, 2, 1, 0x5f3a0002};      // the parent's infinite lock
const Lock kParent0{kParent, 0, 0, 1, 0x5f3a0003};      // the parent's depth-0 lock
const Lock kGrandX{kGrand, 0, 2, 2, 0x5f3a0004};        // the grandparent's, user 2
const Lock kShared1{kTarget, 1, 0, 1, 0x5f3a0005};
const Lock kShared2{kTarget, 1, 0, 2, 0x5f3a0006};
const Lock kExpired{kTarget, 0, 2, 1, 0x5f3a0007, 0x5f3a0007, 0x10};
const Lock kDestX{kDestination, 0, 2, 1, 0x5f3a0008};
const Lock kMemberX{kMember, 0, 2, 1, 0x5f3a0009};     // a member's lock, user 1
const Lock kMemberOther{kMember, 0, 2, 2, 0x5f3a000a}; // ... user 2's
const Lock kMember2X{kMember2, 0, 0, 1, 0x5f3a000b};    // another member's depth-0 lock
const char kETag[] = "00000100-5f3a0000-00000400";

std::string L(const Lock& l) { return "<" + Token(l) + ">"; }

std::vector<IfCase> Cases() {
    std::vector<IfCase> c = {
        {"NoHeaderNoLock", {}, "", 200},
        {"NoHeaderLockedTarget", {kOwnX}, "", 423, true, true, true, false, false, 1, {kPaths[kTarget]}},
        {"OwnTokenOfTheHolder", {kOwnX}, "(" + L(kOwnX) + ")", 200},
        {"OwnTokenOfAnotherUser", {kOwnX}, "(" + L(kOwnX) + ")", 409, true, true, true, false, false, 2},
        {"NotOwnTokenAlone", {kOwnX}, "(Not " + L(kOwnX) + ")", 412},
        {"NoLockTokenOnly", {kOwnX}, "(<DAV:no-lock>)", 412},
        {"CorruptTokenThenNotNoLock", {kOwnX}, "(<" + Token(kOwnX) + "x>) (Not <DAV:no-lock>)", 423, true, true, true,
         false, false, 1, {kPaths[kTarget]}},
        {"TaggedWithTheTarget", {kOwnX}, "<http://h/Login/DAV/a/f.txt> (" + L(kOwnX) + ")", 200},
        {"TaggedWithTheTargetEncoded", {kOwnX}, "<http://h/Login/DAV/a/f%2etxt> (" + L(kOwnX) + ")", 200},
        {"TaggedWithAnotherResource", {kOwnX}, "<http://h/Login/DAV/b.txt> (" + L(kOwnX) + ")", 412},
        {"ListBeforeTag", {}, "(" + L(kOwnX) + ") <http://h/x>", 412},
        {"ETagOfTheTarget", {}, std::string("([\"") + kETag + "\"])", 200},
        {"WeakETagOfTheTarget", {}, std::string("([W/\"") + kETag + "\"])", 200},
        {"OtherETag", {}, "([\"x\"])", 412},
        {"ETagOfAMissingTarget", {}, std::string("([\"") + kETag + "\"])", 412, false},
        {"NotETagOfAMissingTarget", {}, std::string("(Not [\"") + kETag + "\"])", 412, false},
        {"TokenAndETag", {kOwnX}, "(" + L(kOwnX) + " [\"" + kETag + "\"])", 200},
        {"ParentLockWithoutToken", {kParentX}, "", 423, true, true, true, false, false, 1, {kPaths[kParent]}},
        {"ParentLockWithItsToken", {kParentX}, "(" + L(kParentX) + ")", 200},
        {"ParentDepthZeroLockLeavesAMemberFree", {kParent0}, "", 200},
        {"GrandparentLockOfAnotherUser", {kGrandX}, "", 423, true, true, true, false, false, 1, {kPaths[kGrand]}},
        // The holder of the target's infinite lock deletes it: the lock counts once.
        {"DeleteByTheHolderOfAnInfiniteLock", {kOwnX}, "(" + L(kOwnX) + ")", 200, true, true, true, true},
        {"DeleteWithOwnAndParentLockOneToken", {kOwnX, kParentX}, "(" + L(kOwnX) + ")", 423, true, true, true, true,
         false, 1, {kPaths[kParent]}},
        {"DeleteWithOwnAndParentLockBothTokens", {kOwnX, kParentX}, "(" + L(kOwnX) + ")(" + L(kParentX) + ")", 200, true,
         true, true, true},
        {"DeleteByOneOfTwoSharedHolders", {kShared1, kShared2}, "(" + L(kShared1) + ")", 200, true, true, true, true},
        {"PutByOneOfTwoSharedHolders", {kShared1, kShared2}, "(" + L(kShared2) + ")", 200, true, true, true, false, false,
         2},
        // A token that names no current lock is a false condition; past the precondition it is a
        // token of a lock that is gone.
        {"ExpiredToken", {kExpired, kOwnX0}, "(" + L(kExpired) + ")", 412},
        {"ExpiredTokenPastThePrecondition", {kExpired, kOwnX0}, "(" + L(kExpired) + ") (Not <DAV:no-lock>)", 409},
        {"OtherSiteToken", {kOwnX}, "(<mgdl:8-100-1-5f3a0000>) (Not <DAV:no-lock>)", 409},
        {"TokenOf40HexDigits", {kOwnX}, "(<mgdl:7-" + std::string(40, 'a') + "-1-5f3a0000>) (Not <DAV:no-lock>)", 423,
         true, true, true, false, false, 1, {kPaths[kTarget]}},
        {"ForeignTokenForm", {kOwnX}, "(<opaquelocktoken:f81d4fae-7dec-11d0-a765-00a0c91e6bf6>) (Not <DAV:no-lock>)",
         423, true, true, true, false, false, 1, {kPaths[kTarget]}},
        {"UnbalancedList", {}, "(<mgdl:7-100-1-1>", 412},
        {"UnbalancedToken", {}, "(<mgdl:7-100-1-1)", 412},
        {"UnbalancedTag", {}, "<http://h/x (<a>)", 412},
        {"EmptyList", {}, "()", 412},
        {"NotNot", {}, "(Not Not <DAV:no-lock>)", 412},
        {"DanglingNot", {}, "(Not)", 412},
        {"NotOfEverything", {kOwnX}, "(Not <DAV:no-lock>) (Not [\"x\"])", 423, true, true, true, false, false, 1,
         {kPaths[kTarget]}},
        {"MixedTaggedAndUntagged", {}, "(<DAV:no-lock>) <http://h/x> (<DAV:no-lock>)", 412},
        // MKCOL: any lock of the parent counts, a depth-0 one too.
        {"MkcolUnderADepthZeroLock", {kParent0}, "", 423, false, false, false, false, false, 1, {kPaths[kParent]}},
        {"MkcolWithTheParentsToken", {kParent0}, "(" + L(kParent0) + ")", 200, false, false, false},
        // COPY reads its source: the source's lock does not count, the destination's does.
        {"CopyOfALockedSource", {kOwnX}, "", 200, true, true, true, false, true},
        {"CopyOntoALockedDestination", {kDestX}, "", 423, true, true, true, false, true, 1, {kPaths[kDestination]}},
        {"CopyWithTheDestinationsToken", {kDestX}, "(" + L(kDestX) + ")", 200, true, true, true, false, true},
        // A DELETE or MOVE of a collection removes its members: each locked one needs its token.
        {"DeleteOfAFolderWithALockedMember", {kMemberX}, "", 423, true, true, true, true, false, 1, {kPaths[kMember]}},
        {"DeleteWithTheMembersTokenTagged", {kMemberX}, "<" + std::string(kPaths[kMember]) + "> (" + L(kMemberX) + ")",
         200, true, true, true, true},
        {"DeleteWithTheMembersTokenUntagged", {kMemberX}, "(" + L(kMemberX) + ")", 200, true, true, true, true},
        {"DeleteWithTheMembersTokenTaggedWithTheFolder", {kMemberX},
         "<" + std::string(kPaths[kTarget]) + "> (" + L(kMemberX) + ")", 412, true, true, true, true},
        {"DeleteWithAnotherUsersMemberToken", {kMemberOther}, "(" + L(kMemberOther) + ")", 409, true, true, true, true},
        {"DeleteOfTwoLockedMembersWithOneToken", {kMemberX, kMember2X}, "(" + L(kMemberX) + ")", 423, true, true, true,
         true, false, 1, {kPaths[kMember2]}},
        {"DeleteOfTwoLockedMembersWithBothTokens", {kMemberX, kMember2X}, "(" + L(kMemberX) + ")(" + L(kMember2X) + ")",
         200, true, true, true, true},
        {"CopyOfAFolderWithALockedMember", {kMemberOther}, "", 200, true, true, true, false, true},
        {"CopyWithTheDestinationsTokenTagged", {kDestX}, "<http://h/Login/Other/> (" + L(kDestX) + ")", 200, true, true,
         true, false, true},
    };
    // A hundred lists of unknown tokens and entity tags.
    std::string many;
    for (int i = 0; i < 100; i++) many += "(<urn:x:" + std::to_string(i) + "> [\"e" + std::to_string(i) + "\"]) ";
    c.push_back({"HundredListsOfUnknownTokens", {kOwnX}, many, 412});
    c.push_back({"HundredListsThenTheToken", {kOwnX}, many + "(" + L(kOwnX) + ")", 200});
    return c;
}

class DAVIfHeader : public ::testing::TestWithParam<IfCase> {};

TEST_P(DAVIfHeader, JudgedAsTheMethodWould) {
    const IfCase& c = GetParam();
    // The target's own list and the path along it (element 0 the target when it exists).
    auto fill = [&](DAVLockList* l, Where w) {
        for (const Lock& k : c.locks) {
            if (k.where != w) continue;
            DAVLockEntry e;
            e.scope = k.scope;
            e.depth = k.depth;
            e.ownerUser = k.user;
            e.created = k.created;
            e.refreshed = k.refreshed;
            e.timeout = k.timeout;
            ASSERT_TRUE(l->Add(&e));
        }
    };
    std::unique_ptr<DAVLockList> own;
    if (c.hasItem) {
        own.reset(new DAVLockList(7, Clock, nullptr));
        own->SetObject(kObjects[kTarget], kPaths[kTarget]);
        fill(own.get(), kTarget);
        if (own->GetCount() == 0) own.reset();
    }
    DAVPathLockList path(7, Clock, nullptr), destination(7, Clock, nullptr);
    for (Where w : {kTarget, kParent, kGrand}) {
        if (w == kTarget && !c.hasItem) continue;
        std::unique_ptr<DAVLockList> l(new DAVLockList(7, Clock, nullptr));
        l->SetObject(kObjects[w], kPaths[w]);
        fill(l.get(), w);
        ASSERT_TRUE(path.AddList(&l));
    }
    path.SetTargetElements(c.hasItem ? 1 : 0);
    std::unique_ptr<DAVLockList> d(new DAVLockList(7, Clock, nullptr));
    d->SetObject(kObjects[kDestination], kPaths[kDestination]);
    fill(d.get(), kDestination);
    ASSERT_TRUE(destination.AddList(&d));
    std::vector<std::unique_ptr<DAVLockList>> memberLists;
    std::vector<DAVLockList*> members;
    for (Where w : {kMember, kMember2}) {
        std::unique_ptr<DAVLockList> m(new DAVLockList(7, Clock, nullptr));
        m->SetObject(kObjects[w], kPaths[w]);
        fill(m.get(), w);
        if (m->GetCount() == 0) continue;
        members.push_back(m.get());
        memberLists.push_back(std::move(m));
    }

    DAVIfSubject subject;
    subject.matchTarget = c.matchTarget;
    subject.own = own.get();
    subject.path = &path;
    subject.hasItem = c.hasItem;
    subject.etag = kETag;
    subject.targetNames = {"/DAV/a/f.txt", "/Login/DAV/a/f.txt"};
    subject.destination = c.skipSource ? &destination : nullptr;
    subject.members = members;
    int got = 200;
    std::vector<std::string> holders;
    if (!DAVEvaluateIf(c.header.c_str(), subject)) {
        got = 412;
    } else {
        DAVLockScope scope;
        scope.targetCounted = c.targetCounted;
        scope.singleLock = c.single;
        scope.skipSource = c.skipSource;
        scope.own = own.get();
        scope.path = &path;
        scope.destination = c.skipSource ? &destination : nullptr;
        scope.members = members;
        scope.user = c.user;
        scope.targetHref = kPaths[kTarget];
        DAVLockJudgement j = DAVJudgeLocks(c.header.c_str(), scope);
        got = j.verdict == DAVLockJudgement::Verdict::kPass ? 200 : j.verdict == DAVLockJudgement::Verdict::kForeign ? 409 : 423;
        holders = j.holders;
    }
    EXPECT_EQ(got, c.expected) << c.name << "\nIf: " << c.header.substr(0, 300);
    if (got == 423) EXPECT_EQ(holders, c.holders) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Table, DAVIfHeader, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<IfCase>& i) { return std::string(i.param.name); });

// A refresh takes the header's one state token; a second one is a malformed refresh.
TEST(DAVIfRefresh, OneStateTokenIsTaken) {
    DAVIfSubject subject;
    std::string token;
    EXPECT_FALSE(DAVEvaluateIf("(<mgdl:7-100-1-5>)", subject, &token));
    EXPECT_EQ(token, "mgdl:7-100-1-5");
    std::string why;
    EXPECT_FALSE(DAVEvaluateIf("(<mgdl:7-100-1-5>) (<mgdl:7-100-1-6>)", subject, &token, &why));
    EXPECT_EQ(why, "two state tokens in a refresh");
    EXPECT_TRUE(DAVEvaluateIf("  ", subject, &token));
    EXPECT_TRUE(token.empty());
}

TEST(DAVIfRefresh, SameResourceIgnoresSchemeCaseEscapesAndSlash) {
    EXPECT_TRUE(DAVSameResource("http://h:8080/Login/DAV/", "/login/dav"));
    EXPECT_TRUE(DAVSameResource("https://x/a%20b", "/A B"));
    EXPECT_FALSE(DAVSameResource("/a/b", "/a/c"));
    EXPECT_FALSE(DAVSameResource("/a/b", "/a"));
}

}  // namespace
