// Arbitrary PROPFIND bodies and stored dead-property documents through the XML layer and the
// property writer. The first byte chooses the WebDAV features, the item's kind, whether the stored
// document is kept gzip-compressed and whether the item is the target or a member; the rest is
// the body, a NUL, and the stored document.
// What is checked: the body's elements written back by the element writer are well-formed inside
// a response; PROPFIND at depth 0 answers a whole, well-formed multistatus (or a refusal) with
// nothing left open; at depth 1 a member with the stored document keeps the streamed multistatus
// well-formed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "data/ml_item.h"
#include "http/dav/dav_gzip.h"
#include "http/dav/dav_start.h"
#include "http/dav/dav_xml.h"
#include "http/http_methods.h"
#include "http/http_session.h"
#include "zp/zp_mem.h"

namespace {

// Traps instead of using assert, so a failed check still stops the run in a build with NDEBUG.
void Check(bool ok) {
    if (!ok) __builtin_trap();
}

// Serves one item in place of a real tree: whatever path is asked for, the same item opens.
// current is -1 while nothing is open, and the type and item getters answer 0 or null then, so a
// step that reads the item after closing it gets nothing.
class FuzzSession : public CICHTTP {
  public:
    uint16_t type = 0;
    uint8_t subtype = 0;
    int16_t current = -1;
    MLItem item;
    ZPErr CoreOpenPath(const uint8_t*) override {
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
    // The listing is a single row, a copy of the target itself, whatever the flag.
    int32_t CoreListRows(bool, std::vector<MLItem>* rows) override {
        rows->assign(1, item);
        return 0;
    }
    InetEvent CoreEvent() override {
        InetEvent e;
        e.code = kInetNoEvent;
        return e;
    }
};

// Without the recover option libxml2 returns no document for malformed input, so a non-null result
// is the whole test.
bool WellFormed(const std::string& xml) {
    xmlDocPtr doc = xmlReadMemory(xml.data(), int(xml.size()), nullptr, nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc) xmlFreeDoc(doc);
    return doc != nullptr;
}

std::string Body(const std::string& out) {
    size_t at = out.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : out.substr(at + 4);
}

// Joins the chunk data of a chunked body. For "5\r\nhello\r\n0\r\n\r\n" the size line ends at 1,
// five bytes are taken from 3, and the next size line is at 1 + 2 + 5 + 2 = 10, where the 0 ends
// the loop. A size that isn't hexadecimal also reads as 0 and ends it.
std::string Dechunk(const std::string& body) {
    std::string plain;
    size_t at = 0;
    while (at < body.size()) {
        size_t eol = body.find("\r\n", at);
        if (eol == std::string::npos) break;
        size_t n = strtoul(body.substr(at, eol - at).c_str(), nullptr, 16);
        if (n == 0) break;
        plain += body.substr(eol + 2, n);
        at = eol + 2 + n + 2;
    }
    return plain;
}

// Drops the record's first four bytes; a failed compression gives an empty string.
std::string Gzip(const std::string& text) {
    std::string record;
    return MakeCompressedRecord(text, &record) ? record.substr(4) : std::string();
}

const uint32_t kFeatures[] = {0x01, 0x03, 0x0F, 0x30F};
// Picked by bits 2 and 3 of the flags, as kFeatures is by bits 0 and 1. Flags 0x16 give features
// 0x0F, kind {2, 0} and, through bit 4, a compressed document.
const struct {
    uint16_t type;
    uint8_t subtype;
} kKinds[] = {{6, 0}, {2, 0}, {1, 21}, {2, 7}};

void RunPropfind(uint8_t flags, const std::string& body, const std::string& stored, bool depthOne) {
    auto* mem = new CHTTPMemStream("");
    mem->Hold(true);
    FuzzSession s;
    // The session takes over the stream; mem stays usable below because s lives until the function
    // returns.
    s.stream.reset(mem);
    s.requestBusy = 1;
    s.keepAlive = 1;
    s.serverVersion = s.clientVersion = 257;
    s.isUserLogin = 1;
    snprintf(s.userID, sizeof s.userID, "demo");
    snprintf(s.methodName, sizeof s.methodName, "PROPFIND");
    s.settings.enableWebDAVFeatures = kFeatures[flags & 3];
    s.type = kKinds[(flags >> 2) & 3].type;
    s.subtype = kKinds[(flags >> 2) & 3].subtype;
    const bool container = s.type != 6;
    snprintf(s.curHTTPPath, sizeof s.curHTTPPath, "%s", container ? "/Login/t/" : "/Login/t");
    s.pURLParser = std::make_unique<CURLParser>(s.curHTTPPath);
    s.reqHeaders.Set("host", "demo.example");
    s.reqHeaders.Set("depth", depthOne && container ? "1" : "0");
    snprintf(s.requestHost, sizeof s.requestHost, "demo.example");
    std::string kept = (flags & 0x10) ? Gzip(stored) : stored;
    // Names carry their length in byte 0 and have no terminator. The ampersand must be escaped on
    // output or the answer stops being XML.
    s.item.name[0] = 3;
    memcpy(s.item.name + 1, "a&b", 3);
    if (!depthOne && kept.size() <= MLItem::kMaxFieldValue)
        MLItem::SetFieldData(&s.item, 8088, (flags & 0x10) ? 122 : 0, kept.data(), kept.size());
    // A body of zero or one byte is run as a request without a body.
    if (body.size() > 1) {
        s.hPostData = ZPNewHandle64(body.size());
        if (!s.hPostData) return;
        memcpy(ZPLockHandle(s.hPostData), body.data(), body.size());
        ZPUnlockHandle(s.hPostData);
        s.bodyReceived = 1;
    }
    s.curOp = opPropfind;
    s.RunFirstStep();
    // A request left at step 4 is driven by hand: one member row, then a null row at step 6 to end
    // the listing.
    if (s.curOp == opPropfind && s.curStep == 4) {
        MLItem member;
        member.ObjType = 6;
        member.name[0] = 5;
        // Five bytes that need care in XML: three markup characters, and 0xFF, which no valid
        // UTF-8 text holds.
        memcpy(member.name + 1, "m<&>\xff", 5);
        if (kept.size() <= MLItem::kMaxFieldValue)
            MLItem::SetFieldData(&member, 8088, (flags & 0x10) ? 122 : 0, kept.data(), kept.size());
        s.DispatchEvent(12, 0, &member);
        s.curStep = 6;
        s.DispatchEvent(12, 0, nullptr);
    }
    Check(s.curOp == opDone);
    Check(s.current == -1);
    // Output has to be flushed before the stream is read.
    s.FlushOutput();
    const std::string& out = mem->Output();
    Check(out.compare(0, 9, "HTTP/1.1 ") == 0);
    // The status number starts after the nine characters of "HTTP/1.1 ". Anything but 207 counts
    // as a refusal and its body isn't examined.
    if (atoi(out.c_str() + 9) != 207) return;
    std::string xml = out.find("\r\nContent-Length: ") != std::string::npos ? Body(out) : Dechunk(Body(out));
    Check(WellFormed(xml));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Runs on the first input only, before any document or session exists.
    static bool once = [] {
        xmlInitParser();
        HTTPInstallDAVOperations();
        return true;
    }();
    (void)once;
    if (size < 1 || size > 64 * 1024) return 0;
    const uint8_t flags = data[0];
    std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    // Without a NUL the whole rest is the body and the stored document is empty.
    size_t nul = rest.find('\0');
    std::string body = rest.substr(0, nul);
    std::string stored = nul == std::string::npos ? std::string() : rest.substr(nul + 1);

    // The XML layer alone: every element of the body written back stays well-formed.
    DAVXMLDocument doc(nullptr, body.data(), body.size());
    if (DAVXMLElement* root = doc.Root()) {
        doc.CheckNamespaceDecls();
        int n = 0;
        // NextChild is asked of the root, which keeps the position of the walk; 64 children bound
        // the work.
        for (DAVXMLElement* e = root->FirstChild(); e && n < 64; e = root->NextChild(), n++) {
            size_t length = 0;
            // Nodes other than elements (type 1) give an empty string and length 0, which pass
            // both checks.
            std::string written = e->NodeType() == 1 ? e->Write(nullptr, &length, (flags & 0x20) != 0) : "";
            Check(written.size() == length);
            Check(WellFormed("<w xmlns:a=\"DAV:\">" + written + "</w>"));
            e->Text(&length);
        }
        // Comes after the walk, since removal changes the tree. The PROPFIND below gets the body
        // text, not this tree.
        doc.FindElement("prop", "DAV:");
        doc.RemoveElement("prop", "DAV:");
    }
    RunPropfind(flags, body, stored, (flags & 0x40) != 0);
    return 0;
}
