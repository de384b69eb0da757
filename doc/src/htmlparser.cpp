// HTML reader over libxml2's HTML push parser: elements become formatting events of the partner.
#include "doc/htmlparser.h"

#include <libxml/HTMLparser.h>
#include <libxml/SAX2.h>
#include <libxml/xmlerror.h>
#include <strings.h>

#include <cstring>
#include <new>

#include "charset/charset.h"

namespace {

struct TextFormat {
    int16_t face = 0;
    int16_t size = 10;
};

constexpr size_t kTextFlush = 4096;
// Link text is collected to be sent after its Link event; past this it is sent as it stands.
constexpr size_t kMaxLinkText = 4096;

bool IsSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

const char* Attr(const xmlChar** attrs, const char* name) {
    if (!attrs) return nullptr;
    for (size_t i = 0; attrs[i]; i += 2)
        if (strcasecmp(reinterpret_cast<const char*>(attrs[i]), name) == 0)
            return attrs[i + 1] ? reinterpret_cast<const char*>(attrs[i + 1]) : "";
    return nullptr;
}

bool IsExternal(const char* url) {
    if (!url) return false;
    while (IsSpace(uint8_t(*url))) ++url;
    return strncasecmp(url, "http:", 5) == 0 || strncasecmp(url, "https:", 6) == 0 ||
           strncasecmp(url, "ftp:", 4) == 0 || std::strncmp(url, "//", 2) == 0;
}

uint32_t PictureType(const char* src) {
    const char* dot = std::strrchr(src, '.');
    if (!dot) return 0;
    if (strncasecmp(dot, ".gif", 4) == 0) return 0x47494666u;   // "GIFf"
    if (strncasecmp(dot, ".png", 4) == 0) return 0x504E4720u;   // "PNG "
    if (strncasecmp(dot, ".jpg", 4) == 0 || strncasecmp(dot, ".jpeg", 5) == 0) return 0x4A504547u;  // "JPEG"
    return 0;
}

// Invalid UTF-8 becomes U+FFFD and NUL bytes are left out, so that the HTML parser never stops
// on bad bytes. A sequence cut at the end is left for the next piece (its length is returned).
size_t CleanUtf8(const uint8_t* p, size_t n, bool final, std::string* out) {
    size_t i = 0;
    while (i < n) {
        const uint8_t c = p[i];
        if (c == 0) {
            ++i;
            continue;
        }
        if (c < 0x80) {
            out->push_back(char(c));
            ++i;
            continue;
        }
        size_t need = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        if (need == 0 || (need == 2 && c < 0xC2) || (c > 0xF4)) {
            out->append("\xEF\xBF\xBD");
            ++i;
            continue;
        }
        if (i + need > n) {
            bool ok = true;
            for (size_t k = i + 1; k < n; ++k) ok = ok && (p[k] & 0xC0) == 0x80;
            if (ok && !final) return n - i;
            out->append("\xEF\xBF\xBD");
            ++i;
            continue;
        }
        bool ok = true;
        for (size_t k = 1; k < need; ++k) ok = ok && (p[i + k] & 0xC0) == 0x80;
        if (ok && need == 3 && ((c == 0xE0 && p[i + 1] < 0xA0) || (c == 0xED && p[i + 1] >= 0xA0))) ok = false;
        if (ok && need == 4 && ((c == 0xF0 && p[i + 1] < 0x90) || (c == 0xF4 && p[i + 1] >= 0x90))) ok = false;
        if (!ok) {
            out->append("\xEF\xBF\xBD");
            ++i;
            continue;
        }
        out->append(reinterpret_cast<const char*>(p + i), need);
        i += need;
    }
    return 0;
}

}  // namespace

struct HTMLParserImpl {
    HTMLParser* owner = nullptr;
    CDocTranslator* partner = nullptr;
    htmlParserCtxtPtr ctxt = nullptr;
    htmlSAXHandler sax;
    TextFormat fmt, applied{-1, -1};
    int skipDepth = 0;
    int preDepth = 0;
    bool atLineStart = true;
    bool lastSpace = false;
    int pendingCRs = 0;
    std::string out;
    int16_t listKind = 0;
    bool inLink = false;
    std::string linkHref, linkTarget, linkTitle, linkText;
    int32_t status = 0;

