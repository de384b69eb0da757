// The messages a mail collector has filed from one external account, by the server's own id of
// each (a POP3 server's UIDL, an IMAP folder's UIDVALIDITY and UID), kept between runs so that a
// message filed by a run that was cut before the server removed it is not filed again.
//
// One file per account in the gateway's folder, an id a line, written only by appending (and
// flushed to disk) as each message is filed; ids the server no longer lists are dropped by writing
// the file anew and renaming it over the old one. A line without its end (a write cut short) is
// not taken, and it is cut off before the next id is appended.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

class CollectedIds {
  public:
    // folder: where the accounts' files live (made, 0700, when missing); key: the account (its
    // protocol, host, login and owner), hashed into the file's name. Without a folder the ids
    // are kept in memory only.
    CollectedIds(const std::string& folder, const std::string& key);

    // Whether the message of that id was filed by this or an earlier run.
    bool Has(const std::string& id);
    // The message of that id is filed: false when the file could not be written.
    bool Note(const std::string& id);
    // The server lists these ids: the others are forgotten. False when the file could not be
    // written anew (the ids stay as they were).
    bool KeepOnly(const std::vector<std::string>& listed);
    size_t Count();
    const std::string& Path() const { return path_; }

    // An id as a server may give it: 1 to 70 characters from 0x21 to 0x7E (RFC 1939's UIDL).
    static bool Acceptable(const std::string& id);

  private:
    void Load();

    std::string folder_;
    std::string path_;
    std::unordered_set<std::string> ids_;
    bool loaded_ = false;
    bool unended_ = false;  // the file's last line has no end
    long wholeBytes_ = 0;   // then: the length of the whole lines before it
};
