// The form run's own tags: BODY (the message's body rendered from its styled text, or its stored
// HTML alternative body), ATTACHMENT-COUNT and ATTACHMENTS (the message's attachments with their
// links), and the people of the message (TO, CC, BCC and FWD names, FROM-NAME, FROM-ADDRESS,
// RECIPIENT-MAILTO). Every text from the message (names, addresses, subjects) is encoded for the
// place it lands in: HTML text, an attribute, a URL's query.
#include "form_tags.h"

#include <strings.h>

#include <cctype>
#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "data/item_kinds.h"
#include "data/item_name.h"
#include "data/ml_item.h"
#include "doc/dt_html.h"
#include "doc/dt_wml.h"
#include "doc/dtmg.h"
#include "doc/dttextplain.h"
#include "doc/mimetype.h"
#include "doc/styleddoc.h"
#include "inetcli/field_value.h"
#include "http/auth/web_sessions.h"
#include "http/auth_modes.h"
#include "http/doc_links.h"
#include "http/http_session.h"
#include "http/obj_address.h"
#include "http/url_parser.h"
#include "http/percent_coding.h"
#include "http/request_utils.h"
#include "http/template/output_streams.h"
#include "http/text_helpers.h"
#include "mime/content_headers.h"
#include "mime/html_rewrite.h"
#include "mime/name_trans.h"
#include "zp/zp_codepage.h"
#include "zp/zp_config.h"
#include "zp/zp_endian.h"
#include "zp/zp_modlog.h"
#include "data/object_types.h"

namespace {

enum : uint32_t {
    kTagAttachmentCount = 15,
    kTagAttachment = 16,
    kTagAttachmentURL = 17,
    kTagBody = 58,
    kTagChatUpdate = 59,
    kTagAttachments = 65,
    kTagFromAddress = 130,
    kTagFromName = 131,
    kTagRecipientMailto = 173,
};

// Body reads go in steps of this many bytes.
constexpr uint64_t kBodyStep = 16384;
// The most bytes of a stored alternative body taken into a page.
constexpr size_t kMaxAltBody = 16u << 20;
enum : uint16_t { kDataBody = 6, kDataStyle = 32, kDataDocEdit = 42, kDataAltBody = 70 };
enum : ZPErr { kBodyReadFailed = 1007 };

// Recipient kinds and the tags that list them: plain names (*-MGNAMES) or address HTML (*-NAMES).
struct NamesTag {
    uint32_t code;
    int kind;
    bool html;
};
constexpr NamesTag kNamesTags[] = {
    {71, 14, false}, {72, 14, true}, {77, 5, false}, {78, 5, true},
    {133, 34, false}, {134, 34, true}, {184, 4, false}, {185, 4, true},
};

// The gateway's own name (form 80, field 1003): the address part of the people it names.
constexpr int16_t kCfgFormMainID = 80, kCfgGatewayNameField = 1003;

// The characters a name or address must not carry unencoded in a URL's query.
constexpr char kQueryReserved[] = "<>\"#%{}|\\^[]()'`/?+:&;=,@!$*";

std::string HTMLText(const std::string& text) {
    std::string out(text.size() * 6 + 1, '\0');
    char* end = HTMLEscapeN(text.data(), text.size(), out.data(), out.size());
    out.resize(size_t(end - out.data()));
    return out;
}

std::string QueryText(const std::string& text, const char* reserved) {
    std::string out(text.size() * 3 + 1, '\0');
    char* end = PercentEncodeN(text.data(), text.size(), out.data(), out.size(), reserved, kCPUTF8);
    out.resize(size_t(end - out.data()));
    return out;
}

bool Is(std::string_view a, const char* b) { return a.size() == strlen(b) && strncasecmp(a.data(), b, a.size()) == 0; }

// Reads the current object's data of a kind from its start, step by step, waiting for the core
// server between steps; take gets every piece. 0 at the end, take's failure, or 1007 when a read
// failed.
template <class Take>
ZPErr ReadAll(CICHTTP& s, uint16_t kind, uint8_t* buffer, Take&& take) {
    for (bool fresh = true;; fresh = false) {
        uint64_t length = kBodyStep;
        int32_t r = s.CoreReadDataWaiting(kind, fresh, buffer, &length);
        if (r != 0 && r != 3) return kBodyReadFailed;
        if (length)
            if (ZPErr e = take(reinterpret_cast<const char*>(buffer), length)) return e;
        if (r == 3) return 0;
    }
}

struct BodyOptions {
    int output = 1;     // 0 plain text, 1 HTML (alternative body or styled text), 2 WML, 3 styled text, 4 the alternative body
    uint16_t mode = 1;  // bit 0 escaped for the markup, bit 1 inside a script string
    bool plain = false, exists = false, numpages = false;
    int layout = 1;  // 1 a layout table around the body, 2 a body element, 3 a division
    bool editable = false, fontsOff = false;
    uint8_t embed = 0;  // bit 0 media embedded, bit 1 started at once
    int32_t page = -1;  // the page shown, -1 all
    uint64_t offset = 0, maxout = 0xFFFFFFFFu;
    std::string target;
    std::string bgClass, paraClass, textClass, quoteClass;
};

// A number of a tag's argument; fallback when the text is no number.
template <class T>
T ArgNumber(std::string_view v, T fallback) {
    std::string text(v);
    char* end = nullptr;
    errno = 0;
    long long n = strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end || errno) return fallback;
    return T(n);
}