    void Flag(uint32_t bit) { owner->errors_ |= bit; }
    void Fail(int32_t st) {
        if (st && !status) status = st;
    }
    void FlushText() {
        if (out.empty()) return;
        Fail(partner->Body(out.data(), out.size()));
        out.clear();
    }
    void ApplyFormat() {
        if (fmt.face == applied.face && fmt.size == applied.size) return;
        FlushText();
        if (fmt.face != applied.face) partner->Face(fmt.face);
        if (fmt.size != applied.size) partner->Size(fmt.size);
        applied = fmt;
    }
    void Emit(const char* p, size_t n) {
        if (inLink) {
            linkText.append(p, n);
            if (linkText.size() > kMaxLinkText) EndLink();
            return;
        }
        ApplyFormat();
        out.append(p, n);
        if (out.size() >= kTextFlush) FlushText();
    }
    // Text of the document; a paragraph break waiting for it comes first.
    void Put(const char* p, size_t n) {
        // Breaks waiting for text are written in the format of the text before them.
        for (; pendingCRs > 0; --pendingCRs) {
            if (inLink)
                linkText.push_back('\r');
            else
                out.push_back('\r');
        }
        if (n) Emit(p, n);
        atLineStart = false;
        lastSpace = false;
    }
    void Text(const uint8_t* p, size_t n) {
        if (skipDepth > 0) return;
        for (size_t i = 0; i < n; ++i) {
            const uint8_t c = p[i];
            if (preDepth > 0) {
                if (c == '\r') continue;
                if (c == '\n') {
                    LineBreak();
                    continue;
                }
                Put(reinterpret_cast<const char*>(p + i), 1);
                continue;
            }
            if (IsSpace(c)) {
                // White space collapses to one space, in the format in force where it stands.
                if (!atLineStart && !lastSpace) {
                    Put(" ", 1);
                    lastSpace = true;
                }
                continue;
            }
            size_t j = i + 1;
            while (j < n && !IsSpace(p[j])) ++j;
            Put(reinterpret_cast<const char*>(p + i), j - i);
            i = j - 1;
        }
    }
    void DropTrailingSpace() {
        if (lastSpace && !inLink && !out.empty() && out.back() == ' ') out.pop_back();
        lastSpace = false;
    }
    // Line and paragraph breaks are written when more text follows: breaks at the end of the
    // document (a writer's closing <br>, say) add no empty lines.
    void LineBreak() {
        DropTrailingSpace();
        if (pendingCRs < 1000) ++pendingCRs;
        atLineStart = true;
    }
    void BlockBreak() {
        DropTrailingSpace();
        if (!atLineStart && pendingCRs < 1000) ++pendingCRs;
        atLineStart = true;
    }
    void EndLink() {
        if (!inLink) return;
        inLink = false;
        ApplyFormat();
        FlushText();
        std::string text;
        text.swap(linkText);
        // A link without text shows its destination.
        if (text.empty()) text = linkHref;
        int32_t chars = 0;  // the text is UTF-8: its characters
        for (char c : text) chars += (uint8_t(c) & 0xC0) != 0x80;
        partner->Link(chars, linkHref.c_str(), linkTarget.c_str(), linkTitle.c_str(), 1);
        if (!text.empty()) Fail(partner->Body(text.data(), text.size()));
        atLineStart = false;
        lastSpace = false;
    }
    void PushFormat() {
        TextFormat* saved = new (std::nothrow) TextFormat(fmt);
        // A record that cannot be made is pushed as null: its pop then restores nothing.
        if (!owner->styleStack_.Push(saved)) delete saved;
    }
    void PopFormat() {
        if (TextFormat* saved = static_cast<TextFormat*>(owner->styleStack_.Pop())) {
            fmt = *saved;
            delete saved;
        }
    }
    void SendList() {
        tNumSpec spec;
        if (listKind == 1) spec.listType = 1;
        if (listKind == 2) spec.listType = 2;
        ApplyFormat();
        FlushText();
        partner->NumSpec(spec, nullptr, 0);
    }
    void Picture(const xmlChar** attrs) {
        const char* src = Attr(attrs, "src");
        if (!src || !*src) {
            owner->errors_ |= kHTMLWarnBadImages;
            return;
        }
        if (IsExternal(src)) owner->errors_ |= kHTMLWarnBadImages;
        const char* w = Attr(attrs, "width");
        const char* h = Attr(attrs, "height");
        int32_t width = w ? std::atoi(w) : 0, height = h ? std::atoi(h) : 0;
        if (width < 0 || width > 32767) width = 0;
        if (height < 0 || height > 32767) height = 0;
        if (inLink) EndLink();
        Put("", 0);
        ApplyFormat();
        FlushText();
        partner->ImageRef(src, width, height);
        tObjectInfo obj;
        obj.runLength = 1;
        obj.name = src;
        obj.title = Attr(attrs, "alt");
        obj.typeCode = PictureType(src);
        obj.width = width;
        obj.height = height;
        const int32_t st = partner->Object(obj);
        if (st != 0 && st != kDTErrNotResolved && st != kDTErrNotSupported) Fail(st);
        // The object's one character of text.
        Fail(partner->Body(" ", 1));
        atLineStart = false;
        lastSpace = false;
    }

