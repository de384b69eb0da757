// Feeds arbitrary text to the Filters, Lists and MIME Types parsers and runs their lookups over
// what they built.
#include <cstddef>
#include <cstdint>
#include <cstdarg>
#include <cstring>
#include <string>

#include "app/block_list.h"
#include "app/cfg_filter.h"
#include "app/cfg_mime.h"
#include "zp/zp_mailaddr.h"

namespace {
int quiet(int, const char*, va_list) { return 0; }
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ZPSetLogHook(quiet);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    std::string z(text, size);   // a 0-terminated copy for the lookups

    // The first line doubles as the asked address or word.
    std::string probe = z.substr(0, z.find_first_of("\r\n"));
    probe.resize(strnlen(probe.c_str(), probe.size()));

    tCfgFilterData filter;
    filter.Load(text, size, nullptr, 0);
    ZPIPAddr a;
    IPAddrParse(a, probe.c_str());
    filter.IsSPAMIP(a, kServiceSMTP);
    filter.IsTrustedIP(a, kServiceAny);
    filter.IsSPAMAddress(probe.c_str(), kServiceSMTP);
    filter.IsTrustedAddress(probe.c_str(), kServicePOP3);
    char scope, sign;
    const char* note;
    filter.FindTLSClientEntry(probe.c_str(), &scope, &sign, &note);

    tCfgListData list;
    list.Load(text, size, nullptr, 0);
    list.FindWord(z.c_str(), false, 0);
    list.FindWord(probe.c_str(), true, 0);
    list.CountWords(z.c_str(), false, 0);
    list.IsIPInList(a);
    uint64_t cursor;
    char word[64];
    for (bool ok = list.FirstWord(&cursor, word, sizeof word); ok; ok = list.NextWord(&cursor, word, sizeof word)) {
    }

    tCfgMIMEData mime;
    mime.Load(text, size, nullptr, 0);
    char out[160];
    mime.GetMIMEType(probe.c_str(), 0x54455854, 0, out, sizeof out, 0);
    MIMETypeEntry e;
    mime.GetEntryByType(probe.c_str(), &e);
    mime.GetEntryByExtension(probe.c_str(), 0, &e);
    return 0;
}