// A class name as it may land in a class attribute: one pair of enclosing double quotes removed,
// at most 31 characters, and only letters, digits, '-', '_' and blanks (between several names)
// kept, so that no argument can close the attribute or the element.
std::string ClassName(std::string_view v) {
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    std::string out;
    for (char c : v.substr(0, 31))
        if (isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == ' ') out += c;
    return out;
}

void BodyWord(std::string_view w, BodyOptions* o) {
    std::string_view value;
    size_t eq = w.find('=');
    if (eq != std::string_view::npos) value = w.substr(eq + 1), w = w.substr(0, eq);
    auto plain = [o]() {
        o->output = 0;
        o->plain = true;
        if (!(o->mode & 2)) o->mode |= 1;
    };
    if (eq == std::string_view::npos) {
        if (Is(w, "exists")) o->exists = true;
        else if (Is(w, "numpages")) o->numpages = true;
        else if (Is(w, "raw")) o->output = 0, o->mode = 0;
        else if (Is(w, "encoded")) o->output = 0, o->mode |= 1;
        else if (Is(w, "plain")) plain();
        else if (Is(w, "wml")) o->output = 2, o->mode |= 1;
        else if (Is(w, "escaped")) {
            if (o->plain) o->mode &= uint16_t(~1u);
            o->mode |= 2;
        } else if (Is(w, "fullbody")) o->layout = 2;
        else if (Is(w, "nolayouttables")) o->layout = 3;
        else if (Is(w, "editable")) o->editable = true;
        return;
    }
    if (Is(w, "format")) {
        if (Is(value, "raw")) o->output = 0, o->mode = 0;
        else if (Is(value, "plain")) plain();
        else if (Is(value, "wml")) o->output = 2, o->mode |= 1;
        else if (Is(value, "html")) o->output = 1, o->mode |= 1;
        else if (Is(value, "mg-html")) o->output = 3, o->mode |= 1;
        else if (Is(value, "alt-html")) o->output = 4;
    } else if (Is(w, "font")) {
        if (Is(value, "off") || Is(value, "no") || Is(value, "false")) o->fontsOff = true;
    } else if (Is(w, "page")) {
        o->page = ArgNumber<int32_t>(value, o->page);
    } else if (Is(w, "embed")) {
        if (Is(value, "no")) o->embed = 0;
        else if (Is(value, "yes")) o->embed |= 1;
        else if (Is(value, "autoplay")) o->embed |= 3;
    } else if (Is(w, "offset")) {
        o->offset = ArgNumber<uint64_t>(value, o->offset);
    } else if (Is(w, "maxout")) {
        o->maxout = ArgNumber<uint64_t>(value, o->maxout);
    } else if (Is(w, "target")) {
        o->target = std::string(value.substr(0, 32));
    } else if (Is(w, "BGClass")) {
        o->bgClass = ClassName(value);
    } else if (Is(w, "ParaClass")) {
        o->paraClass = ClassName(value);
    } else if (Is(w, "TextClass")) {
        o->textClass = ClassName(value);
    } else if (Is(w, "QuoteClass")) {
        o->quoteClass = ClassName(value);
    }
}

// The stored styled text read whole and opened as a document; false when the object has none or
// it does not open.
bool OpenStyledText(CICHTTP& s, uint8_t* buffer, tStyledDoc* doc) {
    std::vector<uint8_t> data;
    ZPErr e = ReadAll(s, kDataDocEdit, buffer, [&](const char* p, uint64_t n) {
        if (data.size() + n > kMaxAltBody) return ZPErr(1002);
        data.insert(data.end(), p, p + n);
        return ZPErr(0);
    });
    return !e && !data.empty() && doc->SetData(std::move(data), 13, 20000) == 0;
}

