// The folder commands' view of the user's core-server folders: opening a mailbox by its parsed
// name, the rows of an open container, and the common replies of a folder that is not there.
// Every call waits for the core server inside the session (the protocol is straight-line code).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "imap4/imap_protocol.h"
#include "imap4/imap_wire.h"
#include "inetcli/inet_client.h"
#include "inetcli/inet_status.h"

struct MLItem;

// Codes for a folder that is not there: the core server's and the one of the folder list.
constexpr ZPErr kIMAP4NoSuchFolder = kInetErrOpenFailed;
bool IMAP4IsNotFound(ZPErr code);

// Status-word bits of folder rows.
enum : uint16_t {
    kRowNoSelectA = 0x0002,
    kRowProtected = 0x0004,
    kRowDeleted = 0x0010,
    kRowUnread = 0x0080,
    kRowLink = 0x1000,
};
constexpr uint8_t kUserMailboxType = 24;
constexpr uint8_t kFolderObjectType = 2;
constexpr size_t kIMAP4LeafMax = 63;

// One row of an open container's listing.
struct FolderRow {
    std::string name;   // internal form (UTF-8)
    int32_t index = -1; // the row's index for requests on the container
    uint8_t type = 0;
    uint16_t status = 0;
    uint32_t id = 0;      // the item id (store number)
    uint32_t target = 0;  // for a link, the store number of what it links; else id
    bool container = false;
};

// The name of a listing item (its own, or the name field 8010).
std::string IMAP4RowName(const MLItem* item);
// Opens components first..last of the parsed name (an empty range opens the root of the user's
// folders) as the current object and waits for it with its listing. 0 or a core-server code
// (nothing stays open).
ZPErr IMAP4OpenPath(CInetClient* s, CPathParser* p, int first, int last);
// Opens the row of an open container as the current object and waits for it. 0 or a
// core-server code (nothing stays open).
ZPErr IMAP4OpenRow(CInetClient* s, int16_t parent, const FolderRow& row);
// A name with an empty level ("a//b"): no folder can have it.
bool IMAP4HasEmptyLevel(const std::string& name);
// The rows of an open container, in listing order.
std::vector<FolderRow> IMAP4Rows(CInetClient* s, int16_t objID);
// The item id of an open object (0 when unknown).
uint32_t IMAP4ObjectId(CInetClient* s, int16_t objID);
// One level in the client's form (modified UTF-7), unquoted.
std::string IMAP4DisplayLevel(const std::string& internal);
// Parses a client mailbox name (quotes already removed). -1 for a broken name.
int IMAP4ParseMailbox(CPathParser* p, const std::string& name);

// How many objects the session has open: those on its stack and the current one. The stack alone
// cannot tell a session with nothing open from one with a single object current.
int32_t IMAP4OpenLevel(CInetClient* s);
// Closes what the session opened above level (an IMAP4OpenLevel taken before).
void IMAP4Unwind(CInetClient* s, int32_t level);
// Closes, when the command's scope ends, whatever it left open on the session's stack (an early
// reply on an error path included).
class IMAP4StackGuard {
  public:
    explicit IMAP4StackGuard(CInetClient* s) : fSession(s), fDepth(s ? IMAP4OpenLevel(s) : 0) {}
    ~IMAP4StackGuard() {
        if (fSession) IMAP4Unwind(fSession, fDepth);
    }
    IMAP4StackGuard(const IMAP4StackGuard&) = delete;
    IMAP4StackGuard& operator=(const IMAP4StackGuard&) = delete;

  private:
    CInetClient* fSession;
    int32_t fDepth;
};

// The opening of a command whose argument is one mailbox name (CREATE, DELETE, SUBSCRIBE,
// UNSUBSCRIBE, STATUS): the name read, the session's open objects noted so that whatever the
// command leaves open is closed when the argument goes out of scope, and the name parsed.
struct IMAP4MailboxArg {
    std::string name;                      // as the client sent it (quotes removed)
    CInetClient* core = nullptr;           // the session's core-server connection, or null
    std::optional<IMAP4StackGuard> guard;  // set once the name is read
    CPathParser path;
    int levels = -1;  // the parsed levels (IMAP4ParseMailbox), -1 for a broken name
    int first = 0;    // 1 when the name begins at the namespace root
};
// Reads and parses the command's mailbox argument into *arg. False when the argument is missing
// or too long: the client has been answered and the command is complete.
bool IMAP4ReadMailboxArg(CIMAP4RequestHandler* handler, CIMAP4Protocol* session, CIMAPTokenizer* tokens,
                         IMAP4MailboxArg* arg);

// A command on one mailbox named by its argument (CREATE, DELETE, SUBSCRIBE, UNSUBSCRIBE): the
// argument is read and checked here, and Run does the command on a name that passed.
class CIMAP4MailboxCommand : public CIMAP4RequestHandler {
  public:
    // badReply answers a name the command cannot take (one "%s" for the tag). With rootReply a
    // command takes only folders below the namespace root and answers the root alone with it
    // (the tag, then the root's name); without, it also takes the root alone ("~").
    CIMAP4MailboxCommand(const char* badReply, const char* rootReply)
        : fBadReply(badReply), fRootReply(rootReply) {}
    int Start(CIMAPTokenizer* tokens) final;
    // The command on a name that passed, after its reply: 0, or a status that ends the session's
    // command with it. s is the session's core connection (arg.core), n the name's levels
    // (arg.levels), first the first of them below the namespace root (arg.first), leaf the last.
    virtual ZPErr Run(IMAP4MailboxArg& arg, CInetClient* s, int n, int first, const std::string& leaf,
                      const char* tag) = 0;

  private:
    const char* fBadReply;
    const char* fRootReply;
};
