// The collectors' account lists.
#include "clients/import_accounts.h"

#include <openssl/crypto.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "zp/zp_format.h"
#include "zp/zp_log.h"
#include "zp/zp_modlog.h"
#include "zp/zp_task.h"

namespace {

template <size_t N>
void CopyText(char (&to)[N], const char* from) {
    snprintf(to, N, "%s", from ? from : "");
}

ImportAccountList gPOP3List, gIMAPList, gHTTPList;

bool HookAdd(int list, const tImportAccount& line) {
    ImportAccountList* l = ImportListOf(list);
    if (!l) return true;
    ImportAccount record = ImportAccount::From(line);
    bool ok = l->Add(record) == 0;
    record.Wipe();
    return ok;
}

void HookRemoveUser(int list, const tImportAccount& line) {
    ImportAccountList* l = ImportListOf(list);
    if (!l) return;
    ImportAccount key = ImportAccount::From(line);
    key.Wipe();
    l->RemoveOwner(key);
}

}  // namespace

bool ImportAccount::SameOwner(const ImportAccount& a, const ImportAccount& b) {
    if (a.CID && b.CID) return a.CID == b.CID;
    return strcasecmp(a.userName, b.userName) == 0;
}

ImportAccount ImportAccount::From(const tImportAccount& line) {
    ImportAccount r;
    r.Type = line.Type;
    CopyText(r.UID, line.UID);
    CopyText(r.password, line.password);
    CopyText(r.hostName, line.hostName);
    r.Port = line.Port;
    CopyText(r.userAddress, line.userAddress);
    CopyText(r.userName, line.userName);
    CopyText(r.siteName, line.siteName);
    r.CID = line.CID;
    r.IconID = line.IconID;
    r.deleteAfterImport = line.extra;
    return r;
}

void ImportAccount::Wipe() { OPENSSL_cleanse(password, sizeof password); }

int32_t ImportAccountList::Add(const ImportAccount& record) {
    try {
        if (records_.capacity() == 0) records_.reserve(4);
    } catch (const std::bad_alloc&) {
        ModuleLog(kLogMGNmTrns, 0, "Out of memory initializing Import accounts list");
        return 1002;
    }
    try {
        if (records_.size() == records_.capacity()) {
            // Grown by hand so that the passwords of the old block are wiped, not left in freed memory.
            std::vector<ImportAccount> grown;
            grown.reserve(records_.size() * 2);
            grown.assign(records_.begin(), records_.end());
            for (ImportAccount& r : records_) r.Wipe();
            records_.swap(grown);
        }
        records_.push_back(record);
    } catch (const std::bad_alloc&) {
        return 1002;
    }
    return 0;
}

void ImportAccountList::RemoveOwner(const ImportAccount& key) {
    const int32_t count = Count();
    int32_t first = 0;
    while (first < count && !ImportAccount::SameOwner(records_[size_t(first)], key)) first++;
    if (first == count) return;
    int32_t end = first + 1;
    while (end < count && ImportAccount::SameOwner(records_[size_t(end)], key)) end++;
    for (int32_t i = first; i < end; i++) records_[size_t(i)].Wipe();
    records_.erase(records_.begin() + first, records_.begin() + end);
    if (cursor_ >= first && cursor_ <= end) cursor_ = first;
    else if (cursor_ > end) cursor_ -= end - first;
}

void ImportAccountList::CopyOut(const ImportAccount& record, ImportAccount* out) const {
    *out = record;
    if (!out->hostName[0]) CopyText(out->hostName, defaultHost);
}

int32_t ImportAccountList::FindByCID(int32_t start, uint32_t cid, ImportAccount* out) const {
    if (start < 0) start = 0;
    for (int32_t i = start; i < Count(); i++) {
        const ImportAccount& r = records_[size_t(i)];
        if (r.CID != 0 && r.CID == cid) {
            CopyOut(r, out);
            return i;
        }
    }
    return -1;
}

bool ImportAccountList::Next(ImportAccount* out) {
    if (cursor_ >= Count()) return false;
    CopyOut(records_[size_t(cursor_)], out);
    cursor_++;
    return true;
}

std::string ImportAccountList::DumpText() const {
    std::string text;
    char line[1024];
    for (const ImportAccount& r : records_) {
        snprintf(line, sizeof line, "Type = %d Port = %d CID = %lu IconID = %d\n", int(r.Type), int(r.Port),
                 (unsigned long)r.CID, int(r.IconID));
        text += line;
        snprintf(line, sizeof line, "UID = %s hostName = %s userAddress = %s \n", LogEscapeText(r.UID).c_str(),
                 LogEscapeText(r.hostName).c_str(), LogEscapeText(r.userAddress).c_str());
        text += line;
        snprintf(line, sizeof line, "userName = %s siteName = %s \n", LogEscapeText(r.userName).c_str(),
                 LogEscapeText(r.siteName).c_str());
        text += line;
        text += "*********\n";
    }
    return text;
}

void ImportAccountList::Dump() const {
    // Printed from a copy: the task yields after each record, and the lists may change meanwhile.
    std::vector<ImportAccount> copy;
    try {
        copy = records_;
    } catch (const std::bad_alloc&) {
        return;
    }
    for (ImportAccount& r : copy) {
        ZPPrintf("Type = %d Port = %d CID = %lu IconID = %d\n", int(r.Type), int(r.Port), (unsigned long)r.CID,
                        int(r.IconID));
        ZPPrintf("UID = %s hostName = %s userAddress = %s \n", LogEscapeText(r.UID).c_str(),
                        LogEscapeText(r.hostName).c_str(), LogEscapeText(r.userAddress).c_str());
        ZPPrintf("userName = %s siteName = %s \n", LogEscapeText(r.userName).c_str(),
                        LogEscapeText(r.siteName).c_str());
        ZPPrintf("*********\n");
        r.Wipe();
        ZPTaskYield();
    }
}

void ImportAccountList::Clear() {
    for (ImportAccount& r : records_) r.Wipe();
    std::vector<ImportAccount>().swap(records_);
    cursor_ = 0;
}

void ImportAccountList::SetDefaultHost(const char* host) { CopyText(defaultHost, host); }

ImportAccountList& POP3ImportList() { return gPOP3List; }
ImportAccountList& IMAPImportList() { return gIMAPList; }
ImportAccountList& HTTPImportList() { return gHTTPList; }

ImportAccountList* ImportListOf(int32_t type) {
    switch (type) {
        case kImportPOP3: return &gPOP3List;
        case kImportIMAP: return &gIMAPList;
        case kImportHTTP: return &gHTTPList;
        default: return nullptr;
    }
}

void InstallImportAccountHooks() {
    NameMapHooks h = GetNameMapHooks();
    h.importAdd = HookAdd;
    h.importRemoveUser = HookRemoveUser;
    SetNameMapHooks(h);
}

void ClearImportLists() {
    gPOP3List.Clear();
    gIMAPList.Clear();
    gHTTPList.Clear();
}

void DumpImportLists() {
    gPOP3List.Dump();
    gIMAPList.Dump();
    gHTTPList.Dump();
}