// Whether the body holds anything but white space: the alternative body, then the text; for the
// HTML output a styled text whose document properties mark visible page content (a background)
// counts too.
ZPErr BodyExists(CICHTTP& s, const BodyOptions& o, uint8_t* buffer, bool* found) {
    *found = false;
    auto look = [found](const char* p, uint64_t n) -> ZPErr {
        for (uint64_t i = 0; i < n && !*found; i++)
            if (!strchr(" \t\r\n\f\v", p[i])) *found = true;
        return 0;
    };
    ZPErr r = 0;
    if (o.output == 4 || o.output == 1) r = ReadAll(s, kDataAltBody, buffer, look);
    if (!r && !*found && o.output != 4) r = ReadAll(s, kDataBody, buffer, look);
    if (!r && !*found && o.output == 1) {
        tStyledDoc doc;
        uint8_t props[kDocPropertiesSize];
        *found = OpenStyledText(s, buffer, &doc) && doc.GetDocProperties(props) && (DocRecGet16(props, 4) & 3) != 0;
    }
    return r;
}

// The pages of a styled text: one, and one more for every page break outside tables (or at the
// first level of a table). -1 without a styled text.
long BodyPageCount(CICHTTP& s, uint8_t* buffer) {
    tStyledDoc doc;
    if (!OpenStyledText(s, buffer, &doc)) return -1;
    long pages = 1;
    int depth = 0;
    for (int32_t n = 0; n < doc.RunCount(); n++) {
        tRunRecord run;
        uint8_t style[kDocStyleSize], object[kDocObjectSize];
        if (!doc.GetRunRecord(n, &run) || !doc.GetStyle(run.style, style)) continue;
        const int32_t kind = DocRecGet32(style, 0);
        if (kind == 212 && depth <= 1) pages++;
        if (kind != 219 || !doc.GetObject(run.object, object)) continue;
        // A table's start (220) opens a level; a cell (221) whose record marks the table's last
        // closes it.
        const int32_t element = DocRecGet32(object, 0);
        if (element == 220) {
            depth++;
        } else if (element == 221 && depth > 0) {
            const std::vector<uint8_t>* cell = doc.Record(DocRecGet32(object, 6));
            if (cell && cell->size() >= 6 && ((*cell)[1] & 0x40)) depth--;
        }
    }
    return pages;
}

// The code page the page is written in.
uint16_t PageCodePage(CICHTTP& s) { return s.outputCharset == 20000 || s.outputCharset == 0 ? kCPUTF8 : s.outputCharset; }

// The code page of the item's texts and body.
uint16_t ItemCodePage(CICHTTP& s, const MLItem* item) {
    return item && item->codePage ? item->codePage : s.CoreServerCodePage();
}

std::unique_ptr<CDocBuf> BodyStream(CICHTTP& s, const BodyOptions& o) {
    if (!(o.mode & 2)) return std::make_unique<CDBMCHTMLStream>(&s, o.output == 2 ? 0 : 1);
    if (o.output == 4) return std::make_unique<CDBMCJavaScriptEscapeStream>(&s, false);
    return std::make_unique<CDBMCJavaScriptStream>(&s, o.output == 0);
}

// The body from its styled text through the translator of the output.
ZPErr RenderStyled(CICHTTP& s, const BodyOptions& o, CDocBuf* stream, MLItem* item, uint8_t* buffer) {
    std::unique_ptr<CDocTranslator> writer;
    if (o.output == 0) writer = std::make_unique<CDTTextPlain>();
    else if (o.output == 2) writer = std::make_unique<CDTTextWML>();
    else writer = std::make_unique<CDTTextHTML>();
    if (o.output != 0) {
        HTTPSetOutgoingDocCallbacks(writer.get(), &s);
        writer->SetMediaOptions(o.embed & 1, (o.embed >> 1) & 1);
        writer->SetEditable(o.editable);
        writer->SetLinkTarget(o.target.c_str());
        if (o.fontsOff) writer->SetNoFonts();
    }
    // Inside the page: the body as one block (a layout table, a body element or a division), not a
    // document (or WML deck) of its own.
    if (o.output == 3) {
        writer->SetNested(uint32_t(o.layout));
        auto* html = static_cast<CDTTextHTML*>(writer.get());
        html->SetBGClass(o.bgClass.c_str());
        html->SetParaClass(o.paraClass.c_str());
        html->SetTextClass(o.textClass.c_str());
        html->SetQuoteClass(o.quoteClass.c_str());
    }
    if (o.output == 2) writer->SetNested(1);
    writer->SetSkipCount(o.offset);
    writer->SetMaxLength(o.maxout);
    writer->SetEscapeFlags(o.mode);
    writer->SetEscapeChars(s.escapeChars);
    uint16_t source = ItemCodePage(s, item);
    writer->SetSrcCharSet(source);
    writer->SetDstCharSet(PageCodePage(s));
    if (ZPErr e = writer->IOutboundTranslator(stream, nullptr, nullptr, nullptr)) return e;
    CDTMG reader;
    if (ZPErr e = reader.IInboundTranslator(writer.get(), nullptr, nullptr, nullptr)) return e;
    reader.SetSrcCharSet(source);
    reader.SelectPage(o.page);
    // The styling: the stored styled text, else the style runs.
    bool styled = false;
    ZPErr r = ReadAll(s, kDataDocEdit, buffer, [&](const char* p, uint64_t n) {
        styled = true;
        (void)reader.DocEditData(p, n);
        return ZPErr(0);
    });
    if (!r && styled) (void)reader.DocEditData(nullptr, 0);
    if (!r && !styled) {
        bool runs = false;
        r = ReadAll(s, kDataStyle, buffer, [&](const char* p, uint64_t n) {
            runs = true;
            (void)reader.StyleData(p, n);
            return ZPErr(0);
        });
        if (!r && runs) (void)reader.StyleData(nullptr, 0);
    }
    if (r) return r;
    r = ReadAll(s, kDataBody, buffer, [&](const char* p, uint64_t n) { return ZPErr(reader.BodyData(p, n)); });
    if (!r) r = reader.BodyData(nullptr, 0);
    return r;
}

