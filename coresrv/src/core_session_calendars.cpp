// Calendars and address books as calendar and contact clients read them: what a session may open
// of another user's calendar through a link.
#include <strings.h>

#include <string>

#include "coresrv/core_session.h"
#include "core_session_internal.h"

bool CoreSession::MayOpenLinked(int64_t source) {
    const std::string owner = fStore->DesktopOwner(source);
    if (owner.empty() || strcasecmp(owner.c_str(), fUser.c_str()) == 0) return true;
    for (const auto& [name, rights] : fStore->Rights(source))
        if (rights != 0 && (strcasecmp(name.c_str(), fUser.c_str()) == 0 || strcasecmp(name.c_str(), "All Users") == 0))
            return true;
    return false;
}
