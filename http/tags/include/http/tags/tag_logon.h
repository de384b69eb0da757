// The log-on of template tags: LOGON (a user id, a login challenge that GET-AUTH-CHALLENGE handed
// out and the answer to it), LOGOFF (the caller's web session ended, with the times of the login
// in the variables "Field1013" to "Field1016") and the log-on step itself, which the tag actions
// begin with.
//
// No password, digest or challenge ever reaches a log line: a refused log-on is logged with the
// user id and the core server's code only.
#pragma once

#include <cstdint>

#include "http/template/compiled_template.h"
#include "zp/zp_types.h"

class CICHTTP;

// The login type a LOGON's log-on is made with (the session is carried by its key afterwards).
constexpr int32_t kTagLogonLoginType = 8;

// Logs the session on with its login fields (userID, and loginKey with digestResponse as a
// challenge and its answer, or the web session a credential reader found in keyConnection): 0
// when the core server reports the login, else its code (1002 without a client stream, 7101 and
// 7103 when the client's stream closed or timed out meanwhile). A failed log-on leaves the
// session without its pooled connection.
ZPErr TagLogon(CICHTTP& session);

// The caller's credentials from the first source that applies and is allowed (an Authorization
// header other than an empty Basic one, the session cookie, a key in the Login path, the URL
// arguments "userid" and "mgticket", with skeyArgs also "skey" and "sticket"), read by the
// installed credential readers: 0, 1010 when no source applies, else the reader's code.
ZPErr TagReadCredentials(CICHTTP& session, bool skeyArgs);

// The log-on step of an action tag: its credentials argument (a session key, or
// "ticket:<ticket>,userid:<user id>", either may be written AUTH=<text> with the text in quotes)
// and its path argument (copied into path, size bytes), then the caller's credentials from the
// request as TagReadCredentials finds them, the log-on, and the path opened as the session's
// current object. 0, or: 1010 for missing or refused credentials (with report, the credential
// reader's own code), the log-on's code, 1002 when the path cannot be stored, 1081 when the path
// is refused, the open's code.
ZPErr TagActionLogonOpen(CICHTTP& session, const TemplateRecord& record, int32_t* cursor, char* path, size_t size,
                         bool report);

// The localised reason of a core-server code (text code - 1000 of resource list 100).
void TagLogonReason(CICHTTP& session, int32_t code, char* out, size_t size);

// LOGON and LOGOFF as the dispatch calls them.
const char* RunLogonTag(CICHTTP& session, const TemplateRecord& record, int32_t* cursor);
const char* RunLogoffTag(CICHTTP& session, const TemplateRecord& record, int32_t* cursor);
