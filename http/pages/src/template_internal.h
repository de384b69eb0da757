// What the template loader's files share inside the room.
#pragma once

#include <cstdint>
#include <string>

#include "http/pages/template_loading.h"

namespace templates {

// The task number a session fills and locks cache items with.
uint64_t TaskOf(const CICHTTP& session);

// Whether the session may log in publicly to read a template the cache does not hold: the pages
// of a session without a login (the login form) may; the error pages may not (they are shown
// from the cache or over the login the request has).
enum class Login { kMay, kCacheOnly };

// One load as HTTPLoadTemplate makes it, with the login rule.
LoadedTemplate* Load(CICHTTP& session, const char* name, const TagTableEntry* ownTable, bool allow95, ZPErr* status,
                     Login login);

// One try of HTTPDoLoadTemplate with the login rule; folderUID names the folder the key lies in
// (0: not known), which a placeholder of the key carries, so that a change of the folder (an
// entry made) flushes it.
LoadedTemplate* DoLoad(CICHTTP& session, char* key, const char* baseName, const TagTableEntry* ownTable, ZPErr* status,
                       Login login, uint32_t folderUID);

// The folder check with the login rule; *folderUID (may be null) the folder's unique id.
ZPErr CheckFolder(CICHTTP& session, char* key, size_t* length, const char* folder, Login login, uint32_t* folderUID);

// A core-server login for the loads of a session that has none: the public login, held while it
// lives (logged out again at its end) when the rule allows one.
class CoreAccess {
  public:
    CoreAccess(CICHTTP& session, Login login) : fSession(session), fLogin(login) {}
    ~CoreAccess();
    CoreAccess(const CoreAccess&) = delete;
    CoreAccess& operator=(const CoreAccess&) = delete;
    // 0 when the session can ask the core server now.
    ZPErr Ready();

  private:
    CICHTTP& fSession;
    Login fLogin;
    bool fOwn = false;
};

// The content type of a template name's extension when the "MIME Types" list has none for it:
// XML for action templates, and the usual text types; empty for any other.
std::string BuiltInTemplateType(const char* name);

}  // namespace templates
