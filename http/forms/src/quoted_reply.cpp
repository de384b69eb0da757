// The body of a reply: the quoted text of the source message (or the text the request gave) in
// the form's code page, its styled text marked as quoted with its runs kept on the converted
// characters, and the quote header that names the sender and the source's date.
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "body_parts.h"
#include "data/item_name.h"
#include "data/ml_item.h"
#include "doc/styleddoc.h"
#include "http/forms/body_style.h"
#include "http/forms/form_reception.h"
#include "http/forms/form_state.h"
#include "http/http_session.h"
#include "zp/zp_log.h"

using namespace bodystyle;

namespace {

constexpr int32_t kQuoteHeaders = 142;
constexpr int32_t kObjectPicture = 49;

struct ReplyWork {
    CICHTTP& s;
    FormCore& core;
    const BodyStyleRecord& record;
    uint16_t formCP, sourceCP, serverCP;
    bool rtl;
    tStyledDoc doc;
};

bool OnlyWhiteSpace(const std::string& text) {
    for (unsigned char c : text)
        if (!isspace(c)) return false;
    return true;
}

// Bytes of the characters of [p, p + n) in a code page, a CR LF pair as one character.
std::vector<size_t> CharacterEnds(const char* p, size_t n, uint16_t cp) {
    std::vector<size_t> ends;
    size_t at = 0;
    while (at < n) {
        size_t next;
        if (p[at] == '\r' && at + 1 < n && p[at + 1] == '\n') next = at + 2;
        else next = size_t(NextCharCP(p, p + at, cp) - p);
        if (next <= at) next = at + 1;
        if (next > n) next = n;
        ends.push_back(next);
        at = next;
    }
    return ends;
}

// A run of the default style over text[from, from + length) appended to doc.
bool AddRun(ReplyWork& w, tStyledDoc& doc, const std::string& text, size_t from, size_t length, uint32_t style32At4,
            uint16_t flags42) {
    if (!length) return true;
    tStyleSet set;
    uint8_t font[10];
    DefaultRunFormat(w.record, w.formCP, w.rtl, style32At4, flags42, font, &set);
    set.length = int64_t(length);
    set.LendText(reinterpret_cast<const uint8_t*>(text.data() + from), length);
    return doc.AppendRun(set);
}

// The runs of from appended to to, as they are.
bool CopyRuns(const tStyledDoc& from, tStyledDoc& to, uint16_t cp) {
    for (int32_t i = 0; i < from.RunCount(); i++) {
        tStyleSet set;
        if (!from.GetRunFormat(i, &set, nullptr, cp) || !to.AppendRun(set)) return false;
    }
    return true;
}

// The source's styled text, every style marked quoted and every picture unlinked from its
// attachment, its runs measured again on the converted text when the pages differ and one of them
// is a multibyte page. False when the source has none that loads.
bool CopySourceStyles(ReplyWork& w, const std::string& sourceText, const std::string& converted) {
    std::string held;
    if (w.core.DocEditSize() == 0 || w.core.ReadObjectData(42, &held) != 0 || held.empty()) return false;
    tStyledDoc source;
    if (source.SetData(reinterpret_cast<const uint8_t*>(held.data()), held.size(), 13, w.sourceCP) != 0 ||
        source.RunCount() == 0)
        return false;
    const bool realign = w.sourceCP != w.formCP && (IsMultiByteCP(w.sourceCP) || IsMultiByteCP(w.formCP));
    const std::vector<size_t> sourceEnds =
        realign ? CharacterEnds(sourceText.data(), sourceText.size(), w.sourceCP) : std::vector<size_t>();
    const std::vector<size_t> convertedEnds =
        realign ? CharacterEnds(converted.data(), converted.size(), w.formCP) : std::vector<size_t>();
    size_t sourceAt = 0, convertedAt = 0, sourceChar = 0, convertedChar = 0, sinceYield = 0;
    for (int32_t i = 0; i < source.RunCount(); i++) {
        tStyleSet set;
        int64_t position = 0;
        if (!source.GetRunFormat(i, &set, &position, w.sourceCP)) continue;
        uint8_t style[60], object[34];
        if (set.GetStyle(style)) {
            DocRecSet32(style, 4, int32_t(uint32_t(DocRecGet32(style, 4)) | kStyleQuoted));
            set.SetStyle(style);
        }
        if (set.GetObject(object) && DocRecGet32(object, 0) == kObjectPicture) {
            DocRecSet32(object, 22, -1);
            set.SetObject(object);
        }
        int64_t length = set.length;
        if (realign) {
            // As many characters as the run held in the source, walked in the converted text.
            const size_t sourceEnd = sourceAt + size_t(length > 0 ? length : 0);
            size_t chars = 0;
            while (sourceChar < sourceEnds.size() && sourceEnds[sourceChar] <= sourceEnd) sourceChar++, chars++;
            if (sourceChar < sourceEnds.size() && sourceEnd > (sourceChar ? sourceEnds[sourceChar - 1] : 0))
                sourceChar++, chars++;  // a character the run ends inside counts to this run
            sourceAt = sourceEnd;
            size_t walked = convertedAt;
            for (; chars && convertedChar < convertedEnds.size(); chars--) walked = convertedEnds[convertedChar++];
            length = int64_t(walked - convertedAt);
            sinceYield += size_t(set.length > 0 ? set.length : 0);
            if (sinceYield >= 16384) {
                sinceYield = 0;
                w.s.CoreYield();
            }
        }
        const size_t textAt = realign ? convertedAt : size_t(position);
        set.length = length;
        if (textAt < converted.size() && length > 0) {
            const size_t n = size_t(length) < converted.size() - textAt ? size_t(length) : converted.size() - textAt;
            set.LendText(reinterpret_cast<const uint8_t*>(converted.data() + textAt), n);
        } else {
            set.TakeText(std::vector<uint8_t>());
        }
        convertedAt = textAt + size_t(length > 0 ? length : 0);
        if (!w.doc.AppendRun(set)) return false;
    }
    return true;
}

// The quote header of the source message: "^1 Writes:", or with quote style 3 "On ^2 at ^3, ^1 ^0
// Wrote:", ended by one CR.
std::string QuoteHeader(ReplyWork& w) {
    std::string sender;
    const MLItem* who = nullptr;
    std::vector<MLItem> people;
    // The sender among the message's people: a row of kind 8, else the first row of the
    // originators (kind 34) as the core server lists them; else the message's own row.
    const ZPErr rows = w.core.PeopleRows(&people);
    HTTPLog(7, "BuildQuotedReply: %zu people (%d)", people.size(), int(rows));
    if (rows == 0) {
        for (const MLItem& p : people)
            if (p.ObjType == 8 && !who) who = &p;
        for (const MLItem& p : people)
            if (p.ObjType == 34 && p.Index == 0 && !who) who = &p;
    }
    if (!who) who = w.core.ObjectItem();
    if (who) {
        const std::string_view name = MLItemNameView(who);
        AppendConverted(name.data(), name.size(), w.serverCP, w.formCP, kLineEndNone, nullptr, &sender);
    }
    if (sender.size() > 255) sender.resize(255);
    char format[2048] = {}, date[4096] = {}, time[256] = {};
    if (w.record.quoteStyle == 3) {
        uint32_t when = 0;
        if (const uint8_t* header = w.core.ObjectHeader()) memcpy(&when, header, 4);
        if (!when && w.core.ObjectItem()) when = w.core.ObjectItem()->changeStamp;
        const uint32_t zone = uint32_t(w.core.SysProfileNumber(7007));
        w.core.FormatDate(when, "LONG", zone, date, sizeof date);
        w.core.FormatDate(when, "TIME", zone, time, sizeof time);
        w.core.ResString(kQuoteHeaders, 5, format, sizeof format, w.formCP);
        if (!format[0]) snprintf(format, sizeof format, "%s", "On ^2 at ^3, ^1 ^0 Wrote:");
    } else {
        w.core.ResString(kQuoteHeaders, 7, format, sizeof format, w.formCP);
        if (!format[0]) snprintf(format, sizeof format, "%s", "^1 Writes:");
    }
    char out[2048];
    size_t n = FormatCaretText(format, {"", sender.c_str(), date, time}, out, sizeof out);
    std::string header(out, n);
    if (!header.empty() && header.back() == '\n') {
        header.pop_back();
        if (header.empty() || header.back() != '\r') header.push_back('\r');
    }
    if ((header.empty() || header.back() != '\r') && header.size() < 2047) header.push_back('\r');
    return header;
}

// The source's body converted into the form's page and its styled text; false when there is
// nothing to quote.
bool QuoteSourceBody(ReplyWork& w, std::string* text, ZPErr* failure) {
    std::string body;
    if ((*failure = w.core.ReadObjectData(6, &body)) != 0) return false;
    if (body.empty() && w.core.AlternateBodySize() != 0) {
        if ((*failure = w.core.FillObject()) != 0) return false;
        if ((*failure = w.core.ReadObjectData(6, &body)) != 0) return false;
    }
    if (OnlyWhiteSpace(body)) return false;
    AppendConverted(body.data(), body.size(), w.sourceCP, w.formCP, kLineEndNone, &w.s, text);
    if (!CopySourceStyles(w, body, *text)) {
        w.doc.Reset(0);
        w.doc.SetTextCharset(w.formCP);
        if (!AddRun(w, w.doc, *text, 0, text->size(), kStyleQuoted, 0)) *failure = 1002;
    }
    return *failure == 0;
}

}  // namespace

