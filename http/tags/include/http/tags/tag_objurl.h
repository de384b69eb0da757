// Tags that link the page's object and its containers: OBJURL and OBJURL-UP (the URL of the
// object, of its container or of an ancestor; the number of levels; one level's name), OBJPATH
// (the trail of the containers along the page's path) and MGPURL (a link for the desktop client).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "http/template/compiled_template.h"

class CICHTTP;
struct MLItem;

// OBJURL (up false) and OBJURL-UP (up true); item is the current item (HEX appends its id
// element), null when there is none.
const char* RunObjURLTag(CICHTTP& session, const TemplateRecord& record, int32_t* cursor, bool up, const MLItem* item);
// OBJPATH: the trail (NAMES, EXTPATH), one element of it (a number) or its length (COUNT).
const char* RunObjPathTag(CICHTTP& session, const TemplateRecord& record, int32_t* cursor);
// MGPURL: the desktop client's link to the core server (never with a password; a login ticket
// only in trusted templates); empty while the core server's name is not known.
const char* RunMGPURLTag(CICHTTP& session, const TemplateRecord& record, int32_t* cursor, uint8_t trusted);

// The names OBJPATH found for the segments of a page's path, kept for the request that found them
// (a trail asks for the same names once for each of its elements).
struct TagTrailNames {
    int64_t request = -1;  // the request's start
    std::string path;
    std::vector<int8_t> state;  // per segment: 0 not looked up, 1 named by its object, -1 by nothing
    std::vector<std::string> names;
};
TagTrailNames& TagTrailNameCache(CICHTTP& session);
