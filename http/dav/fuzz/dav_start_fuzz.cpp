// Arbitrary WebDAV requests to the methods' first steps over a scripted core server. The first
// three bytes choose the method, the session (logged in, read-only site, WebDAV features, the
// trailing-slash redirect) and what the core server answers to an open (the result, the kind of
// object); the rest is the request path, header lines up to an empty line, and the body.
// What is checked: every start either answers (a status line, the request ended, no object left
// open) or leaves the method's object open for its handler at step 3 or 4, and the handler's
// first event then answers and lets the object go (a PROPFIND streaming its members ends with
// the end of the listing); the XML answers given here are well-formed;
// the body's parser keeps its lookups and namespace check inside the tree.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "data/ml_item.h"
#include "http/dav/dav_request_xml.h"
#include "http/dav/dav_start.h"
#include "http/http_session.h"
#include "zp/zp_mem.h"

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

// Every open answers as the input chose; what was opened and whether it is still open is kept.
class FuzzSession : public CICHTTP {
  public:
    ZPErr openResult = 0;
    uint16_t type = 0;
    uint8_t subtype = 0;
    int opens = 0;
    int16_t current = -1;
    MLItem item;

    ZPErr CoreOpenPath(const uint8_t* path) override {
        // The server path is a run of counted segments inside its buffer.
        size_t at = 0;
        while (at < sizeof serverPath && path[at]) at += path[at] + 2u;
        Check(at < sizeof serverPath + 1);
        opens++;
        if (openResult) return openResult;
        current = 9;
        item.ObjType = uint8_t(type);
        item.SubType = subtype;
        return 0;
    }
    ZPErr CoreCloseObject(int32_t) override {
        current = -1;
        return 0;
    }
    int16_t CoreCurrentObjID() override { return current; }
    uint16_t CoreObjectType() override { return current == -1 ? 0 : type; }
    MLItem* CoreObjectItem() override { return current == -1 ? nullptr : &item; }
    InetEvent CoreEvent() override {
        InetEvent e;
        e.code = kInetNoEvent;
        return e;
    }
};

const int32_t kOps[] = {opPut,  opDelete, opMove,    opOptions, opCopy, opMkcol,
                        opPropfind, opProppatch, opLock, opUnlock, opAcl, opReport};
const char* const kMethods[] = {"PUT",      "DELETE",    "MOVE", "OPTIONS", "COPY", "MKCOL",
                                "PROPFIND", "PROPPATCH", "LOCK", "UNLOCK",  "ACL",  "REPORT"};
const uint32_t kFeatures[] = {0, 0x01, 0x03, 0x0B, 0x30F, 0xFFFFFFFF, 0x08, 0x02};
const ZPErr kResults[] = {0, 0, 0, 0, 1030, 1081, 1005, 1015};
const struct {
    uint16_t type;
    uint8_t subtype;
} kKinds[] = {{2, 0}, {1, 21}, {2, 7}, {2, 10}, {17, 0}, {19, 28}, {3, 0}, {6, 0}};

bool WellFormed(const std::string& body) {
    xmlDocPtr doc = xmlReadMemory(body.data(), int(body.size()), nullptr, nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc) return false;
    xmlFreeDoc(doc);
    return true;
}

// The body of the last answer in out (after its head).
std::string LastBody(const std::string& out) {
    size_t head = out.rfind("HTTP/1.1 ");
    size_t at = out.find("\r\n\r\n", head);
    return at == std::string::npos ? std::string() : out.substr(at + 4);
}