ZPErr RunBody(CICHTTP& s, const TemplateRecord& r, int32_t* cursor, MLItem* item, std::string* text) {
    BodyOptions o;
    std::string_view arg;
    while (TemplateNextArgument(r, cursor, kTagArgWord | kTagArgAssign, &arg)) {
        // An argument may hold several words.
        while (!arg.empty()) {
            size_t blank = arg.find_first_of(" \t");
            BodyWord(arg.substr(0, blank), &o);
            arg = blank == std::string_view::npos ? std::string_view() : arg.substr(blank + 1);
        }
    }
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kBodyStep]);
    if (!buffer) return 1002;
    if (s.CoreCurrentObjID() == -1) return 0;
    if (o.exists) {
        bool found = false;
        ZPErr e = BodyExists(s, o, buffer.get(), &found);
        *text = found ? "1" : "0";
        return e == kBodyReadFailed ? 0 : e;
    }
    if (o.numpages) {
        *text = std::to_string(BodyPageCount(s, buffer.get()));
        return 0;
    }
    if (ZPErr e = s.SndData(nullptr, 0, 1)) return e;
    std::unique_ptr<CDocBuf> stream = BodyStream(s, o);
    if (o.output == 1 || o.output == 4) {
        // The stored alternative body: only the content of its BODY element goes into the page,
        // and it is made safe again here (scripts, event handlers and script URLs removed), so
        // that no stored HTML reaches the page as it came.
        std::string html;
        ZPErr e = ReadAll(s, kDataAltBody, buffer.get(), [&](const char* p, uint64_t n) {
            if (html.size() + n > kMaxAltBody) return ZPErr(1002);
            html.append(p, size_t(n));
            return ZPErr(0);
        });
        if (e) return e;
        if (!html.empty()) {
            const char* text = html.c_str();
            uint64_t length = html.size();
            FindBodyContent(&text, &length);
            tHTMLRewriteEnv env;
            env.detectURLs = false;
            std::string safe;
            if (RewriteHTMLText(text, size_t(length), env, &safe, nullptr) != 0) return 1002;
            // Written in the page's code page.
            const uint16_t from = ItemCodePage(s, item), to = PageCodePage(s);
            if (from != to && !safe.empty() && safe.size() < (1u << 30)) {
                std::string converted(safe.size() * 4 + 8, '\0');
                uint32_t n = ConvertStrCharsetN(safe.data(), uint32_t(safe.size()), from, converted.data(),
                                                uint32_t(converted.size()), to);
                if (n > 0) converted.resize(n), safe.swap(converted);
            }
            if (!safe.empty()) {
                // Shown for editing in Internet Explorer: inside an editable body element.
                char browser[32] = "";
                if (o.editable) ParseUserAgent(s, browser, sizeof browser, nullptr, 0, nullptr, 0);
                const bool wrap = o.editable && strcasecmp(browser, "MSIE") == 0;
                static constexpr char kOpen[] = "<body contentEditable=\"true\">", kClose[] = "</body>";
                if (wrap) e = stream->Write(kOpen, sizeof kOpen - 1);
                if (!e) e = stream->Write(safe.data(), safe.size());
                if (!e && wrap) e = stream->Write(kClose, sizeof kClose - 1);
            }
            return e ? e : stream->Write(nullptr, 0);
        }
        if (o.output == 4) return 0;
        o.output = 3;
    }
    return RenderStyled(s, o, stream.get(), item, buffer.get());
}

// Copies of the rows of the current object's listing (attachments) or of its second listing
// (people), in row order, once the object has come whole; none when it cannot be read.
std::vector<MLItem> Rows(CICHTTP& s, bool people) {
    std::vector<MLItem> rows;
    if (s.CoreListRows(people, &rows) != 0) rows.clear();
    return rows;
}

