// The property writer of PROPFIND: one DAV:response element for one item, in the mode the
// request's body asks for (the names of the properties, all of them, or the ones it names), from
// the item's listing data, the user's profile, the site's WebDAV features and the dead properties
// clients stored on the item (field 8088, plain or gzip-compressed XML).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "zp/zp_mem.h"

class CICHTTP;
class DAVXMLDocument;
struct MLItem;

// The seven DAV privileges of a core-server rights word.
struct DAVPrivileges {
    bool read = false, readACL = false, write = false, writeACL = false, bind = false, unbind = false,
         readFreeBusy = false;
};
DAVPrivileges DecodeDAVPrivileges(uint32_t rights, uint16_t objectType);
// The privilege elements of a rights word appended to out ("all" first when all seven hold,
// "unlock" last when asked); the number of characters appended. read-free-busy is in the CalDAV
// namespace: prefix c when the features declare it, else its own default namespace.
size_t WritePrivilegeSet(uint32_t rights, uint16_t objectType, bool unlock, uint32_t features, std::string* out);
// The logged-in user's name from the profile: first name, initials as "X.", last name.
std::string GetUserFullName(CICHTTP& session);

// The request's body as a document of the XML layer (made on first use from the body the first
// step parsed; its namespace map 1 holds the namespaces the multistatus declares). Null when the
// request has no DAV state.
DAVXMLDocument* DAVRequestDocument(CICHTTP& session);

// What became of an item's dead properties.
enum class DAVDeadProperties { kNone, kRead, kUnreadable, kTooLarge };
// The item's dead-property document (field 8088): plain XML text, or gzip data inflated up to
// bound bytes (a larger document is reported, never cut).
DAVDeadProperties ReadDeadProperties(CICHTTP* session, const MLItem* item, size_t bound,
                                     std::unique_ptr<DAVXMLDocument>* document);

// Text made safe for an XML answer: invalid UTF-8 sequences become U+FFFD, characters XML does
// not allow are left out, and &, < and > are escaped.
std::string DAVSafeXMLText(const std::string& bytes);

// Appends the item's response element to out. href: the item's href (null: the request path, for
// the target); target: the item is the request's target. 0; 1007 when the request body's shape is
// not one the writer answers (the item is left out); 1002 when memory fails.
int32_t WriteDAVProperties(CICHTTP& session, std::string* out, const MLItem* item, const char* href, bool target);

// Sends a handle's bytes with SndData, in pieces of 32768 bytes (yielding after each) when it is
// larger; 0, or the first failure of the send. An empty handle sends nothing.
int32_t SendHandleChunked(CICHTTP& session, ZPHandle handle);
// The same for bytes in memory.
int32_t SendBytesChunked(CICHTTP& session, const char* bytes, uint64_t size);

class DAVXMLElement;
// Registers the namespaces of a request's prop children in namespace map 1 (those the multistatus
// does not declare already) and appends a declaration for each new one; false when memory fails.
bool DAVDeclarePropNamespaces(CICHTTP& session, DAVXMLElement* prop, std::string* out);
// The content type of an XML answer: the request's own setting, else "text/xml" for a request
// body of a text type and "application/xml" otherwise (the default answer character set becomes
// UTF-8).
std::string DAVAnswerType(CICHTTP& session);

