// The configuration loader's lookups: the filters' address lists, the MIME types, the
// certificates and the server's version.
#include "app/is_cfg_loader.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "zp/zp_endian.h"
#include "zp/zp_log.h"
#include "zp/zp_mem.h"

namespace {

ZPIPAddr v4Mapped(uint32_t v4) {
    ZPIPAddr a{};
    a.group[5] = 0xFFFF;
    a.group[6] = uint16_t(v4 >> 16);
    a.group[7] = uint16_t(v4);
    return a;
}

bool isLoopback6(const ZPIPAddr& a) {
    for (int i = 0; i < 7; i++)
        if (a.group[i]) return false;
    return a.group[7] == 1;
}

// A null loader means the program's own. That one can be null too, so callers still have to test
// the result.
CISCfgLoader* program(CISCfgLoader* loader) { return loader ? loader : CfgProgramLoader(); }

}  // namespace

// The first filter document that blocks the address for the service class decides. The trusted
// lists are not asked here; weighing a block against a trust entry is left to the caller.
bool CISCfgLoader::IsSPAMIP(const ZPIPAddr& addr, ServiceClassMask cls) {
    for (auto& d : FilterDocs)
        if (d->IsSPAMIP(addr, cls)) return true;
    // A local client over IPv6 is blocked as the IPv4 loopback.
    if (isLoopback6(addr)) {
        ZPIPAddr v4 = v4Mapped(0x7F000001);
        for (auto& d : FilterDocs)
            if (d->IsSPAMIP(v4, cls)) return true;
    }
    return false;
}

bool CISCfgLoader::IsTrustedIP(const ZPIPAddr& addr, ServiceClassMask cls) {
    for (auto& d : FilterDocs)
        if (d->IsTrustedIP(addr, cls)) return true;
    if (isLoopback6(addr)) {
        ZPIPAddr v4 = v4Mapped(0x7F000001);
        for (auto& d : FilterDocs)
            if (d->IsTrustedIP(v4, cls)) return true;
    }
    return false;
}

bool CISCfgLoader::IsSPAMIPv4(uint32_t v4, ServiceClassMask cls) { return IsSPAMIP(v4Mapped(v4), cls); }
bool CISCfgLoader::IsTrustedIPv4(uint32_t v4, ServiceClassMask cls) { return IsTrustedIP(v4Mapped(v4), cls); }

// Only the general filters are searched; documents named "HTTPClient." have their own lookups
// below.
bool CISCfgLoader::IsSPAMAddress(const char* address, ServiceClassMask cls) {
    for (auto& d : FilterDocs)
        if (d->IsSPAMAddress(address, cls)) return true;
    return false;
}

bool CISCfgLoader::IsTrustedAddress(const char* address, ServiceClassMask cls) {
    for (auto& d : FilterDocs)
        if (d->IsTrustedAddress(address, cls)) return true;
    return false;
}

// Stops at the first document with an entry for the host, so the order of the filter documents
// matters when several name it.
bool CISCfgLoader::FindTLSClientEntry(const char* host, char* scope, char* sign, const char** note) {
    for (auto& d : FilterDocs)
        if (d->FindTLSClientEntry(host, scope, sign, note)) return true;
    return false;
}

// A plain sum over the documents: an entry present in two of them counts twice.
uint32_t CISCfgLoader::CountBlockedIPEntries() {
    uint32_t n = 0;
    for (auto& d : FilterDocs) n += d->BlockedIPCount();
    return n;
}

uint32_t CISCfgLoader::CountTrustedIPEntries() {
    uint32_t n = 0;
    for (auto& d : FilterDocs) n += d->TrustedIPCount();
    return n;
}

// A null name asks all HTTP client filters. Otherwise the full document name is needed, prefix
// included, such as "HTTPClient.Feeds". No service class applies, and ::1 is not tried again as
// 127.0.0.1.
bool CISCfgLoader::IsHTTPClientBlockedIP(const char* name, const ZPIPAddr& addr) {
    for (auto& d : HTTPClientFilterDocs)
        if ((!name || strcasecmp(d->name, name) == 0) && d->IsSPAMIP(addr, kServiceAny)) return true;
    return false;
}

bool CISCfgLoader::IsHTTPClientBlockedIPv4(const char* name, uint32_t v4) {
    return IsHTTPClientBlockedIP(name, v4Mapped(v4));
}

bool CISCfgLoader::IsHTTPClientBlockedAddress(const char* name, const char* address) {
    for (auto& d : HTTPClientFilterDocs)
        if ((!name || strcasecmp(d->name, name) == 0) && d->IsSPAMAddress(address, kServiceAny)) return true;
    return false;
}