    void Start(const char* name, const xmlChar** attrs) {
        const htmlElemDesc* desc = htmlTagLookup(reinterpret_cast<const xmlChar*>(name));
        if (!desc) {
            owner->errors_ |= kHTMLErrUnknownTags;
            return;
        }
        auto is = [&](const char* n) { return strcasecmp(name, n) == 0; };
        if (is("b") || is("strong")) {
            PushFormat();
            fmt.face |= 1;
        } else if (is("i") || is("em") || is("cite") || is("var") || is("dfn")) {
            PushFormat();
            fmt.face |= 2;
        } else if (is("u") || is("ins")) {
            PushFormat();
            fmt.face |= 4;
        } else if (name[0] == 'h' && name[1] >= '1' && name[1] <= '6' && !name[2]) {
            static const int16_t kSizes[] = {24, 18, 14, 12, 10, 8};
            BlockBreak();
            PushFormat();
            fmt.face |= 1;
            fmt.size = kSizes[name[1] - '1'];
        } else if (is("br")) {
            LineBreak();
        } else if (is("p") || is("div") || is("li") || is("dt") || is("dd") || is("blockquote") || is("tr") ||
                   is("table") || is("address") || is("center") || is("hr")) {
            BlockBreak();
        } else if (is("pre")) {
            BlockBreak();
            ++preDepth;
        } else if (is("ul") || is("ol") || is("dl") || is("menu") || is("dir")) {
            BlockBreak();
            int16_t* saved = new (std::nothrow) int16_t(listKind);
            if (!owner->listStack_.Push(saved)) delete saved;
            listKind = is("ul") ? 1 : is("ol") ? 2 : is("dl") ? 3 : is("menu") ? 4 : 5;
            if (listKind <= 2) SendList();
        } else if (is("a")) {
            const char* href = Attr(attrs, "href");
            const char* anchor = Attr(attrs, "name");
            if (anchor && *anchor && !inLink) {
                ApplyFormat();
                FlushText();
                partner->Marker(0, anchor);
            }
            if (href && *href) {
                if (inLink) EndLink();
                Put("", 0);
                ApplyFormat();
                FlushText();
                // The link's own state is kept on the link stack while it is open.
                std::string* saved = new (std::nothrow) std::string(href);
                if (!owner->linkStack_.Push(saved)) delete saved;
                inLink = true;
                linkHref = href;
                const char* t = Attr(attrs, "target");
                const char* ti = Attr(attrs, "title");
                linkTarget = t ? t : "";
                linkTitle = ti ? ti : "";
                linkText.clear();
            }
        } else if (is("img")) {
            Picture(attrs);
        } else if (is("script")) {
            owner->errors_ |= kHTMLWarnScripts;
            ++skipDepth;
        } else if (is("style") || is("title") || is("noscript")) {
            ++skipDepth;
        } else if (is("form") || is("input") || is("select") || is("textarea") || is("button")) {
            owner->errors_ |= kHTMLWarnForms;
        } else if (is("frameset") || is("frame") || is("noframes")) {
            owner->errors_ |= kHTMLWarnFrameSets;
        } else if (is("iframe")) {
            owner->errors_ |= kHTMLWarnIFrames;
            ++skipDepth;
        } else if (is("object") || is("embed") || is("applet")) {
            owner->errors_ |= kHTMLWarnEmbeddedApps;
            if (IsExternal(Attr(attrs, "data")) || IsExternal(Attr(attrs, "src")) ||
                IsExternal(Attr(attrs, "codebase")))
                owner->errors_ |= kHTMLWarnExternalEmbedded;
        } else if (is("map") || is("area")) {
            owner->errors_ |= kHTMLWarnImageMaps;
        } else if (is("link")) {
            const char* rel = Attr(attrs, "rel");
            if (rel && strcasecmp(rel, "stylesheet") == 0) owner->errors_ |= kHTMLWarnExternalCSS;
        } else if (is("td") || is("th")) {
            if (!atLineStart && !lastSpace) {
                Put(" ", 1);
                lastSpace = true;
            }
        }
    }
    void End(const char* name) {
        if (!htmlTagLookup(reinterpret_cast<const xmlChar*>(name))) return;
        auto is = [&](const char* n) { return strcasecmp(name, n) == 0; };
        if (is("b") || is("strong") || is("i") || is("em") || is("cite") || is("var") || is("dfn") || is("u") ||
            is("ins")) {
            PopFormat();
        } else if (name[0] == 'h' && name[1] >= '1' && name[1] <= '6' && !name[2]) {
            PopFormat();
            BlockBreak();
        } else if (is("p") || is("div") || is("li") || is("dt") || is("dd") || is("blockquote") || is("tr") ||
                   is("table") || is("address") || is("center")) {
            BlockBreak();
        } else if (is("pre")) {
            if (preDepth > 0) --preDepth;
            BlockBreak();
        } else if (is("ul") || is("ol") || is("dl") || is("menu") || is("dir")) {
            BlockBreak();
            const int16_t before = listKind;
            if (int16_t* saved = static_cast<int16_t*>(owner->listStack_.Pop())) {
                listKind = *saved;
                delete saved;
            }
            if (before <= 2 || listKind <= 2) SendList();
        } else if (is("a")) {
            if (inLink) EndLink();
            delete static_cast<std::string*>(owner->linkStack_.Pop());
        } else if (is("script") || is("style") || is("title") || is("noscript") || is("iframe")) {
            if (skipDepth > 0) --skipDepth;
        }
    }
};

