// A propertyupdate over an item's dead properties: applied to the stored document in document
// order, the result packed for the item's field, and the multistatus of the outcomes. Nothing
// here talks to the core server; the PROPPATCH step does.
#include "http/dav/dav_propertyupdate.h"

#include <libxml/tree.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <vector>

#include "http/dav/dav_gzip.h"
#include "http/dav/dav_properties.h"
#include "http/dav/dav_request_xml.h"
#include "http/dav/dav_store.h"
#include "http/dav/dav_xml.h"
#include "http/http_wire.h"

const char kDAVNewDeadProperties[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?><a:prop xmlns:a=\"DAV:\"></a:prop>";

namespace {

// The mark of a property whose change goes into the stored document (beside its status).
constexpr int32_t kChangeStored = 0x10000;
constexpr int32_t kStatusMask = 0xFFFF;
constexpr int32_t kYieldSteps = 1000;
constexpr size_t kPlainUpTo = 255;
constexpr const char kXMLNamespace[] = "http://www.w3.org/XML/1998/namespace";

// Every thousandth step gives the connection's other tasks a turn.
struct Steps {
    CICHTTP* session;
    int32_t count = 0;
    int32_t Next() {
        if (!session || ++count % kYieldSteps) return 0;
        return DAVSessionStore().WaitInput(*session, 0);
    }
};

// A "DAV:" set or remove (its name in any case); false for any other element.
bool Operation(DAVXMLElement* e, bool* set) {
    if (e->NodeType() != XML_ELEMENT_NODE || strcmp(e->NamespaceURI(), kDAVNamespace) != 0) return false;
    *set = strcasecmp(e->Name(), "set") == 0;
    return *set || strcasecmp(e->Name(), "remove") == 0;
}

// The "DAV:" prop an operation must begin with; null when it does not.
DAVXMLElement* PropOf(DAVXMLElement* operation) {
    DAVXMLElement* first = operation->FirstChildElement();
    return first && first->Is("prop", kDAVNamespace) ? first : nullptr;
}

bool IsProtected(const char* name, const char* uri, bool set) {
    if (strcmp(uri, kDAVNamespace) == 0) return strcasecmp(name, "getcontentlanguage") != 0;
    return set && strcmp(uri, kCalDAVNamespace) == 0 && strcasecmp(name, "calendar-timezone") == 0;
}

// A stored copy keeps the language its property had in the request, also when an ancestor (the
// prop, the set, the propertyupdate) declared it.
void KeepLanguage(DAVXMLElement* property, xmlNodePtr copy) {
    if (!copy || xmlHasNsProp(copy, BAD_CAST "lang", XML_XML_NAMESPACE)) return;
    const char* lang = property->Lang();
    if (*lang) xmlNodeSetLang(copy, BAD_CAST lang);
}

// The stored properties by namespace and name, each list in the document's order (the first is
// the one a set replaces and a remove takes): built once, so an update of thousands of
// properties does not search the document for each.
class StoredProperties {
  public:
    StoredProperties(DAVXMLDocument* document, DAVXMLElement* root) : fDocument(document), fRoot(root) {
        for (xmlNodePtr n = root->Node()->children; n; n = n->next)
            if (n->type == XML_ELEMENT_NODE) fByName[Key(n)].push_back(n);
    }
    // The stored one replaced by (or else joined by) a copy of property; 0 or the copy's error.
    int32_t Set(DAVXMLElement* property, xmlNodePtr* copy) {
        Remove(property);
        int32_t r = property->CopyInto(fDocument, fRoot->Node(), copy);
        if (r == kDAVOK) fByName[Key(*copy)].push_back(*copy);
        return r;
    }
    // True when there was one to take away.
    bool Remove(DAVXMLElement* property) {
        auto it = fByName.find(Key(property->Node()));
        if (it == fByName.end() || it->second.empty()) return false;
        fDocument->RemoveNode(it->second.front());
        it->second.pop_front();
        return true;
    }

  private:
    static std::string Key(const xmlNode* n) {
        const char* uri = n->ns && n->ns->href && n->ns->href[0] ? reinterpret_cast<const char*>(n->ns->href) : "";
        return std::string(uri) + '\n' + reinterpret_cast<const char*>(n->name);
    }
    DAVXMLDocument* fDocument;
    DAVXMLElement* fRoot;
    std::unordered_map<std::string, std::deque<xmlNodePtr>> fByName;
};

// Visits the property elements of every operation in order: f(property, set) answers 0 to go on.
// 1007 for a child of update that is no set or remove, or an operation without its prop.
template <typename F>
int32_t EachProperty(DAVXMLElement* update, F f) {
    for (DAVXMLElement* op = update->FirstChild(); op; op = update->NextChild()) {
        if (op->NodeType() != XML_ELEMENT_NODE) continue;
        bool set = false;
        if (!Operation(op, &set)) return kDAVMissing;
        DAVXMLElement* prop = PropOf(op);
        if (!prop) return kDAVMissing;
        for (DAVXMLElement* p = prop->FirstChild(); p; p = prop->NextChild()) {
            if (p->NodeType() != XML_ELEMENT_NODE) continue;
            if (int32_t r = f(p, set)) return r;
        }
    }
    return kDAVOK;
}

}  // namespace

size_t DAVDeadPropertiesBound() { return std::min(kDAVInflateBound, kDAVMaxXMLBytes); }

DAVPropPatchOutcome DAVApplyPropertyUpdate(DAVXMLElement* update, DAVXMLDocument* stored, CICHTTP* session) {
    DAVPropPatchOutcome o;
    DAVXMLElement* root = stored ? stored->Root() : nullptr;
    if (!update || !root) {
        o.error = kDAVMissing;
        return o;
    }
    Steps steps{session};
    StoredProperties properties(stored, root);
    int32_t count = 0;
    o.error = EachProperty(update, [&](DAVXMLElement* p, bool set) -> int32_t {
        count++;
        if (int32_t r = steps.Next()) return r;
        const char* name = p->Name();
        const char* uri = p->NamespaceURI();
        // A name that kept a prefix nothing bound is no name of a namespace.
        if (strchr(name, ':')) return kDAVMissing;
        if (IsProtected(name, uri, set)) {
            p->SetMark(403, true);
            o.failed = true;
            return 0;
        }
        int32_t change = 0;
        if (!o.failed && set) {
            xmlNodePtr copy = nullptr;
            if (int32_t r = properties.Set(p, &copy)) return r;
            KeepLanguage(p, copy);
            change = kChangeStored;
        } else if (!o.failed && properties.Remove(p)) {
            change = kChangeStored;
        }
        p->SetMark(200 | change, false);
        return 0;
    });
    // An update names at least one property to set or remove.
    if (!o.error && !count) o.error = kDAVMissing;
    return o;
}

int32_t DAVMarkSetProperties(DAVXMLElement* update, int32_t status) {
    if (!update) return kDAVMissing;
    return EachProperty(update, [status](DAVXMLElement* p, bool set) {
        if (set) p->SetMark(status, false);
        return 0;
    });
}

void DAVMarkStoreFailed(DAVXMLElement* update) {
    if (!update) return;
    EachProperty(update, [](DAVXMLElement* p, bool) {
        int32_t mark = p->GetMark(nullptr);
        if (mark) p->SetMark((mark & kChangeStored) ? 500 : 424, false);
        return 0;
    });
}

bool DAVPackDeadProperties(const std::string& text, std::string* packed, uint16_t* kind) {
    packed->clear();
    if (text.size() > DAVDeadPropertiesBound()) return false;
    *kind = 0;
    if (text.size() > kPlainUpTo) {
        std::vector<char> buffer(text.size() + text.size() / 1000 + 64);
        size_t size = buffer.size();
        if (GzipCompressBuffer(text.data(), text.size(), buffer.data(), &size) && size < text.size()) {
            packed->assign(buffer.data(), size);
            *kind = 122;
            return true;
        }
    }
    *packed = text;
    return true;
}

int32_t DAVPropPatchMultistatus(DAVXMLDocument* request, DAVXMLElement* update, const std::string& href,
                                bool failed, std::string* out, CICHTTP* session) {
    if (!request || !update) return kDAVMissing;
    struct Listed {
        std::string tag;  // the element written for the property
        int32_t status;
        bool protectedFlag;
    };
    std::vector<std::vector<Listed>> groups;  // one list for each prop element
    *out = "<?xml version=\"1.0\" encoding=\"utf-8\"?><a:multistatus xmlns:a=\"DAV:\"";
    request->DeleteNamespaceMap(0);
    Steps steps{session};
    DAVXMLElement* lastProp = nullptr;
    int32_t r = EachProperty(update, [&](DAVXMLElement* p, bool) -> int32_t {
        bool flag = false;
        p->GetMark(&flag);
        const int32_t status = p->GetMark(nullptr) & kStatusMask;
        if (!status) return 0;
        if (int32_t e = steps.Next()) return e;
        // Each prop element is answered apart, as the client grouped its properties.
        DAVXMLElement* prop = request->Wrap(p->Node()->parent);
        if (prop != lastProp || groups.empty()) groups.emplace_back();
        lastProp = prop;
        const char* uri = p->NamespaceURI();
        std::string tag;
        if (!*uri) {
            tag = std::string("<") + p->Name() + " xmlns=\"\"/>";
        } else if (strcmp(uri, kDAVNamespace) == 0) {
            tag = std::string("<a:") + p->Name() + "/>";
        } else if (strcmp(uri, kXMLNamespace) == 0) {
            // The namespace of xml:lang is bound to its prefix by XML itself and never declared.
            tag = std::string("<xml:") + p->Name() + "/>";
        } else {
            char prefix[16];
            bool added = false;
            if (request->RegisterNamespace(uri, prefix, sizeof prefix, &added, 0)) return kDAVNoMemory;
            if (added) *out += std::string(" xmlns:") + prefix + "=\"" + DAVEscapeXML(uri, true) + "\"";
            tag = std::string("<") + prefix + ":" + p->Name() + "/>";
        }
        groups.back().push_back({std::move(tag), status, flag});
        return 0;
    });
    if (r) return r;
    *out += "><a:response><a:href>" + DAVSafeXMLText(href) + "</a:href>";
    // Within a prop element, the properties of one status in one propstat, in the order of the
    // first of each status.
    for (const std::vector<Listed>& g : groups) {
        std::vector<bool> written(g.size(), false);
        for (size_t i = 0; i < g.size(); i++) {
            if (written[i]) continue;
            const int32_t status = g[i].status;
            const bool flag = g[i].protectedFlag;
            *out += "<a:propstat><a:prop>";
            for (size_t j = i; j < g.size(); j++) {
                if (written[j] || g[j].status != status || g[j].protectedFlag != flag) continue;
                if ((r = steps.Next())) return r;
                *out += g[j].tag;
                written[j] = true;
            }
            const int32_t shown = status == 200 && failed ? 424 : status;
            *out += "</a:prop><a:status>HTTP/1.1 " + std::to_string(shown) + " " + HTTPStatusText(shown) +
                    "</a:status>";
            if (flag) *out += "<a:error><a:cannot-modify-protected-property/></a:error>";
            *out += "</a:propstat>";
        }
    }
    *out += "</a:response></a:multistatus>";
    return kDAVOK;
}