// "subject" is a fixed alias for the subject block rules; other names are full document names such
// as "Lists.Bad". The last document found is remembered, which spares the search when one list is
// asked repeatedly. PurgeAtEndOfRun and ClearConfig reset that pointer when its document goes.
tCfgListData* CISCfgLoader::FindListDocument(const char* name) {
    if (!name) return nullptr;
    if (strcasecmp(name, "subject") == 0) return SubjectBlockDoc.get();
    if (LastListDoc && strcasecmp(LastListDoc->name, name) == 0) return LastListDoc;
    for (auto& d : ListDocs)
        if (strcasecmp(d->name, name) == 0) {
            LastListDoc = d.get();
            return LastListDoc;
        }
    return nullptr;
}

bool CISCfgLoader::ListMatchText(const char* name, const char* text, bool caseSensitive, uint16_t codePage) {
    tCfgListData* l = FindListDocument(name);
    // An unknown list counts as no match, so false does not tell a missing list from a text
    // without a hit.
    return l && l->FindWord(text, caseSensitive, codePage);
}

const char* CISCfgLoader::ListMatchedWord(const char* name) {
    tCfgListData* l = FindListDocument(name);
    return l ? l->LastMatch() : nullptr;
}

int CISCfgLoader::ListCountMatches(const char* name, const char* text, bool caseSensitive, uint16_t codePage) {
    tCfgListData* l = FindListDocument(name);
    return l ? l->CountWords(text, caseSensitive, codePage) : 0;
}

bool CISCfgLoader::ListContainsIP(const char* name, const ZPIPAddr& addr) {
    tCfgListData* l = FindListDocument(name);
    return l && l->IsIPInList(addr);
}

// The position lives in the caller's cursor, while the list is looked up by name again on each
// call. A list that has vanished between two calls therefore ends the walk with false.
bool CISCfgLoader::ListFirstEntry(const char* name, uint64_t* cursor, char* out, size_t size) {
    tCfgListData* l = FindListDocument(name);
    return l && l->FirstWord(cursor, out, size);
}

bool CISCfgLoader::ListNextEntry(const char* name, uint64_t* cursor, char* out, size_t size) {
    tCfgListData* l = FindListDocument(name);
    return l && l->NextWord(cursor, out, size);
}

bool GetCfgMIMEType(CISCfgLoader* loader, const char* fileName, uint32_t macType, uint32_t macCreator, char* out,
                    size_t size, int checkTypeCreator) {
    loader = program(loader);
    // False when "MIME Types" has not been loaded, so the caller needs its own default type.
    if (!loader || !loader->MIMETypesDoc) return false;
    return loader->MIMETypesDoc->GetMIMEType(fileName, macType, macCreator, out, size, checkTypeCreator);
}

bool GetCfgMIMEEntryByName(CISCfgLoader* loader, const char* fileName, MIMETypeEntry* out) {
    loader = program(loader);
    return loader && loader->MIMETypesDoc && loader->MIMETypesDoc->GetEntryByName(fileName, out);
}

bool GetCfgMIMEEntryByExtension(CISCfgLoader* loader, const char* extension, size_t length, MIMETypeEntry* out) {
    loader = program(loader);
    return loader && loader->MIMETypesDoc && loader->MIMETypesDoc->GetEntryByExtension(extension, length, out);
}

bool GetCfgMIMEEntryByType(CISCfgLoader* loader, const char* type, MIMETypeEntry* out) {
    loader = program(loader);
    return loader && loader->MIMETypesDoc && loader->MIMETypesDoc->GetEntryByType(type, out);
}

bool GetCfgMIMEEntryPtr(CISCfgLoader* loader, const char* type, const MIMETypeEntry** out) {
    loader = program(loader);
    return loader && loader->MIMETypesDoc && loader->MIMETypesDoc->FindEntryByType(type, out);
}

namespace {

// The document is retained around the callback. Its useCount makes OpenDocItem defer a reload and
// PurgeAtEndOfRun keep the object while proc works with its name and body. A missing body is
// passed as an empty text, not as null.
int callCert(tCfgCertificateData* d, tCfgCertProc proc, void* userData) {
    d->Retain();
    int r = proc(d->name, reinterpret_cast<const char*>(d->body ? d->body : reinterpret_cast<const uint8_t*>("")),
                 d->bodyLength, &d->kind, userData);
    d->Release();
    return r;
}

// Returns 0 if the name is null or unknown and 1 if it exists and no callback was given; otherwise
// the callback's own result.
int certIn(std::vector<std::unique_ptr<tCfgCertificateData>>& list, tCfgCertProc proc, void* userData,
           const char* name) {
    if (!name) return 0;
    for (auto& d : list)
        if (strcasecmp(d->name, name) == 0) return proc ? callCert(d.get(), proc, userData) : 1;
    return 0;
}

// Callback for LoadCfgCertificate: out must point to a uint8_t, and only the low eight bits of the
// kind are kept.
int copyKind(const char*, const char*, size_t, uint32_t* kind, void* out) {
    *static_cast<uint8_t*>(out) = uint8_t(*kind);
    return 1;
}

}  // namespace

