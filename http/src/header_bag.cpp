/*
 * Keeps HTTP header names and values as heap copies in an ordered list of pairs that is searched
 * without regard to case. Value lookups and writes go through Find or FindOrAdd, so writing a
 * known name changes its pair in place instead of adding a second one. A failed allocation in a
 * setter comes back as false or null, and the two OrEmpty lookups hand out one shared nameless
 * pair where others return null.
 */
#include "http/header_bag.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// A heap copy of text (null for null); *ok false when the copy could not be made.
char* CopyText(const char* text, bool* ok) {
    *ok = true;
    if (!text) return nullptr;
    size_t n = strlen(text);
    char* p = static_cast<char*>(malloc(n + 1));
    if (!p) {
        *ok = false;
        return nullptr;
    }
    memcpy(p, text, n + 1);
    return p;
}

}  // namespace

HTTPHeaderPair::HTTPHeaderPair(const char* n, const char* v) {
    SetName(n);
    SetValue(v);
}

void HTTPHeaderPair::Clear() {
    free(name);
    free(value);
    name = value = nullptr;
}

bool HTTPHeaderPair::SetName(const char* text) {
    bool ok;
    char* p = CopyText(text, &ok);
    if (!ok) return false;
    free(name);
    name = p;
    return true;
}

bool HTTPHeaderPair::SetValue(const char* text) {
    bool ok;
    // The copy is made before the old text is freed, so a failure leaves the pair as it was and
    // text may point into the present value.
    char* p = CopyText(text, &ok);
    if (!ok) return false;
    free(value);
    value = p;
    return true;
}

// A nameless pair refuses the write, which keeps the shared pair from EmptyPair blank when it is
// written through here or Append.
bool HTTPHeaderPair::SetValueIfNamed(const char* text) { return name && SetValue(text); }

bool HTTPHeaderPair::Append(const char* text, bool sep) {
    if (!name) return false;
    if (!text || !*text) return true;
    if (!value || !*value) return SetValue(text);
    // Joining "a" and "b" with sep takes 1 + 2 + 1 + 1 = 5 bytes: "a, b" and its terminator.
    size_t a = strlen(value), b = strlen(text), s = sep ? 2 : 0;
    char* p = static_cast<char*>(malloc(a + s + b + 1));
    if (!p) return false;
    memcpy(p, value, a);
    if (sep) memcpy(p + a, ", ", 2);
    memcpy(p + a + s, text, b + 1);
    free(value);
    value = p;
    return true;
}

HTTPHeaderPair* CHTTPHeaderBag::EmptyPair() {
    static HTTPHeaderPair empty;
    return &empty;
}

HTTPHeaderPair* CHTTPHeaderBag::Find(const char* name) const {
    if (!name) name = "";
    for (HTTPHeaderPair* p : fPairs)
        if (strcasecmp(p->GetName(), name) == 0) return p;
    return nullptr;
}

HTTPHeaderPair* CHTTPHeaderBag::FindOrAdd(const char* name) {
    if (HTTPHeaderPair* p = Find(name)) return p;
    auto* p = new (std::nothrow) HTTPHeaderPair;
    if (!p) return nullptr;
    if (!p->SetName(name)) {
        delete p;
        return nullptr;
    }
    try {
        // This one name goes to the front; the others keep their order of arrival.
        if (name && strcasecmp(name, "accept-language") == 0) fPairs.insert(fPairs.begin(), p);
        else fPairs.push_back(p);
    } catch (const std::bad_alloc&) {
        // The list never took the pair, so it has to be freed here.
        delete p;
        return nullptr;
    }
    return p;
}

HTTPHeaderPair* CHTTPHeaderBag::GetOrEmpty(const char* name) const {
    HTTPHeaderPair* p = Find(name);
    return p ? p : EmptyPair();
}

HTTPHeaderPair* CHTTPHeaderBag::GetOrAddEmpty(const char* name) {
    HTTPHeaderPair* p = FindOrAdd(name);
    return p ? p : EmptyPair();
}

const char* CHTTPHeaderBag::GetValue(const char* name) const {
    HTTPHeaderPair* p = Find(name);
    return p ? p->GetValue() : "";
}

HTTPHeaderPair* CHTTPHeaderBag::Set(const char* name, const char* value) {
    HTTPHeaderPair* p = FindOrAdd(name);
    if (!p || !p->SetValue(value)) return nullptr;
    return p;
}

HTTPHeaderPair* CHTTPHeaderBag::SetPair(const HTTPHeaderPair* record) {
    if (!record) return nullptr;
    return Set(record->GetName(), record->GetValue());
}

bool CHTTPHeaderBag::Remove(const char* name) {
    if (!name) name = "";
    for (auto it = fPairs.begin(); it != fPairs.end(); ++it)
        if (strcasecmp((*it)->GetName(), name) == 0) {
            delete *it;
            fPairs.erase(it);
            return true;
        }
    return false;
}

void CHTTPHeaderBag::Clear() {
    for (HTTPHeaderPair* p : fPairs) delete p;
    fPairs.clear();
}

void CHTTPHeaderBag::TakeOver(CHTTPHeaderBag* source) {
    Clear();
    if (!source || source == this) return;
    // This list is empty by now, so the swap moves the pairs without copying and leaves source
    // empty.
    fPairs.swap(source->fPairs);
}
