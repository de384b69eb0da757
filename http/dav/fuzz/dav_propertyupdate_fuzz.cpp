// Arbitrary propertyupdate bodies over arbitrary stored dead-property documents through the
// PROPPATCH merge. The first byte chooses how the outcome is stored (kept, refused for its size,
// refused by the core server) and whether the stored document is given gzip-compressed; the rest
// is the body, a NUL, and the stored document (none, or one that does not read: the new document).
// What is checked, for a body the first step takes (namespace-well-formed, a propertyupdate):
// the multistatus is namespace-well-formed XML listing every property of the update once; a
// document that is stored reads back as the property writer reads it, each of its properties
// written back by the element writer well-formed.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "data/ml_item.h"
#include "http/dav/dav_gzip.h"
#include "http/dav/dav_properties.h"
#include "http/dav/dav_propertyupdate.h"
#include "http/dav/dav_xml.h"
#include "zp/zp_mem.h"

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

// The number of prop children of the multistatus; -1 when it is not namespace-well-formed XML.
int32_t ListedProperties(const std::string& xml) {
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (!ctxt) return -2;
    xmlDocPtr doc = xmlCtxtReadMemory(ctxt, xml.data(), int(xml.size()), nullptr, nullptr,
                                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    const bool ns = ctxt->nsWellFormed;
    xmlFreeParserCtxt(ctxt);
    if (!doc || !ns) {
        if (doc) xmlFreeDoc(doc);
        return -1;
    }
    int32_t n = 0;
    xmlNodePtr root = xmlDocGetRootElement(doc);
    for (xmlNodePtr r = root->children; r; r = r->next)
        for (xmlNodePtr ps = r->children; ps; ps = ps->next)
            for (xmlNodePtr p = ps->children; p; p = p->next)
                if (p->name && strcmp(reinterpret_cast<const char*>(p->name), "prop") == 0)
                    for (xmlNodePtr q = p->children; q; q = q->next) n += q->type == XML_ELEMENT_NODE;
    xmlFreeDoc(doc);
    return n;
}

bool WellFormed(const std::string& xml) {
    xmlDocPtr doc = xmlReadMemory(xml.data(), int(xml.size()), nullptr, nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc) xmlFreeDoc(doc);
    return doc != nullptr;
}

// The properties an update names (every element child of a set's or remove's prop).
int32_t Named(DAVXMLElement* update) {
    int32_t n = 0;
    for (xmlNodePtr op = update->Node()->children; op; op = op->next)
        for (xmlNodePtr prop = op->type == XML_ELEMENT_NODE ? op->children : nullptr; prop; prop = prop->next)
            if (prop->type == XML_ELEMENT_NODE) {
                for (xmlNodePtr p = prop->children; p; p = p->next) n += p->type == XML_ELEMENT_NODE;
                break;  // the first element child is the prop
            }
    return n;
}

std::string Dump(DAVXMLDocument& d) {
    std::string text;
    if (ZPHandle h = d.DumpToHandle()) {
        text.assign(static_cast<const char*>(ZPLockHandle(h)), size_t(ZPGetHandleSize64(h)));
        ZPUnlockHandle(h);
        ZPDisposeHandle(h);
    }
    return text;
}

// The stored form read back through an item, as PROPFIND reads it; each property written back.
void ReadBack(const std::string& packed, uint16_t kind) {
    MLItem item;
    MLItem::SetFieldData(&item, 8088, kind, packed.data(), packed.size());
    std::unique_ptr<DAVXMLDocument> back;
    Check(ReadDeadProperties(nullptr, &item, kDAVInflateBound, &back) == DAVDeadProperties::kRead);
    DAVXMLElement* root = back->Root();
    for (DAVXMLElement* p = root->FirstChild(); p; p = root->NextChild()) {
        if (p->NodeType() != XML_ELEMENT_NODE) continue;
        size_t n = 0;
        std::string written = p->Write(nullptr, &n, true);
        if (n) Check(WellFormed("<r xmlns:a=\"DAV:\">" + written + "</r>"));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 200000) return 0;
    const uint8_t flags = data[0];
    std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const size_t nul = rest.find('\0');
    const std::string body = rest.substr(0, nul);
    std::string storedText = nul == std::string::npos ? std::string() : rest.substr(nul + 1);

    DAVXMLDocument request(nullptr, body.data(), body.size());
    DAVXMLElement* update = request.FindElement("propertyupdate", kDAVNamespace);
    if (!update) return 0;
    const bool taken = request.CheckNamespaceDecls();

    // The stored document as an item's field holds it (the new one when it does not read).
    std::unique_ptr<DAVXMLDocument> stored;
    if (!storedText.empty()) {
        MLItem item;
        std::string field = storedText;
        uint16_t kind = 0;
        if (flags & 0x04) {
            std::string packed(storedText.size() + storedText.size() / 1000 + 64, '\0');
            size_t n = packed.size();
            if (GzipCompressBuffer(storedText.data(), storedText.size(), packed.data(), &n)) {
                field.assign(packed.data(), n);
                kind = 122;
            }
        }
        MLItem::SetFieldData(&item, 8088, kind, field.data(), field.size());
        ReadDeadProperties(nullptr, &item, kDAVInflateBound, &stored);
    }
    if (!stored) stored.reset(new DAVXMLDocument(nullptr, kDAVNewDeadProperties, strlen(kDAVNewDeadProperties)));
    Check(stored->Root() != nullptr);

    DAVPropPatchOutcome o = DAVApplyPropertyUpdate(update, stored.get(), nullptr);
    if (o.error) return 0;
    bool failed = o.failed;
    if (!failed) {
        switch (flags & 0x03) {
            case 1:
                Check(DAVMarkSetProperties(update, 507) == 0);
                failed = true;
                break;
            case 2: DAVMarkStoreFailed(update); break;
            default: {
                std::string packed;
                uint16_t kind = 0;
                const std::string text = Dump(*stored);
                if (DAVPackDeadProperties(text, &packed, &kind)) ReadBack(packed, kind);
                break;
            }
        }
    }
    std::string answer;
    Check(DAVPropPatchMultistatus(&request, update, "/Login/DAV/a&b <c>.txt", failed, &answer, nullptr) == 0);
    if (taken) Check(ListedProperties(answer) == Named(update));
    return 0;
}
