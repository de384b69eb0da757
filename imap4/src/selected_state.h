// The selected mailbox as the handlers of SELECT, EXAMINE, CLOSE, UNSELECT and FETCH see it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "data/ml_item.h"
#include "imap4/imap_protocol.h"
#include "inetcli/inet_client.h"

// One visible message of the selected folder, copied from its listing row. The copy is trimmed
// to the row's field data (MLItem::NewTrimmed): a command on a large mailbox holds one for each
// message it names, for as long as it runs.
struct IMAP4Message {
    std::unique_ptr<MLItem, MLItem::TrimmedDeleter> copy;  // null for a gone message, or when not asked for
    uint32_t uid = 0;
    // Left the mailbox, but the client was not told yet: the number is still its own, the row empty.
    bool gone = false;
    // The row as copied; an empty row for a gone message.
    const MLItem& row() const;
};

// The visible messages of an open folder in listing order (sequence number = position + 1), with
// a copy of each row when withRows is set (a command that only names messages by UID needs none).
// 0, or kInetErrNoObject when the folder is not open.
ZPErr IMAP4ListMessages(CInetClient* core, int16_t objID, bool inbox, std::vector<IMAP4Message>* out,
                        bool withRows = true);
// The same messages handed to visit in place, without copies (the rows are valid during the call
// only); visit answers false to stop. 0, kInetErrNoObject, or what visit's caller makes of a stop.
ZPErr IMAP4VisitMessages(CInetClient* core, int16_t objID, bool inbox,
                         const std::function<bool(const MLItem& row, uint32_t uid)>& visit);

// The row of the open folder's listing that holds the visible message with that UID and a look at
// it through item (the row decoded into scratch; valid until scratch is used again or the listing
// changes), or -1. As IMAP4FindMessageRow, without lending the row out.
int32_t IMAP4PeekMessageRow(CInetClient* core, int16_t objID, bool inbox, uint32_t uid, MLItem* scratch,
                            const MLItem** item, int32_t expected = 0);
// A copy of the message's row as the listing holds it now, for a message listed without one;
// expected as for IMAP4FindMessageRow (it becomes the row after it). 0; kInetErrNoObject when
// the message left the listing, kIMAP4ErrMemory.
ZPErr IMAP4TakeRow(CInetClient* core, const IMAP4Selection& sel, IMAP4Message* m, int32_t* expected);
// The row of the open folder's listing that holds the visible message with that UID (and the row
// itself through item, lent out as an item of its own), or -1. expected is where the caller thinks the row is (a sequence number's
// row, or the row after the last one found); the search starts there and widens, so walking a
// folder's messages in order costs about one probe each instead of a scan each.
int32_t IMAP4FindMessageRow(CInetClient* core, int16_t objID, bool inbox, uint32_t uid, MLItem** item,
                            int32_t expected = 0);
// The selected mailbox's messages as the client numbers them (the selection's numbered UIDs):
// messages gone from the listing since come as gone entries, and messages that arrived and were
// not announced yet are left out. Sequence numbers of FETCH, STORE, COPY and SEARCH go by this.
ZPErr IMAP4ClientMessages(CInetClient* core, const IMAP4Selection& sel, std::vector<IMAP4Message>* out,
                          bool withRows = true);
// The COPYUID response code of a COPY: pairs of source UID and the copy's UID, in copy order.
std::string IMAP4CopyUIDCode(const std::vector<std::pair<uint32_t, uint32_t>>& copied);

// Brings the client's numbering up to date with the listing: "* n EXPUNGE" for each message
// that left the mailbox (in ascending order, each number counted after the ones before it are
// gone), then "* n EXISTS" when messages arrived. Only at the end of commands that may renumber.
ZPErr IMAP4ReportMailboxChanges(CIMAP4Protocol* session);

// UIDNEXT of an open folder: the id the core server says the folder's next item will have (it never
// goes down, also when the folder was emptied), and above every UID seen in it (highest).
uint32_t IMAP4NextUID(CInetClient* core, int16_t objID, uint32_t highest);
// The UIDNEXT to tell for a mailbox: the computed value, never below one told before in this session.
uint32_t IMAP4TellUidNext(CIMAP4Protocol* session, const std::string& mailbox, uint32_t computed);

// The text FETCH gives for a message of the selection (its RFC822), read without marking it read
// (or the one the selection's message cache holds for it); RFC822.SIZE is noted in the selection.
// 0 or the failure.
ZPErr IMAP4EncodeSelected(CIMAP4Protocol* session, const IMAP4Message& m, std::shared_ptr<const std::string>* text);

// Deleted on the server or marked deleted by this session.
bool IMAP4MessageDeleted(const MLItem* row);

// The 32-bit modification date of a listing row (1904-based seconds, server time).
uint32_t IMAP4ItemDate(const MLItem* row);

// The longest sequence set a message command takes: as long as a command line may be, since
// synchronising clients send long UID lists.
constexpr size_t kIMAP4SetMax = 8000;
// The user's previous login time from the core server's login information, on the clock of
// IMAP4ItemDate: messages changed since are recent. 0xFFFFFFFF (nothing recent) without one.
uint32_t IMAP4RecentSince(CInetClient* core);

// Ends the selection: the folder is closed (after undoing this session's deletions when undo is
// set) and the selection record cleared.
void IMAP4EndSelection(CIMAP4Protocol* session, bool undoDeletions);

std::unique_ptr<CIMAP4RequestHandler> NewIMAP4SelectHandler();
std::unique_ptr<CIMAP4RequestHandler> NewIMAP4ExamineHandler();
std::unique_ptr<CIMAP4RequestHandler> NewIMAP4CloseHandler();
std::unique_ptr<CIMAP4RequestHandler> NewIMAP4UnselectHandler();
std::unique_ptr<CIMAP4RequestHandler> NewIMAP4FetchHandler();
std::unique_ptr<CIMAP4RequestHandler> NewIMAP4UIDFetchHandler();
std::unique_ptr<CIMAP4RequestHandler> NewIMAP4StoreHandler();
std::unique_ptr<CIMAP4RequestHandler> NewIMAP4UIDStoreHandler();
std::unique_ptr<CIMAP4RequestHandler> NewIMAP4CopyHandler();
std::unique_ptr<CIMAP4RequestHandler> NewIMAP4UIDCopyHandler();
std::unique_ptr<CIMAP4RequestHandler> NewIMAP4ExpungeHandler();
std::unique_ptr<CIMAP4RequestHandler> NewIMAP4UIDExpungeHandler();

