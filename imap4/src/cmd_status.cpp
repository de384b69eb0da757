// STATUS: counts the messages of a mailbox without selecting it.
#include <strings.h>

#include <cctype>
#include <cinttypes>

#include "data/ml_item.h"
#include "data/record_store.h"
#include "imap4/imap_folders.h"
#include "imap_commands.h"
#include "mailbox_store.h"
#include "selected_state.h"

namespace {

// Start answers the whole command in one call. ParseItems turns the requested words into a mask of
// these bits, the mailbox is opened by its path, and one pass over its listing rows gathers the
// counts, requested or not. The mask then picks which of them go into the reply. The opened
// mailbox is the client's current object until CloseObject(0), so the rows and the object ID must
// be read before that call.
enum : unsigned { kMessages = 1, kRecent = 2, kUnseen = 4, kUidNext = 8, kUidValidity = 16, kVoice = 32 };

// The requested items of "(MESSAGES UIDNEXT ...)"; 0 when the list is missing or names none.
unsigned ParseItems(std::string_view rest) {
    size_t i = 0;
    while (i < rest.size() && rest[i] == ' ') i++;
    if (i >= rest.size() || rest[i] != '(') return 0;
    while (i < rest.size() && rest[i] == '(') i++;
    // The search starts after the opening parentheses. Without a closing one the result is 0,
    // which Start answers with BAD.
    size_t end = rest.find(')', i);
    if (end == std::string_view::npos) return 0;
    static const struct {
        const char* word;
        unsigned bit;
    } kItems[] = {{"MESSAGES", kMessages}, {"RECENT", kRecent},        {"UNSEEN", kUnseen},
                  {"UIDNEXT", kUidNext},   {"UIDVALIDITY", kUidValidity}, {"VOICEMESSAGE", kVoice}};
    unsigned items = 0;
    std::string_view list = rest.substr(i, end - i);
    while (!list.empty()) {
        size_t sp = list.find(' ');
        std::string word(list.substr(0, sp));
        // At the last word sp is npos: substr(0, npos) took all that was left, and the empty list
        // ends the loop.
        list = sp == std::string_view::npos ? std::string_view() : list.substr(sp + 1);
        // Case is ignored and unknown words add no bit, so "(messages FOO)" gives 1. A word given
        // twice sets the same bit and is reported once.
        for (const auto& k : kItems)
            if (strcasecmp(word.c_str(), k.word) == 0) items |= k.bit;
    }
    return items;
}

class CIMAP4StatusHandler : public CIMAP4RequestHandler {
  public:
    int Start(CIMAPTokenizer* tokens) override {
        IMAP4MailboxArg arg;
        if (!IMAP4ReadMailboxArg(this, fSession, tokens, &arg)) return kIMAP4Complete;
        const char* tag = fSession->Tag();
        unsigned items = ParseItems(tokens->Rest());
        CInetClient* s = arg.core;
        const int n = arg.levels, first = arg.first;
        // The namespace root alone ("~") is the root of the user's folders.
        if (!s || items == 0 || n <= 0 || n < first)
            return Done(fSession->SendLine("%s BAD [CLIENTBUG] STATUS bad/missing parameter", tag));
        ZPErr r = IsEmptyLevel(arg.name) ? kIMAP4NoSuchFolder : IMAP4OpenPath(s, &arg.path, first, n - 1);
        if (r) {
            // A path reported as not found also drops the folder's remembered name; other failures
            // leave it alone.
            if (IMAP4IsNotFound(r)) ForgetFolderName(s, arg.path.Display(first, n - 1));
            return Done(fSession->SendFailure(r, "%s NO [NONEXISTENT] STATUS could not open '%s'", tag, LogEscapeText(arg.name).c_str()));
        }
        // True only for a path of exactly one level: "inbox" matches, a folder below it does not.
        bool inbox = n - first == 1 && strcasecmp(arg.path.GetComponent(first), "INBOX") == 0;
        uint32_t messages = 0, unseen = 0, voice = 0, highest = 0, recent = 0;
        // Messages changed after the user's previous login are recent; STATUS, unlike SELECT,
        // does not count one changed in that very second.
        uint32_t since = IMAP4RecentSince(s);
        CInetObject* o = s->GetInetObject(-1);
        CRecordDataStore* rows = o ? o->ListingStore() : nullptr;
        MLItem scratch;
        for (int32_t i = 0; rows && i < rows->RowCount(); i++) {
            const MLItem* item = rows->PeekItem(i, &scratch);
            uint32_t uid = 0;
            if (!item || !IMAP4IsVisibleMessage(item, inbox, false, &uid)) continue;
            uint16_t status = MLItem::GetStatus(item);
            // The messages SELECT counts: one deleted on the server is no longer in the mailbox.
            if (status & 0x10) continue;
            messages++;
            unseen += (status & kRowUnread) != 0;
            voice += (status & 0x100) != 0;
            recent += IMAP4ItemDate(item) > since;
            // Rows need not come in UID order, so the maximum is tracked for the UIDNEXT
            // computation below.
            if (uid > highest) highest = uid;
        }
        // Must run before the close, since GetCurrentObjID names the mailbox only while it is
        // open.
        uint32_t uidNext = IMAP4TellUidNext(fSession, arg.name, IMAP4NextUID(s, s->GetCurrentObjID(), highest));
        s->CloseObject(0);
        // All six items with ten-digit numbers take under 130 characters, so the buffer holds any
        // reply.
        char list[256] = "";
        size_t at = 0;
        auto add = [&](const char* format, uint64_t v) {
            at += size_t(snprintf(list + at, sizeof list - at, format, v));
        };
        if (items & kMessages) add("MESSAGES %" PRIu64 " ", messages);
        if (items & kRecent) add("RECENT %" PRIu64 " ", recent);
        if (items & kUnseen) add("UNSEEN %" PRIu64 " ", unseen);
        if (items & kUidNext) add("UIDNEXT %" PRIu64 " ", uint64_t(uidNext));
        if (items & kUidValidity) add("UIDVALIDITY %" PRIu64 " ", 1);
        if (items & kVoice) add("VOICEMESSAGE %" PRIu64 " ", voice);
        // Each item ends in a space; the last one is cut so that "MESSAGES 3 UNSEEN 1 " closes as
        // "UNSEEN 1)".
        if (at > 0) list[at - 1] = 0;
        std::string quoted;
        // Inside a quoted string, quotes and backslashes need a backslash before them: a"b is sent
        // as a\"b.
        for (char c : arg.name) {
            if (c == '"' || c == '\\') quoted += '\\';
            quoted += c;
        }
        // The tagged OK follows only when the data line was sent; otherwise the send error is what
        // Start returns.
        if (fSession->SendLine("* STATUS \"%s\" (%s)", quoted.c_str(), list) == 0)
            fSession->SendLine("%s OK STATUS completed", tag);
        return Done(fSession->SendError());
    }

  private:
    static bool IsEmptyLevel(const std::string& name) { return IMAP4HasEmptyLevel(name); }
    int Done(ZPErr r) { return r ? r : kIMAP4Complete; }
};

}  // namespace

std::unique_ptr<CIMAP4RequestHandler> NewIMAP4StatusHandler() { return std::make_unique<CIMAP4StatusHandler>(); }