bool Attachment(const MLItem* item) { return item && !IsContainerType(item->ObjType) && !(item->status & 0x10); }

// "Show" with bit 1 (value 2) in the URL: hidden attachments count like the others.
bool ShowAll(CICHTTP& s) {
    const char* v = s.pURLArgs ? s.pURLArgs->GetValue("Show") : nullptr;
    return v && (strtol(v, nullptr, 10) & 2) != 0;
}

// The n-th (from 0) attachment the page shows; false when there is none.
bool NthAttachment(CICHTTP& s, long n, MLItem* out) {
    if (n < 0) return false;
    const bool all = ShowAll(s);
    for (MLItem& a : Rows(s, false)) {
        if (IsContainerType(a.ObjType) || (!all && !Attachment(&a))) continue;
        if (n-- == 0) {
            *out = std::move(a);
            return true;
        }
    }
    return false;
}

bool NumberArgument(const TemplateRecord& r, int32_t* cursor, long* n) {
    std::string_view w;
    if (!TemplateNextArgument(r, cursor, kTagArgWord, &w) || w.empty() || w.size() > 9) return false;
    std::string text(w);
    char* end = nullptr;
    *n = strtol(text.c_str(), &end, 10);
    return end && *end == 0;
}

// The element that names an item by its ids in a URL (the form of the folder listings' links).
std::string IDElement(const MLItem* item) {
    const uint32_t msgID = MLItem::GetMessageID(item), siteID = MLItem::GetMessageIDHigh(item);
    const uint32_t sysID = MLItem::GetItemID(item);
    char element[64];
    if (msgID && (siteID & 0x80000000u)) {
        snprintf(element, sizeof element, "F%cV%X-%08X", item->ObjType == kObjTypeFirmLink ? 'L' : 'O', siteID & 0x7FFFFFFFu, msgID);
    } else if (msgID && siteID && siteID == ObjIDServerSiteID()) {
        int n = snprintf(element, sizeof element, "S%08X", msgID);
        if (sysID) snprintf(element + n, sizeof element - size_t(n), "-%08X", sysID);
    } else if (msgID && siteID) {
        int n = snprintf(element, sizeof element, "%08X-%08X", msgID, siteID);
        if (sysID) snprintf(element + n, sizeof element - size_t(n), "-%08X", sysID);
    } else if (sysID) {
        snprintf(element, sizeof element, "I%08X", sysID);
    } else {
        snprintf(element, sizeof element, "00000000-00000000");
    }
    return element;
}

// An attachment's address from the page's address url: a message's page names the message; any
// other page's last element is replaced by the ids of the item it shows; then ".", the
// attachment's index, and with named "/" and its name.
std::string AttachmentTail(std::string url, CICHTTP& s, const MLItem& a, const MLItem* runItem, bool named) {
    if (!url.empty() && url.back() == '/') url.pop_back();
    if (!IsMessageType(s.CoreObjectType())) {
        size_t slash = url.rfind('/');
        std::string last = slash == std::string::npos ? url : url.substr(slash + 1);
        ObjIDPathIDs ids;
        const char* end = nullptr;
        if (!(ParseObjIDPathElement(last.c_str(), &ids, &end) && ids.attIdx >= 0)) {
            url.resize(slash == std::string::npos ? 0 : slash);
            url += "/" + IDElement(runItem);
        }
    }
    url += "." + std::to_string(a.Index);
    if (named) {
        std::string name = MLItemNameText(&a);
        if (!name.empty()) url += "/" + QueryText(name, kPercentEncodePathSet);
    }
    return url;
}

// The attachment's address on this site: the login prefix (for a logged-in user) and the page's
// path.
std::string AttachmentPath(CICHTTP& s, const MLItem& a, const MLItem* runItem, bool named) {
    std::string url = s.isUserLogin ? s.MakeLoginPathPrefix(false) : std::string();
    return AttachmentTail(url + s.curHTTPPath, s, a, runItem, named);
}

// Whether an attachment is linked on the content site, a host of its own for stored content (so
// that nothing a message brings runs as a page of this site): configured and not the host the
// request came to, not inside an include, and a file, or a document whose name has a MIME type
// and that the page is made for (a template content type) or that is text.
bool ContentLink(CICHTTP& s, const MLItem& a) {
    if (!s.settings.contentSite[0] || s.includeLevel != 0) return false;
    const std::string host = HTTPSiteSettingHost(s.settings.contentSite);
    if (host.empty() || strcasecmp(host.c_str(), s.requestHost) == 0) return false;
    if (IsFileType(a.ObjType)) return true;
    if (!IsDocumentType(a.ObjType)) return false;
    std::string name = MLItemNameText(&a).substr(0, 255);
    char type[129] = {};
    if (GetMIMETypeForFile(name.c_str(), 0, 0, type, sizeof type - 1) != 0 || !type[0]) return false;
    return s.templateContentType[0] || strncasecmp(type, "text/", 5) == 0;
}

