#pragma once
// The external accounts the collectors take mail from: one list per collector (POP3, IMAP and
// the HTTP sites), filled and pruned by the directory synchronisation through the name maps'
// hooks, read by the collectors' sweeps and user requests.
#include <cstdint>
#include <string>
#include <vector>

#include "mime/name_maps.h"

enum : int32_t { kImportPOP3 = 0, kImportIMAP = 1, kImportHTTP = 2 };

struct ImportAccount {
    int32_t Type = kImportPOP3;  // 0 POP3 account, 1 IMAP account, 2 HTTP site
    char UID[65] = {};
    char password[65] = {};
    char hostName[256] = {};
    int32_t Port = 0;
    char userAddress[256] = {};
    char userName[129] = {};
    char siteName[65] = {};
    uint32_t CID = 0;
    int16_t IconID = 0;
    int16_t deleteAfterImport = 0;  // IMAP only

    // Both with a client id: the ids; otherwise the user names, ignoring case.
    static bool SameOwner(const ImportAccount& a, const ImportAccount& b);
    static ImportAccount From(const tImportAccount& line);
    // Overwrites the password with zeroes.
    void Wipe();
};

class ImportAccountList {
  public:
    char defaultHost[256] = {};

    ImportAccountList() = default;
    ImportAccountList(const ImportAccountList&) = delete;
    ImportAccountList& operator=(const ImportAccountList&) = delete;
    ~ImportAccountList() { Clear(); }

    // Appends a copy: 0, or 1002 without memory.
    int32_t Add(const ImportAccount& record);
    // Removes the first run of consecutive records of the key's owner. A sweep cursor inside the
    // run or just after it goes back to the run's start; one beyond it goes back by the run's
    // length, so that the sweep in progress passes over no record.
    void RemoveOwner(const ImportAccount& key);
    // The first record from start on with the client id (0 never matches): its index, or -1.
    int32_t FindByCID(int32_t start, uint32_t cid, ImportAccount* out) const;
    // The record at the sweep cursor, which moves on; false at the end.
    bool Next(ImportAccount* out);
    // The records on the console, without their passwords.
    void Dump() const;
    std::string DumpText() const;
    void Clear();

    int32_t Count() const { return int32_t(records_.size()); }
    int32_t Cursor() const { return cursor_; }
    void Rewind() { cursor_ = 0; }
    void SetDefaultHost(const char* host);
    // A copy of the record at an index (tests and the console).
    const ImportAccount& At(int32_t index) const { return records_[size_t(index)]; }

  private:
    void CopyOut(const ImportAccount& record, ImportAccount* out) const;

    std::vector<ImportAccount> records_;
    int32_t cursor_ = 0;
};

// The three lists of the program.
ImportAccountList& POP3ImportList();
ImportAccountList& IMAPImportList();
ImportAccountList& HTTPImportList();
// The list of a type (0, 1, 2), or null.
ImportAccountList* ImportListOf(int32_t type);

// Installs the name maps' import hooks, which fill the lists from the directory's account lines.
void InstallImportAccountHooks();
// Empties the three lists (program end).
void ClearImportLists();
// The console command: the POP3 list, then the IMAP list, then the HTTP list.
void DumpImportLists();
