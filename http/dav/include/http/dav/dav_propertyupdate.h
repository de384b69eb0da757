// PROPPATCH's work on an item's dead properties, apart from the core server: the request's
// propertyupdate applied in document order to the stored document, the form the result is stored
// in, and the multistatus that tells each property's outcome. Every property element of the
// request keeps its outcome as its mark (a status, and the flag of a protected property).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class CICHTTP;
class DAVXMLDocument;
class DAVXMLElement;

// The document of an item that has no dead properties yet.
extern const char kDAVNewDeadProperties[];

// The largest dead-property text stored: one that the property writer can read back whole (it
// inflates up to kDAVInflateBound and parses up to kDAVMaxXMLBytes).
size_t DAVDeadPropertiesBound();

// What applying a propertyupdate came to.
struct DAVPropPatchOutcome {
    int32_t error = 0;    // 0, 1007 (a set or remove without its "DAV:" prop, another child), or
                          // the yield's error
    bool failed = false;  // a property was refused: nothing may be stored
};

// Applies update (the request's "DAV:" propertyupdate) to stored (the item's dead-property
// document). Each set and remove in order: a property of "DAV:" other than getcontentlanguage,
// and a set of the CalDAV calendar-timezone, is refused (403, protected); while none was, a set
// replaces the stored property of its name and namespace (or is appended) and a remove takes it
// away. Only the stored document's own properties are looked at, never an element inside a
// value. A set keeps the xml:lang in scope of its property. Properties after a refusal are
// marked 200 but not applied (the answer says 424). session: the connection that other tasks
// get a turn from every thousand steps (null: none).
DAVPropPatchOutcome DAVApplyPropertyUpdate(DAVXMLElement* update, DAVXMLDocument* stored, CICHTTP* session);

// The set properties marked status (507: no room to store them), every other one left as it is;
// 1007 for a malformed set (as the apply would have found first).
int32_t DAVMarkSetProperties(DAVXMLElement* update, int32_t status);
// After a failed store: 500 for every property whose change was to be stored, 424 for the ones
// that needed none (a property removed that was not there).
void DAVMarkStoreFailed(DAVXMLElement* update);

// The stored form of a dead-property text: itself up to 255 characters, else its gzip form when
// that is smaller, as field kind 0 (text) or 122 (bytes). False when the text passes
// DAVDeadPropertiesBound (nothing to store).
bool DAVPackDeadProperties(const std::string& text, std::string* packed, uint16_t* kind);

// The 207 body: one response (href as given, escaped here) listing every processed property of
// update with its status, grouped as they came, the protected-property error on refused ones; 200
// is written 424 when failed. The namespaces of the properties are declared on the multistatus
// (namespace map 0 of request). 0, or the yield's error.
int32_t DAVPropPatchMultistatus(DAVXMLDocument* request, DAVXMLElement* update, const std::string& href,
                                bool failed, std::string* out, CICHTTP* session);