// ATTACHMENT-URL's link (a file's name after its address). RELATIVE gives the attachment's own
// URL, BASE leaves the name off, EXTERN gives an absolute URL on this site (with the session key
// as an argument where keys may travel in URLs), PATH starts without the login prefix. A link on
// the content site is absolute on that site, with a session ticket that hands the session over,
// and takes none of RELATIVE, BASE and EXTERN.
std::string AttachmentURL(CICHTTP& s, const TemplateRecord& r, int32_t* cursor, const MLItem& a, const MLItem* runItem) {
    const bool content = ContentLink(s, a);
    bool relative = false, base = false, external = false, path = false;
    std::string_view w;
    while (TemplateNextArgument(r, cursor, kTagArgWord, &w)) {
        if (Is(w, "RELATIVE")) relative = !content;
        else if (Is(w, "BASE")) base = !content;
        else if (w.size() >= 6 && strncasecmp(w.data(), "EXTERN", 6) == 0) external = !content;
        else if (w.size() >= 4 && strncasecmp(w.data(), "PATH", 4) == 0) path = true;
    }
    if (relative) return HTMLText(s.GetObjectURL(&a, true, true));
    const bool keyInURL = (s.settings.allowedAuthModes & kAuthSessionKeyURLParam) != 0;
    std::string url;
    char site[512] = {};
    if (content) {
        s.GetSiteEntryURL(site, sizeof site, nullptr, nullptr, nullptr, nullptr);
        url = std::string(site) + (s.isUserLogin && !path ? s.MakeLoginPathPrefix(false) : std::string()) + s.curHTTPPath;
    } else if (external) {
        s.MakeSiteBaseURL(site, sizeof site);
        url = std::string(site) + (s.isUserLogin ? s.MakeLoginPathPrefix(!keyInURL) : std::string()) + s.curHTTPPath;
    } else if (path) {
        url = s.curHTTPPath;
    } else {
        url = (s.isUserLogin ? s.MakeLoginPathPrefix(false) : std::string()) + s.curHTTPPath;
    }
    url = AttachmentTail(url, s, a, runItem, !base && IsFileType(a.ObjType));
    char argument[40] = {};
    uint32_t high = 0, low = 0;
    if (external && keyInURL) {
        snprintf(argument, sizeof argument, "?skey=%016llX", static_cast<unsigned long long>(s.GetSessionKey()));
    } else if (content && s.MakeSessionTicket(HTTPSiteSettingHost(s.settings.contentSite).c_str(), &high, &low) &&
               (high || low)) {
        snprintf(argument, sizeof argument, "?sticket=%08X%08X", high, low);
    }
    url += argument;
    // The text is at most 1023 characters.
    if (url.size() > 1023) return "";
    return HTMLText(url);
}

// The bytes an attachment holds: its row's size, else (a file's row tells its exact size apart
// from the size word) the row's field 12.
uint64_t AttachmentBytes(const MLItem& a) {
    if (a.size || !MLItem::FindField(&a, 12, nullptr, nullptr)) return a.size;
    return uint32_t(MLItem::GetFieldLong(&a, 12));
}

// The prefix of an icon's URL: the login's own when its resource file holds the icon.
std::string IconPrefix(CICHTTP& s, int32_t icon) {
    return s.isUserLogin && s.resources.HasIcon(icon) ? s.MakeLoginPathPrefix(false) : std::string();
}

// The icon number an item shows: its own, else its type block's.
int32_t ItemIcon(const MLItem& item) { return item.icon ? int16_t(item.icon) : int16_t(ZPLoad16(item.typeBlock + 12)); }

// Three lines a row: the attachment's icon, its link and its size in kilobytes.
ZPErr RunAttachments(CICHTTP& s, const MLItem* runItem) {
    ZPErr last = 0;
    for (const MLItem& a : Rows(s, false)) {
        if (!Attachment(&a)) continue;
        const int32_t icon = ItemIcon(a);
        const std::string prefix = HTMLText(IconPrefix(s, icon));
        last = s.SndText("<tr><td><img src=\"" + prefix + "/Icons/" + std::to_string(icon) +
                         "\" width=\"12\" height=\"12\" border=\"0\"/><br/></td>\r\n");
        std::string name = MLItemNameText(&a);
        std::string href = HTMLText(AttachmentPath(s, a, runItem, true));
        last = s.SndText("<td></td><td><a href=\"" + href + "\">" + HTMLText(name) + "</a><br/></td>\r\n");
        char line[64];
        snprintf(line, sizeof line, "<td>%lluk<br/></td></tr>\r\n", static_cast<unsigned long long>(AttachmentBytes(a) / 1024));
        last = s.SndText(line);
    }
    return last;
}

