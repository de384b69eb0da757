// What an include saves of the session's request state and gives back, and the steps of an
// include that its two files share.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>

#include "http/http_session.h"
#include "http/list_counts.h"
#include "http/list_view.h"
#include "http/url_parser.h"

struct HTTPObjCacheItem;

// The request state of the including document, for the time the included one is produced.
struct SendSSIState {
    std::string requestPath, fullURL;
    std::unique_ptr<CURLParser> parser;
    std::unique_ptr<CURLArgList> args;
    uint8_t serverPath[sizeof CICHTTP::serverPath] = {};
    HTTPRequestSettings settings;
    int32_t userLogin = 0, peek = 0, curOp = 0;
    int16_t openObjID = -1;
    HTTPObjCacheItem* pageItem = nullptr;
    // The included URL's query came from the including request.
    bool inherited = false;
    // The included document as the cache knows it: its unique id, date and the ids it includes.
    uint32_t includeUID = 0, includeDate = 0;
    std::vector<uint32_t> includeChildren;
    // List includes: the list and pane state, saved while the listing runs.
    HTTPListViewRecord view;
    HTTPListCounts counts;
    int32_t paneSort[3] = {0, 0, 0}, savedRow[2] = {-1, -1}, showsDeleted = 0;
};

// A message of an include reported to the page (ReportSSIError with code).
void SSIIncludeReport(CICHTTP& session, int32_t code, const char* format, ...) __attribute__((format(printf, 3, 4)));

// The opened object (a folder, a user list or a subscriber list) listed in place with the
// site's list templates: 0, or the failure; a listing inside a listing is refused (reported, 0).
ZPErr SSIIncludeListing(CICHTTP& session, SendSSIState& state, uint8_t runFlags);
