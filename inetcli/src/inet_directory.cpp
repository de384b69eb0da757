// Directory requests: validating a typed name as a recipient and searching the directory by a key
// or a client id. Each opens an answer object that holds the matches as its list data.
#include <algorithm>
#include <cstring>

#include "inet_write_util.h"
#include "inetcli/inet_client.h"

using namespace inetwrite;

namespace {

void PutAttr32(uint8_t* at, int* used, uint16_t id, uint32_t value) {
    uint8_t* p = at + *used;
    ZPPutBE16(p, id);
    ZPPutBE16(p + 2, 6);
    ZPPutBE16(p + 4, 14);
    ZPPutBE32(p + 6, value);
    *used += 10;
}

// The 211-byte directory request: index (-1 a plain search), the item's words, and the key and
// kind in the short form, or as attributes when a scope, a kind above 255 or a client id is given.
void BuildDirSearch(uint8_t* rec, int16_t index, int16_t a, const char* key, int32_t b, int16_t c, int32_t kind,
                    uint8_t d, int32_t scope) {
    memset(rec, 0, 211);
    ZPStore16(rec, uint16_t(index));
    if (index != -1) {
        ZPStore16(rec + 2, uint16_t(c));
        ZPStore16(rec + 4, uint16_t(a));
        rec[6] = d;
    }
    size_t keyLength = key ? std::min<size_t>(strlen(key), 180) : 0;
    if (scope != 0 || kind > 255 || b != 0) {
        rec[7] = '@';
        int used = 0;
        uint8_t* at = rec + 11;
        PutAttr32(at, &used, 1006, uint32_t(kind));
        if (b != 0) PutAttr32(at, &used, 1001, uint32_t(b));
        if (key) {
            uint8_t* p = at + used;
            ZPPutBE16(p, 1000);
            ZPPutBE16(p + 2, uint16_t(keyLength + 3));
            ZPPutBE16(p + 4, 0);
            p[6] = uint8_t(keyLength);
            memcpy(p + 7, key, keyLength);
            used += int(7 + keyLength);
        }
        if (scope != 0) PutAttr32(at, &used, 1004, uint32_t(scope));
        rec[10] = uint8_t(used);
    } else {
        rec[7] = uint8_t(kind);
        if (key) {
            keyLength = std::min<size_t>(keyLength, 199);
            rec[10] = uint8_t(keyLength);
            memcpy(rec + 11, key, keyLength);
        }
    }
}

}  // namespace

ZPErr CInetClient::DirSearch(const char* key, uint32_t options, int32_t groups) {
    Log(5, "DirSearch: SearchKey=\"%s\", Options=\"%u\", Groups=\"%d\"", key ? key : "", options, groups);
    if (!IsConnValid()) {
        Log(1, "DirSearch: Invalid conn obj");
        return kInetErrConnGone;
    }
    uint8_t rec[211];
    BuildDirSearch(rec, -1, 0, key ? key : "", 0, 0, int32_t(options), 0, groups);
    return SpecialOpen("DirSearch", true, true, [](CInetObject* p) { p->NoCacheOnClose = true; },
                       [&](CInetObject* p) { return p->SendNameLookup(rec); });
}

ZPErr CInetClient::DirSearchByCID(int32_t clientID, uint32_t options, int32_t groups) {
    Log(5, "DirSearch: ClientID=%d, Options=%d, Groups=%d", clientID, int(options), groups);
    if (!IsConnValid()) {
        Log(1, "DirSearchByCID: Invalid conn obj");
        return kInetErrConnGone;
    }
    uint8_t rec[211];
    BuildDirSearch(rec, -1, 0, nullptr, clientID, 0, int32_t(options), 0, groups);
    return SpecialOpen("DirSearchByCID", true, true, [](CInetObject* p) { p->NoCacheOnClose = true; },
                       [&](CInetObject* p) { return p->SendNameLookup(rec); });
}

ZPErr CInetClient::NameValidate(int16_t index, const char* key, int16_t nameType, uint32_t options, uint8_t value1,
                                int32_t value2) {
    Log(5, "NameValidate: Index=\"%d\", SearchKey=\"%s\", NameType=\"%d\" Options=\"%u\"", index, key ? key : "",
        nameType, options);
    if (!IsConnValid()) {
        Log(1, "NameValidate: Invalid conn obj");
        return kInetErrConnGone;
    }
    CInetObject* cur = GetInetObject(-1);
    if (!cur) return kInetErrConnGone;
    uint8_t rec[211];
    BuildDirSearch(rec, cur->ObjID, index, key ? key : "", 0, nameType, int32_t(options), value1, value2);
    return SpecialOpen("NameValidate", true, true, [](CInetObject* p) { p->NoCacheOnClose = true; },
                       [&](CInetObject* p) { return p->SendNameLookup(rec); });
}