int GetCfgCertificate(CISCfgLoader* loader, tCfgCertProc proc, void* userData, const char* name) {
    loader = program(loader);
    return loader ? certIn(loader->CertificateDocs, proc, userData, name) : 0;
}

int GetCfgAuthority(CISCfgLoader* loader, tCfgCertProc proc, void* userData, const char* name) {
    loader = program(loader);
    return loader ? certIn(loader->AuthorityDocs, proc, userData, name) : 0;
}

int LoadCfgCertificate(CISCfgLoader* loader, const char* name, uint8_t* kind, int fromAuthorities) {
    uint8_t k = 0;
    // Only the low byte of fromAuthorities counts, so 0x100 selects the certificates like 0.
    int r = (fromAuthorities & 0xFF) ? GetCfgAuthority(loader, copyKind, &k, name)
                                     : GetCfgCertificate(loader, copyKind, &k, name);
    // The caller's variable is left untouched when nothing was found.
    if (r && kind) *kind = k;
    return r;
}

int GetCfgAuthorityCount(CISCfgLoader* loader) {
    loader = program(loader);
    return loader ? int(loader->AuthorityDocs.size()) : 0;
}

int GetCfgAuthorityByIndex(CISCfgLoader* loader, tCfgCertProc proc, void* userData, int index) {
    loader = program(loader);
    // Valid indexes run from 0 to the count less one. They are positions in the current list, not
    // lasting identifiers.
    if (!loader || index < 0 || index >= int(loader->AuthorityDocs.size())) return 0;
    return proc ? callCert(loader->AuthorityDocs[size_t(index)].get(), proc, userData) : 1;
}

void ForEachCfgCertificate(CISCfgLoader* loader, tCfgCertProc proc, void* userData) {
    loader = program(loader);
    if (!loader || !proc) return;
    for (auto& d : loader->CertificateDocs)
        if (callCert(d.get(), proc, userData) != 1) break;
}

void ForEachCfgAuthority(CISCfgLoader* loader, tCfgCertProc proc, void* userData) {
    loader = program(loader);
    if (!loader || !proc) return;
    for (auto& d : loader->AuthorityDocs)
        if (callCert(d.get(), proc, userData) != 1) break;
}

const char* FindDKIMKeyItem(CISCfgLoader* loader, const char* domain) {
    loader = program(loader);
    if (!loader || !domain || !domain[0]) return nullptr;
    for (auto& d : loader->CertificateDocs) {
        // The key's name must end in ".dkim" and hold the domain directly after a hyphen. For
        // "example.org", "mail-example.org.dkim" fits, while "myexample.org.dkim" has a "y" before
        // the domain and is passed over. The returned name belongs to the document and lasts no
        // longer than it.
        if (!NameEndsWith(d->name, ".dkim", false)) continue;
        const char* at = strcasestr(d->name, domain);
        if (at && at != d->name && at[-1] == '-') return d->name;
    }
    return nullptr;
}

// ---- versions --------------------------------------------------------------------------------------

namespace {

int16_t serverVersion(CISCfgLoader* loader) {
    loader = program(loader);
    // The version is the 16-bit value at offset 22 of the site record; 0 stands for no loader.
    return loader ? int16_t(ZPLoad16(loader->GetSiteRecord() + 22)) : 0;
}

}  // namespace

bool IsServerVersionAtLeast(CISCfgLoader* loader, int major, int minor) {
    // Maps a release to the stored number: 9.0 to 10500, 9.1 and later 9.x to 10600, 10.0 to
    // 10700, anything from 10.1 on in the minor number to 10800. Majors above 10 are treated like
    // 10. Below 9 the threshold is 0, which holds even without a loader, as 0 >= 0.
    int threshold;
    if (major < 9) threshold = 0;
    else if (major == 9) threshold = minor < 1 ? 10500 : 10600;
    else threshold = minor < 1 ? 10700 : 10800;
    return serverVersion(loader) >= threshold;
}

// Takes the stored number directly, for instance 10600, with no mapping from major and minor.
bool IsServerBuildAtLeast(CISCfgLoader* loader, int build) { return serverVersion(loader) >= build; }

bool ServerUsesUTF8(CISCfgLoader* loader) {
    CISCfgLoader* l = program(loader);
    // The record's flag word is read only from version 9.0 on, that is 10500 or higher; older
    // servers report false whatever bit value 4 says.
    if (!l || !IsServerVersionAtLeast(l, 9, 0)) return false;
    return (ZPLoad16(l->GetSiteRecord() + 24) & 4) != 0;
}
