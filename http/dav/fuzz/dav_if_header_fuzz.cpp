// Arbitrary If headers evaluated as a request's precondition and judged against the locks of a
// target, its parent and a destination. The first byte chooses the locks (which of the three hold
// an exclusive or shared lock, of depth 0 or infinity) and the method's shape (matchTarget, a
// single-lock method, a COPY); the rest is the header. What is checked: the evaluation ends and
// gives the same answer twice; a refresh takes at most one state token, one the header holds; the
// judgement names only roots of lists that hold active locks.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "http/dav/dav_if.h"
#include "http/dav/dav_locks.h"

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

uint32_t Clock(void*) { return 0x5f3a1000; }

std::unique_ptr<DAVLockList> List(uint64_t object, const char* path, uint8_t bits) {
    std::unique_ptr<DAVLockList> l(new DAVLockList(7, Clock, nullptr));
    l->SetObject(object, path);
    if (bits & 1) {
        DAVLockEntry e;
        e.scope = (bits & 2) ? kDAVLockShared : kDAVLockExclusive;
        e.depth = (bits & 4) ? kDAVLockDepthInfinity : 0;
        e.ownerUser = 1;
        e.created = uint32_t(object);
        l->Add(&e);
    }
    return l;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t a = data[0], b = data[1];
    const std::string header(reinterpret_cast<const char*>(data + 2), size - 2);
    std::unique_ptr<DAVLockList> own = List(0x100, "http://h/a/f", a & 7);
    DAVPathLockList path(7, Clock, nullptr), destination(7, Clock, nullptr);
    std::unique_ptr<DAVLockList> t = List(0x100, "http://h/a/f", a & 7), p = List(0x200, "http://h/a/", (a >> 3) & 7),
                                 d = List(0x300, "http://h/b/", b & 7);
    path.AddList(&t);
    path.AddList(&p);
    path.SetTargetElements(1);
    destination.AddList(&d);
    DAVIfSubject s;
    s.matchTarget = (b & 8) != 0;
    s.own = own.get();
    s.path = &path;
    s.destination = (b & 0x10) ? &destination : nullptr;
    s.hasItem = (a & 0x40) != 0;
    s.etag = "00000100-5f3a0000-00000400";
    s.targetNames = {"/a/f"};
    s.syncToken = [] { return std::string("http://zaruvevu.org/ns/sync/1-2-3"); };
    const bool first = DAVEvaluateIf(header.c_str(), s);
    Check(DAVEvaluateIf(header.c_str(), s) == first);
    std::string token;
    DAVEvaluateIf(header.c_str(), s, &token);
    Check(token.empty() || header.find(token) != std::string::npos);
    DAVLockScope scope;
    scope.targetCounted = (b & 0x20) != 0;
    scope.singleLock = (b & 0x40) != 0;
    scope.skipSource = (b & 0x80) != 0;
    scope.own = own.get();
    scope.path = &path;
    scope.destination = s.destination ? &destination : nullptr;
    scope.user = (a & 0x80) ? 2 : 1;
    scope.targetHref = "http://h/a/f";
    DAVLockJudgement j = DAVJudgeLocks(header.c_str(), scope);
    for (const std::string& h : j.holders) Check(h == "http://h/a/f" || h == "http://h/a/" || h == "http://h/b/");
    if (j.sourceLocks == 0 && j.destinationLocks == 0) Check(j.verdict == DAVLockJudgement::Verdict::kPass);
    return 0;
}
