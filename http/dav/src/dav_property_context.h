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
    std::string href{};              // the item's href in the answer
    bool rejected = false;           // a contact that fails the query's filter: no response
};

// A "DAV:" property by name, written into out; false when it is not answered for this item (it
// goes on to the dead properties and, failing them, to the not-found list).
bool WriteDAVCoreProperty(DAVPropertyContext& c, const char* name, std::string* out);

// Values that the three modes share.
std::string DAVContentType(const MLItem* item, bool named);
// The same for a member of the open collection, which tells a calendar item or a contact whose row
// names no form.
std::string DAVItemContentType(DAVPropertyContext& c, bool named);
std::string DAVCreationDate(const DAVPropertyContext& c);
std::string DAVLastModified(const DAVPropertyContext& c);
std::string DAVDisplayName(DAVPropertyContext& c, bool named);
std::string DAVResourceType(const DAVPropertyContext& c);
// The content length of a non-container; false when it has none.
bool DAVContentLength(const DAVPropertyContext& c, uint64_t* length);
// The dead "DAV:" getcontentlanguage text; false when none is stored.
bool DAVContentLanguage(const DAVPropertyContext& c, std::string* text);

extern const char kDAVSupportedLock[];

class DAVXMLElement;
// The properties of the CalDAV and CardDAV namespaces and of the calendar-server extension: false
// when the name is not answered for this item. *status: a failure that ends the writer (the item's
// data could not be read or written).
bool WriteCalDAVProperty(DAVPropertyContext& c, DAVXMLElement* property, std::string* out, int32_t* status);
bool WriteCardDAVProperty(DAVPropertyContext& c, DAVXMLElement* property, std::string* out, int32_t* status);
bool WriteExtensionProperty(DAVPropertyContext& c, DAVXMLElement* property, std::string* out);
// An addressbook-query whose properties hold no address data: whether the contact passes the
// query's filter (its vCard written for the test); 0 or the failure.
int32_t DAVCardQueryTest(DAVPropertyContext& c, bool* passes);