void CheckParser(const uint8_t* data, size_t size) {
    DAVRequestXML x(data, size);
    xmlNodePtr root = x.RootElement();
    Check(x.HasDocument() == (root != nullptr));
    Check(x.HasDocument() == (x.Result() == DAVRequestXML::Outcome::kParsed));
    (void)x.CheckNamespaces();
    static const char* const kNames[] = {"propfind", "prop", "lockinfo", "acl", "propertyupdate", "sync-collection"};
    for (const char* name : kNames) {
        xmlNodePtr e = x.FindElement(name, "DAV:");
        if (e) {
            Check(e->doc == root->doc);
            Check(DAVElementIs(e, name, "DAV:"));
            xmlNodePtr c = DAVFirstChildElement(e);
            Check(!c || (c->parent == e && c->type == XML_ELEMENT_NODE));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const uint8_t m = data[0] % 12, flags = data[1], open = data[2];
    std::string rest(reinterpret_cast<const char*>(data + 3), size - 3);
    size_t split = rest.find("\n\n");
    std::string head = rest.substr(0, split);
    std::string body = split == std::string::npos ? std::string() : rest.substr(split + 2);
    if (!body.empty()) CheckParser(reinterpret_cast<const uint8_t*>(body.data()), body.size());

    FuzzSession s;
    auto* mem = new CHTTPMemStream("");
    mem->Hold(true);
    s.stream.reset(mem);
    s.requestBusy = 1;
    s.keepAlive = 1;
    s.serverVersion = 257;
    s.clientVersion = 257;
    s.openResult = kResults[open & 7];
    s.type = kKinds[(open >> 3) & 7].type;
    s.subtype = kKinds[(open >> 3) & 7].subtype;
    if (flags & 1) {
        s.isUserLogin = 1;
        snprintf(s.userID, sizeof s.userID, "demo");
    }
    s.siteReadOnly = (flags >> 1) & 1;
    s.settings.enableWebDAVFeatures = kFeatures[(flags >> 2) & 7];
    s.settings.noTrailingSlashRedirect = (flags >> 5) & 1;
    snprintf(s.methodName, sizeof s.methodName, "%s", kMethods[m]);

    // The first line is the path, the others headers.
    size_t eol = head.find('\n');
    std::string path = head.substr(0, eol);
    if (path.size() > CICHTTP::kLineMax) path.resize(CICHTTP::kLineMax);
    if (path.find('\0') != std::string::npos) return 0;
    snprintf(s.curHTTPPath, sizeof s.curHTTPPath, "%s", path.empty() ? "/" : path.c_str());
    s.pURLParser = std::make_unique<CURLParser>();
    if (s.pURLParser->IURLParser(s.curHTTPPath) < 0) return 0;
    const char* normal = s.pURLParser->Range(0, 999);
    snprintf(s.curHTTPPath, sizeof s.curHTTPPath, "%s", normal && *normal ? normal : "/");
    s.reqHeaders.Set("host", "demo.example");
    snprintf(s.requestHost, sizeof s.requestHost, "demo.example");
    while (eol != std::string::npos) {
        size_t next = head.find('\n', eol + 1);
        std::string line = head.substr(eol + 1, next == std::string::npos ? std::string::npos : next - eol - 1);
        eol = next;
        size_t colon = line.find(':');
        if (colon == std::string::npos || line.find('\0') != std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value[0] == ' ') value.erase(0, 1);
        s.reqHeaders.Set(line.substr(0, colon).c_str(), value.c_str());
    }
    if (!body.empty()) {
        s.hPostData = ZPNewHandle64(body.size());
        if (!s.hPostData) return 0;
        memcpy(ZPLockHandle(s.hPostData), body.data(), body.size());
        ZPUnlockHandle(s.hPostData);
        s.bodyReceived = 1;
    }
    s.curOp = kOps[m];
    s.RunFirstStep();

    // A PROPFIND of a collection at depth 1 has sent its head and streams the members: one member
    // and the end of the listing close it.
    if (s.curOp == opPropfind && s.curStep == 4) {
        Check(s.current != -1);
        MLItem member = s.item;
        s.DispatchEvent(12, 0, &member);
        s.curStep = 6;
        s.DispatchEvent(12, 0, nullptr);
        Check(s.curOp == opDone);
    }
    const std::string& out = mem->Output();
    if (!out.empty()) {
        // Answered here: a whole answer, the request ended, nothing left open.
        Check(out.compare(0, 9, "HTTP/1.1 ") == 0);
        Check(s.curOp == opDone);
        Check(s.current == -1);
        int status = atoi(out.c_str() + 9);
        if (status == 207 || (status == 403 && out.find("propfind-finite-depth") != std::string::npos)) {
            std::string xml = LastBody(out);
            // A chunked answer's body is framed; only the fixed-length ones are read whole.
            if (out.find("\r\nContent-Length: ") != std::string::npos) Check(WellFormed(xml));
        }
        return 0;
    }
    // Started: the object is open for the handler at its step.
    Check(s.opens == 1 && s.current != -1);
    Check(s.curStep == 3 || s.curStep == 4);
    Check(s.curOp == kOps[m] || (kOps[m] == opPut && (s.curOp == opPutCalendar || s.curOp == opPutContact)));
    s.DispatchEvent(12, 0, &s.item);
    Check(mem->Output().compare(0, 9, "HTTP/1.1 ") == 0);
    Check(s.curOp == opDone);
    Check(s.current == -1);
    return 0;
}