namespace {

HTMLParserImpl* ImplOf(void* ctx) {
    auto* c = static_cast<htmlParserCtxtPtr>(ctx);
    return static_cast<HTMLParserImpl*>(c->_private);
}

void OnStart(void* ctx, const xmlChar* name, const xmlChar** attrs) {
    ImplOf(ctx)->Start(reinterpret_cast<const char*>(name), attrs);
}
void OnEnd(void* ctx, const xmlChar* name) { ImplOf(ctx)->End(reinterpret_cast<const char*>(name)); }
void OnText(void* ctx, const xmlChar* ch, int len) {
    if (len > 0) ImplOf(ctx)->Text(ch, size_t(len));
}
void OnError(void* ctx, const char*, ...) {
    // libxml2 also reports an unknown tag as an error; that has a bit of its own, and a caller that
    // accepts unknown tags must not find the body rejected as badly formed for it. The error is
    // already in the context's last error when this is called.
    const auto* c = static_cast<const xmlParserCtxt*>(ctx);
    if (c && c->lastError.code == XML_HTML_UNKNOWN_TAG) return;
    ImplOf(ctx)->Flag(kHTMLErrNotWellFormed);
}
void OnWarning(void*, const char*, ...) {}
void OnStructuredError(void* ctx, const xmlError*) {
    if (ctx) ImplOf(ctx)->Flag(kHTMLErrNotWellFormed);
}

}  // namespace

HTMLParser::HTMLParser(CDocTranslator* partner) : partner_(partner) {}

HTMLParser::~HTMLParser() {
    if (impl_) {
        if (impl_->ctxt) htmlFreeParserCtxt(impl_->ctxt);
        delete impl_;
    }
    linkStack_.Dispose();
    listStack_.Dispose();
    styleStack_.Dispose();
}

