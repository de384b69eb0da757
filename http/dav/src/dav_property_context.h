// The property writer's view of one item, shared by the writer's modes and the property values.
#pragma once

#include <cstdint>
#include <string>

class CICHTTP;
class DAVXMLDocument;
struct MLItem;

struct DAVPropertyContext {
    CICHTTP& session;
    const MLItem* item;
    bool target = false;     // the request's target itself
    bool container = false;
    uint32_t features = 0;   // the site's WebDAV features
    uint32_t zone = 0;       // the user's time zone (dates are stored in it)
    DAVXMLDocument* dead = nullptr;  // the item's dead properties (null: none)
    std::string href;                // the item's href in the answer
};

// A "DAV:" property by name, written into out; false when it is not answered for this item (it
// goes on to the dead properties and, failing them, to the not-found list).
bool WriteDAVCoreProperty(DAVPropertyContext& c, const char* name, std::string* out);

// Values that the three modes share.
std::string DAVContentType(const MLItem* item, bool named);
std::string DAVCreationDate(const DAVPropertyContext& c);
std::string DAVLastModified(const DAVPropertyContext& c);
std::string DAVDisplayName(DAVPropertyContext& c, bool named);
std::string DAVResourceType(const DAVPropertyContext& c);
// The content length of a non-container; false when it has none.
bool DAVContentLength(const DAVPropertyContext& c, uint64_t* length);
// The dead "DAV:" getcontentlanguage text; false when none is stored.
bool DAVContentLanguage(const DAVPropertyContext& c, std::string* text);

extern const char kDAVSupportedLock[];