ZPErr BuildQuotedReply(CICHTTP& s, BodyStyleRecord* r, std::string* text, std::vector<uint8_t>* styled,
                       uint16_t formCP) {
    if (!r || !text || !styled) return 7001;
    FormCore& core = *FormStateOf(s).core;
    if (!core.ObjectItem()) return 1015;
    ReplyWork w{s, core, *r, formCP, 0, core.ServerCodePage(), IsRightToLeft(s), {}};
    uint16_t incoming = 0;
    ChooseFormCodePages(w.serverCP, core.ObjectHeader(), &incoming, &w.sourceCP);
    if (ZPErr e = core.WaitForObject()) return e;
    text->clear();
    styled->clear();
    w.doc.SetTextCharset(formCP);
    ZPErr failure = 0;
    bool quoted = false;
    if (r->text && r->text[0]) {
        // The request's own text: quoted when it came as the text to quote, else the reply's
        // first text as it is.
        AppendConverted(r->text, strlen(r->text), w.serverCP, formCP, kLineEndNone, &s, text);
        quoted = r->quote != 0;
        if (!AddRun(w, w.doc, *text, 0, text->size(), quoted ? kStyleQuoted : 0, 0)) return 1002;
    } else if (r->quote) {
        quoted = QuoteSourceBody(w, text, &failure);
        if (failure) return failure;
    }
    if (text->empty()) return 0;
    // The header's run first, then the quote's, then the line end that closes the quote.
    tStyledDoc doc;
    doc.SetTextCharset(formCP);
    if (quoted) {
        const std::string header = QuoteHeader(w);
        text->insert(0, header);
        if (!AddRun(w, doc, *text, 0, header.size(), 0, kFlagHeader)) return 1002;
    }
    if (!CopyRuns(w.doc, doc, formCP)) return 1002;
    if (!r->appendSignature) {
        text->push_back('\r');
        if (!AddRun(w, doc, *text, text->size() - 1, 1, 0, 0)) return 1002;
    }
    if (!doc.GetData(styled, 13, formCP)) styled->clear();
    HTTPLog(7, "BuildQuotedReply: %zu bytes of text, %zu of styled text", text->size(), styled->size());
    return 0;
}