bool HTMLParser::Init() {
    if (!partner_) return false;
    // A stack without slots would have nowhere to keep what an element saves: no parser then.
    if (!styleStack_.Init(kStyleStackSize, PtrStackDelete<TextFormat>)) return false;
    if (!listStack_.Init(kListStackSize, PtrStackDelete<int16_t>)) return false;
    if (!linkStack_.Init(kLinkStackSize, PtrStackDelete<std::string>)) return false;
    impl_ = new (std::nothrow) HTMLParserImpl;
    if (!impl_) return false;
    impl_->owner = this;
    impl_->partner = partner_;
    std::memset(&impl_->sax, 0, sizeof impl_->sax);
    xmlSAX2InitHtmlDefaultSAXHandler(&impl_->sax);
    impl_->sax.startElement = OnStart;
    impl_->sax.endElement = OnEnd;
    impl_->sax.characters = OnText;
    impl_->sax.ignorableWhitespace = OnText;
    impl_->sax.cdataBlock = nullptr;
    impl_->sax.comment = nullptr;
    impl_->sax.processingInstruction = nullptr;
    impl_->sax.internalSubset = nullptr;
    impl_->sax.startDocument = nullptr;
    impl_->sax.endDocument = nullptr;
    impl_->sax.error = OnError;
    impl_->sax.warning = OnWarning;
    impl_->sax.serror = nullptr;
    impl_->ctxt = htmlCreatePushParserCtxt(&impl_->sax, nullptr, nullptr, 0, nullptr, XML_CHAR_ENCODING_UTF8);
    if (!impl_->ctxt) return false;
    impl_->ctxt->_private = impl_;
    impl_->ctxt->userData = impl_->ctxt;
    htmlCtxtUseOptions(impl_->ctxt, HTML_PARSE_NONET | HTML_PARSE_IGNORE_ENC);
    (void)OnStructuredError;
    return true;
}

void HTMLParser::SetupDefaultFont() {
    if (fontDone_ || !partner_) return;
    fontDone_ = true;
    if (const char* face = GetDefaultFontForCP(partner_->DstCharSet(), nullptr); face && *face) {
        char name[256];
        CharsetConvertString(face, 1252, name, sizeof name, partner_->DstCharSet(), kLineEndNone);
        if (name[0]) partner_->Font(name);
    }
}

int32_t HTMLParser::Parse(const char* text, uint64_t len) {
    if (!impl_ || !impl_->ctxt) return kDTErrNoMemory;
    if (ended_) return 0;
    if (!started_) {
        started_ = true;
        partner_->SetSrcCharSet(65001);
        partner_->Begin();
        impl_->ApplyFormat();
    }
    const bool final = !text && !len;
    std::vector<uint8_t> in(carry_);
    carry_.clear();
    if (text) in.insert(in.end(), text, text + len);
    for (uint8_t c : in)
        if (c > 127) highByte_ = true;
    size_t start = 0;
    if (!bomDone_ && in.size() < 4 && !final) {
        // Too few bytes to tell a byte-order mark: wait for more.
        carry_ = in;
        return 0;
    }
    if (!bomDone_ && (in.size() >= 4 || final)) {
        bomDone_ = true;
        uint16_t cp = codePage;
        const int32_t mark = DetectBOM(in.data(), in.size(), &cp);
        if (mark > 0) {
            codePage = cp;
            start = size_t(mark);
        }
    }
    std::string utf8;
    const uint8_t* p = in.data() + start;
    size_t n = in.size() - start;
    if (codePage == 65001 || codePage == 20000 || codePage == 20005 || codePage == 0) {
        const size_t cut = CleanUtf8(p, n, final, &utf8);
        carry_.assign(p + n - cut, p + n);
    } else {
        while (n) {
            char buf[8192];
            uint16_t s = codePage, d = 65001;
            uint64_t outLen = sizeof buf;
            const uint64_t used =
                CharsetConvert(p, n, &s, buf, &outLen, &d, kLineEndNone, final ? kCSFlagComplete : 0, kNormNone);
            if (used == 0) {
                // A character cut at the end of the piece waits for the rest.
                if (!final && n < 8) carry_.assign(p, p + n);
                break;
            }
            (void)CleanUtf8(reinterpret_cast<const uint8_t*>(buf), size_t(outLen), true, &utf8);
            p += used;
            n -= size_t(used);
        }
    }
    if (!utf8.empty()) {
        // The reader feeds the parser in bounded pieces.
        for (size_t off = 0; off < utf8.size(); off += 65536) {
            const size_t piece = std::min<size_t>(65536, utf8.size() - off);
            htmlParseChunk(impl_->ctxt, utf8.data() + off, int(piece), 0);
        }
    }
    if (final) {
        ended_ = true;
        htmlParseChunk(impl_->ctxt, nullptr, 0, 1);
        impl_->EndLink();
        impl_->ApplyFormat();
        impl_->FlushText();
    }
    const int32_t st = impl_->status;
    impl_->status = 0;
    return st;
}