std::string PersonName(const MLItem* item) { return MLItemNameText(item).substr(0, 200); }

ZPErr RunNames(CICHTTP& s, const NamesTag& tag) {
    ZPErr last = 0;
    for (const MLItem& p : Rows(s, true)) {
        if (p.ObjType != tag.kind || (tag.kind == 34 && p.Index <= 0)) continue;
        std::string name = PersonName(&p);
        if (tag.html) last = s.SndText(FormAddressHTML(s, name, p.userClass & 0xFF, false) + "<br/>");
        else last = s.SndText(HTMLText(name) + "\r\n");
    }
    return last;
}

// The sender: the people entry of kind 34 at index 0; false without one.
bool Sender(CICHTTP& s, MLItem* sender) {
    for (MLItem& p : Rows(s, true))
        if (p.ObjType == 34 && p.Index == 0) {
            *sender = std::move(p);
            return true;
        }
    return false;
}

// The mail address of a person for a page: the address the directory gives the name and its
// address part (an address stays itself), with its local part as encoded words where it holds
// what an address's local part may not; HTML-encoded.
std::string MailAddressText(CICHTTP& s, const std::string& whole, int kind) {
    std::string name, part;
    SplitPersonName(whole, kind, &name, &part);
    const PersonMail m = ResolvePersonMail(name, part);
    return HTMLText(m.encodedLocal.empty() ? m.address : m.encodedLocal + m.atDomain);
}

std::string RecipientMailto(CICHTTP& s, const TemplateRecord& r, int32_t* cursor, const char* name) {
    std::string_view kindWord, indexWord;
    int kind = TemplateNextArgument(r, cursor, kTagArgWord, &kindWord) ? AddressFieldID(std::string(kindWord).c_str()) : 0;
    if (kind == 0) {
        ModuleLog(kLogHTTPScript, 1, "FormTemplate \"%s\": X-MG-RECIPIENT-MAILTO: unspecified/invalid type", name);
        return "";
    }
    int index = -1;
    if (TemplateNextArgument(r, cursor, kTagArgWord, &indexWord) && !indexWord.empty()) {
        index = 0;
        for (char c : indexWord) index = c >= '0' && c <= '9' && index < 100000 ? index * 10 + (c - '0') : -1;
    }
    if (index < 0) {
        ModuleLog(kLogHTTPScript, 1, "FormTemplate \"%s\": X-MG-RECIPIENT-MAILTO: unspecified/invalid index", name);
        return "";
    }
    int n = 0;
    for (const MLItem& p : Rows(s, true))
        if (p.ObjType == kind && n++ == index) return MailAddressText(s, PersonName(&p), p.userClass & 0xFF);
    return "";
}

}  // namespace

void SplitPersonName(const std::string& whole, int kind, std::string* name, std::string* part) {
    const size_t comma = kind == 1 || kind == 5 ? std::string::npos : whole.rfind(',');
    *name = comma == std::string::npos ? whole : whole.substr(0, comma);
    *part = comma == std::string::npos ? std::string() : whole.substr(comma + 1);
}

PersonMail ResolvePersonMail(const std::string& name, const std::string& part) {
    PersonMail m;
    tResolvedName r{};
    // An address part that is an address names the person's mailbox itself.
    const bool addressPart = part.find('@') != std::string::npos;
    const int32_t e = addressPart ? ResolveNameBySite(part.c_str(), "", &r) : ResolveNameBySite(name.c_str(), part.c_str(), &r);
    if (e == 0 && r.fullAddress[0]) m.address = r.fullAddress;
    else m.address = part.empty() ? name : part;
    const size_t at = m.address.rfind('@');
    const std::string local = m.address.substr(0, at);
    if (char* encoded = RFC2047EncodeWord(local.c_str(), kCPUTF8)) {
        m.encodedLocal = encoded;
        delete[] encoded;
    }
    m.atDomain = at == std::string::npos ? std::string() : m.address.substr(at);
    return m;
}

