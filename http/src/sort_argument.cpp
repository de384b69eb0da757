// Sort texts of the list-view URL arguments: a sort column and a group column, or the list's own
// order, and whether the order is kept for this listing or stored with the view.
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "http/http_session.h"

bool CICHTTP::DecodeSortArgument(const char* name, const char* value, int32_t* sort, int32_t* group,
                                 uint16_t* sortFlags) {
    if (!sort || !group || !sortFlags) return false;
    *sortFlags = 0;
    if (value) {
        struct Own {
            const char* text;
            uint16_t flag;
        };
        static constexpr Own kOwn[] = {{"0", HTTPPaneState::kSortNone},          {"0_0", HTTPPaneState::kSortNone},
                                       {"-0", HTTPPaneState::kSortOwnDescending}, {"-0_0", HTTPPaneState::kSortOwnDescending},
                                       {"+0", HTTPPaneState::kSortOwnAscending},  {"+0_0", HTTPPaneState::kSortOwnAscending},
                                       {"^0", HTTPPaneState::kSortOwnAscending},  {"^0_0", HTTPPaneState::kSortOwnAscending}};
        bool own = false;
        for (const Own& o : kOwn)
            if (strcmp(value, o.text) == 0) {
                *sortFlags = o.flag;
                own = true;
            }
        if (own) {
            *sort = *group = 0;
        } else {
            char* rest = nullptr;
            const long first = strtol(value, &rest, 10);
            const bool hasFirst = rest != value;
            long second = 0;
            if (hasFirst && *rest == '_') second = strtol(rest + 1, nullptr, 10);
            auto clamp = [](long v) { return int32_t(v < -2147483647L ? -2147483647L : v > 2147483647L ? 2147483647L : v); };
            *sort = hasFirst ? clamp(first) : 0;
            *group = hasFirst ? clamp(second) : 0;
        }
    }
    const bool commit = name && strcasecmp(name, "Commit") == 0 && isUserLogin && !siteReadOnly;
    *sortFlags |= commit ? HTTPPaneState::kSortCommit : HTTPPaneState::kSortHere;
    return true;
}
