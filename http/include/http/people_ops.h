// The web interface's pages about people: the directory search and lookup ("__Directory",
// "__Lookup"), name validation of the address fields of an open item, the administrator's user
// list ("__UserList"), the subscribers of a conference ("__ListSubscribers"), the buddy list
// ("__BuddyList"), who is online or present ("__WhosOnline"), new chats and invitations ("__Chat",
// "__Invite") and the memo form ("__MemForm").
//
// Each start opens or requests its list on the core server and hands over to the state machine,
// which reads the answer's entries; the page writer below turns them into the page: the site's
// list templates when templates run, else a built-in page. Every path of a start ends in an
// answer.
#pragma once

#include <cstdint>
#include <string>

class CICHTTP;
struct MLItem;

// The state of a people page of one request.
struct HTTPPeopleState {
    int32_t templateBase = 0;      // the number of the page template of the set (-100, -150, ...)
    const void* templates[6] = {};  // the loaded set: page, list head, row, list end, no match, foot
    bool builtIn = false;          // no template run time is installed: the built-in page is written
    bool headSent = false;
    int16_t field = 4;             // name validation: the address field and the insertion index
    int16_t index = 0;
    int32_t changedNames = 0;      // names added or deleted by the request
    int32_t rows = 0;              // entries written so far
    int32_t paneMode = 0;          // 2: the page is a pane of another (no page foot)
    std::string title;             // the built-in page's title
};

// The state of the session's people page, made on first use (null when memory runs out), and its
// end: the templates released, the state gone.
HTTPPeopleState* HTTPPeopleStateOf(CICHTTP& session);
void HTTPEndPeoplePage(CICHTTP& session);

// Brings the request path into the session's URL space as the directory and listing operations
// do (variants 1 to 5; variant 5 is that of form posts). False when the request was answered
// (variant 5 refuses a login path on a read-only site or without a login).
bool HTTPMapWebPath(CICHTTP& session, int variant);

// The address field ("FieldID") of name validation on an object of the type: "To" or 9, "Cc" or
// 11, "Bcc" or 30, "Access", "Members", "ConfGroup", "NameVal" and 1 to 10, or the field's number
// (45 to 53 name the name-value fields); on an access list (11) or a back-link (18) the To, Cc and
// Bcc fields become the access list, the members and the conference group. Null: the default To.
int16_t HTTPAddressField(const char* value, uint16_t objectType);

// The validation operation ("Operation"): 0 Insert (also for null and unknown words), 1
// InsertMulti, 2 Replace, 3 ReplaceMulti, 4 Add, 5 Delete.
int32_t HTTPValidationOperation(const char* value);

// The search key of a directory search as the directory holds names: the last '@' becomes ','
// and a trailing ",site" or ",domain" of this system is cut.
std::string HTTPDirectoryKey(const char* key, const char* siteName, const char* domainName);

// The user-list filter of the URL arguments and the search type ("Type").
uint16_t HTTPUserListFilter(CICHTTP& session);
int16_t HTTPUserListType(const char* value);

// The presence options of who-is-present: from start, changed token by token by the "Options"
// list ("Presence", "ContainerHistory", a hexadecimal word).
uint16_t HTTPPresenceOptions(uint16_t start, const char* options);

// The directory operation (17) and the writers of its pages (18 to 20), and the people listings
// (23, 24, 27, 28, 75, 77, 78, 79), installed when the module starts (an operation already
// installed stays).
void HTTPInstallDirectoryOperations();
void HTTPInstallPeopleListOperations();
