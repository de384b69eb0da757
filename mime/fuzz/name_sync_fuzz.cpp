// Arbitrary directory synchronisation lines, live and in synchronisations, then look-ups: nothing
// may be read past a line, and the maps must stay consistent whatever the lines held.
#include <cstdint>
#include <cstring>
#include <string>

#include "mime/name_maps.h"
#include "mime/name_trans.h"

// Input: lines separated by '\n'. A line beginning with '!' ends a synchronisation, one beginning
// with '~' is sent live, one beginning with '?' is a recipient address or a name to resolve.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    NameMapClear();
    SetNameTransSiteName("Demo Site");
    NameMapSetPrimary("Demo Site", "demo.example");
    std::string text(reinterpret_cast<const char*>(data), size);
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        if (line.empty()) continue;
        if (line[0] == '!') {
            NameSyncEnd();
        } else if (line[0] == '~') {
            NameSyncLine(line.c_str() + 1, true);
        } else if (line[0] == '?') {
            tResolvedName r;
            ResolveRecipient(line.c_str() + 1, &r, 0);
            ResolveRecipient(line.c_str() + 1, &r, kNameModeWeb);
            ResolveName(line.c_str() + 1, "", 0, &r, 0);
            char buf[256];
            std::string copy = line.substr(1);
            char* cur = copy.data();
            while (FastNextAddress(&cur, buf, sizeof buf) != 0 && cur && *cur) {
            }
            int remote = 0;
            char dom[64], local[64];
            SplitDeliveryAddress(line.c_str() + 1, &remote, dom, sizeof dom, local, sizeof local);
        } else {
            NameSyncLine(line.c_str(), false);
        }
    }
    NameSyncEnd();
    // Every key must name a record that carries it.
    CNameMaps& m = NameMaps();
    for (const tCIDKey& k : m.cidMap)
        if (k.index < 0 || size_t(k.index) >= m.users.size() || m.users[size_t(k.index)].CID != k.CID) __builtin_trap();
    for (const AliasByDomain& d : m.domains)
        for (const tAliasEntry& e : d.entries)
            if (e.index < 0 || size_t(e.index) >= m.users.size()) __builtin_trap();
    NameMapClear();
    return 0;
}