std::string FormAddressHTML(CICHTTP& s, const std::string& whole, int kind, bool plain) {
    std::string name, part;
    SplitPersonName(whole, kind, &name, &part);
    if (plain) return HTMLText(name);
    const int32_t icon = 9200 + kind;
    const std::string img = "<img src=\"" + HTMLText(IconPrefix(s, icon)) + "/Icons/" + std::to_string(icon) +
                            "\" alt=\"\" width=\"12\" height=\"12\" border=\"0\" hspace=\"3\" valign=\"center\"/>";
    std::string href;
    if (s.isUserLogin) {
        // The gateway's own name as the address part says no more than the name: it is left out.
        char gateway[256] = {};
        if (!GetCfgString(nullptr, gateway, sizeof gateway, kCfgFormMainID, kCfgGatewayNameField, 0) || !gateway[0])
            snprintf(gateway, sizeof gateway, "Internet");
        if (strcasecmp(part.c_str(), gateway) == 0) part.clear();
        href = "/send/?To=" + QueryText(name, kQueryReserved);
        if (!part.empty()) href += "," + QueryText(part, kQueryReserved);
    } else {
        // The address's local part and domain each encoded: nothing of it can end the URL's path.
        const PersonMail m = ResolvePersonMail(name, part);
        const size_t at = m.address.rfind('@');
        href = "mailto:" + QueryText(m.encodedLocal.empty() ? m.address.substr(0, at) : m.encodedLocal, kQueryReserved);
        if (!m.atDomain.empty()) href += "@" + QueryText(m.atDomain.substr(1), kQueryReserved);
    }
    return img + "<a href=\"" + HTMLText(href) + "\">" + HTMLText(s.isUserLogin ? name : whole) + "</a>";
}

long FormChatUpdate(FieldList* late, bool mark, std::string_view number) {
    const FieldValue* seen = late ? FindFieldValue(late, kChatSeenField, 0) : nullptr;
    const long before = seen ? long(GetFieldValueNumber(seen, false)) : -1;
    if (!mark || !late || GetFieldCount(late) == 0) return before;
    long next = CountFieldIndexes(late, kChatMessageField);
    if (!number.empty()) {
        std::string text(number.substr(0, 15));
        next = strtol(text.c_str(), nullptr, 10);
    }
    if (FieldValue* existing = FindFieldValue(late, kChatSeenField, 0)) {
        SetFieldValueLong(existing, int32_t(next), kChatSeenField, 0);
    } else {
        FieldValue v{};
        ClearFieldValue(&v);
        SetFieldValueLong(&v, int32_t(next), kChatSeenField, 0);
        AddFieldValue(late, &v);
        ClearFieldValue(&v);
    }
    return before;
}

bool RunFormTag(CICHTTP& s, const TemplateRecord& r, int32_t* cursor, const TemplateRunInput& in, ZPErr* status) {
    *status = 0;
    uint32_t code = r.code & 0xFFFF;
    std::string text;
    switch (code) {
        case kTagBody: *status = RunBody(s, r, cursor, in.item, &text); break;
        case kTagAttachments: *status = RunAttachments(s, in.item); break;
        case kTagAttachmentCount: {
            size_t n = 0;
            const bool all = ShowAll(s);
            for (const MLItem& a : Rows(s, false)) n += all ? !IsContainerType(a.ObjType) : Attachment(&a);
            text = std::to_string(n);
            break;
        }
        case kTagFromName:
        case kTagFromAddress: {
            MLItem sender;
            const bool found = Sender(s, &sender);
            std::string name = found ? PersonName(&sender) : std::string();
            int kind = found ? sender.userClass & 0xFF : 0;
            if (code == kTagFromAddress) {
                text = name.empty() ? std::string() : MailAddressText(s, name, kind);
            } else {
                std::string_view arg;
                bool plain = TemplateNextArgument(r, cursor, kTagArgWord, &arg) && Is(arg, "PLAIN");
                text = name.empty() ? std::string() : FormAddressHTML(s, name, kind, plain);
            }
            break;
        }
        case kTagAttachment: {
            // On a container the tag is the tag run time's own.
            if (IsContainerType(s.CoreObjectType())) return false;
            long n = -1;
            MLItem a;
            if (NumberArgument(r, cursor, &n) && NthAttachment(s, n, &a))
                if (const char* t = RunTag(s, r, cursor, in.runFlags, &a)) text = t;
            break;
        }
        case kTagAttachmentURL: {
            long n = -2;
            MLItem a;
            if (!NumberArgument(r, cursor, &n)) break;
            if (n == -1 && in.item) a = *in.item;
            else if (!NthAttachment(s, n, &a)) break;
            text = AttachmentURL(s, r, cursor, a, in.item);
            break;
        }
        case kTagRecipientMailto: text = RecipientMailto(s, r, cursor, in.name); break;
        case kTagChatUpdate: {
            std::string_view word, number;
            const bool mark = TemplateNextArgument(r, cursor, kTagArgWord, &word) && word.size() >= 4 &&
                              strncasecmp(word.data(), "MARK", 4) == 0;
            if (mark) TemplateNextArgument(r, cursor, kTagArgWord, &number);
            text = std::to_string(FormChatUpdate(s.GetObjectLateFields(-1), mark, number));
            break;
        }
        default: {
            const NamesTag* names = nullptr;
            for (const NamesTag& t : kNamesTags)
                if (t.code == code) names = &t;
            if (!names) return false;
            *status = RunNames(s, *names);
            break;
        }
    }
    if (!*status && !text.empty()) *status = s.SndText(text);
    return true;
}
