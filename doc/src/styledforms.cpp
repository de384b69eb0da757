// The plain-text, URL-list and link-name forms of styled text.
#include "doc/styledforms.h"

#include <cstring>
#include <string>

#include "charset/charset.h"
#include "doc/datapool.h"
#include "doc/styleddoc.h"
#include "zp/zp_endian.h"
#include "zp/zp_resource.h"

namespace {


// Text converted between pages into out (appended), never cut; a plain copy when either page is
// the default one.
bool Convert(const uint8_t* src, uint64_t len, uint16_t from, uint16_t to, std::vector<uint8_t>* out,
             uint8_t flags = kCSFlagComplete) {
    // Empty input succeeds without touching src, which may then be null, and leaves out as it was.
    if (len == 0) return true;
    if (from == kCPDefault || to == kCPDefault) {
        out->insert(out->end(), src, src + len);
        return true;
    }
    // Adds to what out already holds, so callers that want a fresh result clear it first.
    return ConvertAppend(src, len, from, to, out, flags, kNormDefault);
}

// Entry 4 (the anchor text) or 16 (the default link text) of the link string list.
std::string LinkString(int32_t index) {
    unsigned char buf[256];
    // The first byte of the buffer is the length, so the text starts at buf + 1. An empty entry
    // falls through to the built-in default just as a missing one does.
    if (GetListString255(buf, 614, index) && buf[0]) return std::string(reinterpret_cast<char*>(buf + 1), buf[0]);
    return index == 4 ? "Link" : "link";
}

void Style(uint8_t st[60], int32_t kind, uint32_t attributes) {
    InitStyleRecord(st);
    DocRecSet32(st, 0, kind);
    DocRecSet32(st, 4, int32_t(attributes));
}

// Appends text and one run of the same length. Runs carry lengths and no offsets, so the text and
// its run must be added together or later runs would point at the wrong bytes. Pass object -1 for
// a run without an object.
bool AddTextRun(tStyledDoc* d, const std::string& text, int32_t kind, uint32_t attributes, int32_t object) {
    uint8_t st[60];
    Style(st, kind, attributes);
    const int32_t s = d->AddStyle(st);
    if (s < 0) return false;
    d->AppendText(text.data(), uint32_t(text.size()));
    return d->AddRunRecord({int32_t(text.size()), s, object}) >= 0;
}

// Builds a link as three runs: the anchor text, which carries the object, then the visible text
// with attribute 0x400, then a plain space. With anchor "Link" and text "link" the run lengths are
// 4, 4 and 1. A null title is allowed.
bool AddLink(tStyledDoc* d, const char* dest, const char* title, const std::string& text) {
    uint8_t ob[34];
    InitObjectRecord(ob);
    DocRecSet32(ob, 0, 50);
    DocRecSet16(ob, 4, 15);
    const int32_t o = d->AddObject(ob, nullptr, 0, nullptr, nullptr, dest, nullptr, title, nullptr, 0);
    if (o < 0) return false;
    return AddTextRun(d, LinkString(4), 210, 0, o) && AddTextRun(d, text, 208, 0x400, -1) &&
           AddTextRun(d, " ", 208, 0, -1);
}

// Fills the first 16 bytes of the 22-byte mask; the last six stay zero.
void SetMask(tStyledDoc* d, uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3) {
    uint8_t m[22] = {0};
    DocRecSet32(m, 0, int32_t(w0));
    DocRecSet32(m, 4, int32_t(w1));
    DocRecSet32(m, 8, int32_t(w2));
    DocRecSet32(m, 12, int32_t(w3));
    d->SetChangeMask(m);
}

// A pool text up to its first NUL (or its end).
bool PoolText(const tStyledDoc* d, int32_t id, std::string* out) {
    // An unknown id fails and leaves out unchanged, while an existing empty record gives an empty
    // string and success.
    const auto* r = d->Record(id);
    if (!r) return false;
    size_t n = 0;
    while (n < r->size() && (*r)[n] != 0) ++n;
    out->assign(reinterpret_cast<const char*>(r->data()), n);
    return true;
}

// The one link of a document: its payload's destination or title id.
bool OnlyLinkText(const tStyledDoc* d, uint32_t at, std::string* out) {
    uint8_t ob[34];
    if (d->ObjectCount() != 1 || !d->GetObject(0, ob) || DocRecGet32(ob, 0) != 50) return false;
    const auto* payload = d->Record(DocRecGet32(ob, 6));
    if (!payload || payload->size() < kDocLinkSize) return false;
    const int32_t id = int32_t(ZPGetBE32(payload->data() + at));
    // A negative id means the link has no such text, which counts as failure.
    return id >= 0 && PoolText(d, id, out);
}

// Follows two steps: header offset 40 gives a record id, and the first four bytes of that record,
// big-endian, give the id of the URL text.
bool BaseUrl(const tStyledDoc* d, std::string* out) {
    uint8_t h[48];
    d->GetHeader(h);
    const auto* rec = d->Record(DocRecGet32(h, 40));
    if (!rec || rec->size() < 4) return false;
    return PoolText(d, int32_t(ZPGetBE32(rec->data())), out);
}

}  // namespace

bool ReadPlainText(tStyledDoc* d, const uint8_t* data, uint64_t len, int32_t kind, uint16_t cp) {
    if (!d || (!data && len)) return false;
    // The reset comes before the conversion, so a failure further down does not bring the previous
    // content back.
    d->Reset(1);
    // The kind picks a page just when the caller gave none; an explicit cp wins.
    if (cp == kCPDefault) cp = kind == 6 ? uint16_t(kCPUTF16LE) : kind == 39 ? uint16_t(kCPUTF8) : GetResourceCharset();
    std::vector<uint8_t> text;
    if (!Convert(data, len, cp, kCPUTF8, &text, kCSFlagComplete | kCSFlagReadBOM)) return false;
    // Run lengths are signed 32-bit, so longer text could not be described by the single run added
    // below.
    if (text.size() > uint64_t(INT32_MAX)) return false;
    d->AppendText(text.data(), uint32_t(text.size()));
    d->SetTextCharset(kCPUTF8);
    uint8_t st[60];
    Style(st, 208, 0);
    const int32_t s = d->AddStyle(st);
    if (s < 0 || d->AddRunRecord({int32_t(text.size()), s, -1}) < 0) return false;
    if (text.empty()) return false;
    SetMask(d, 0, 0, 0, 0);  // storing sets the used-bit 0x4
    return true;
}

// Walks the runs in order, summing their lengths to find each one's bytes in the text, and gathers
// the output in the document's own charset before one final conversion. Failures inside the loop
// leave out untouched.
bool WritePlainText(const tStyledDoc* d, std::vector<uint8_t>* out, uint16_t cp) {
    if (!d || !out || d->Text().empty()) return false;
    const std::vector<uint8_t>& text = d->Text();
    std::vector<uint8_t> collected;
    int64_t pos = 0;
    bool lastWasTable = false;
    for (int32_t i = 0; i < d->RunCount(); ++i) {
        tRunRecord run;
        if (!d->GetRunRecord(i, &run)) return false;
        const int64_t len = run.length > 0 ? run.length : 0;
        // Both ends are clamped to the text. With 10 bytes of text and runs of 8 and 5, the second
        // run covers bytes 8 to 10, and runs after it are empty.
        const int64_t start = pos < int64_t(text.size()) ? pos : int64_t(text.size());
        const int64_t end = pos + len < int64_t(text.size()) ? pos + len : int64_t(text.size());
        pos += len;
        uint8_t ob[34];
        const bool hasObject = run.object >= 0 && d->GetObject(run.object, ob);
        bool keepText = true;
        if (hasObject && DocRecGet32(ob, 0) == 221) {
            const auto* cell = d->Record(DocRecGet32(ob, 6));
            // A missing or short cell record gives flags of 0, so the run's text is kept.
            const uint16_t flags = cell && cell->size() >= 2 ? ZPGetBE16(cell->data()) : 0;
            if (flags & (0x10 | 0x40)) {
                // A flagged cell run is replaced by a carriage return, except for the first 221
                // run after a 220 run. For 220, 221, 221 with both cells flagged, one return is
                // written. Other runs in between do not reset lastWasTable.
                if (!lastWasTable) collected.push_back('\r');
                keepText = false;
            }
            lastWasTable = false;
        } else if (hasObject && DocRecGet32(ob, 0) == 220) {
            keepText = false;
            lastWasTable = true;
        }
        if (keepText) {
            // A list paragraph: its style names a list format of a list kind.
            uint8_t st[60];
            bool list = false;
            uint16_t bullet = 0x2022;
            if (run.style >= 0 && d->GetStyle(run.style, st)) {
                uint8_t numSpec[28];
                const int16_t section = DocRecGet16(st, 18);
                if (section >= 0 && d->GetNumSpec(section, numSpec) && DocRecGet16(numSpec, 0) != 0) {
                    const bool picture = hasObject && DocRecGet32(ob, 0) == 49;
                    const uint16_t kind54 = uint16_t(DocRecGet16(st, 54));
                    // A run counts as a list item if its style kind is 208, or if it holds a kind
                    // 49 object and the value at style offset 54 is 3 to 5.
                    list = DocRecGet32(st, 0) == 208 || (picture && kind54 >= 3 && kind54 <= 5);
                    bullet = uint16_t(DocRecGet16(numSpec, 8));
                }
            }
            if (list) {
                std::vector<uint8_t> mark;
                // The bullet goes out low byte first to match UTF-16LE: 0x2022 becomes 22 20.
                const uint8_t unit[2] = {uint8_t(bullet), uint8_t(bullet >> 8)};
                if (!Convert(unit, 2, kCPUTF16LE, kCPUTF8, &mark)) return false;
                mark.push_back('\t');
                // Looks at the byte before the run, so a run starting mid-paragraph gets no second
                // mark. The start of the text counts as a paragraph start.
                uint8_t before = start > 0 ? text[size_t(start - 1)] : '\r';
                for (int64_t k = start; k < end; ++k) {
                    const uint8_t c = text[size_t(k)];
                    // Empty paragraphs get no mark: "a\r\rb" becomes mark, a, two returns, mark,
                    // b.
                    if (before == '\r' && c != '\r') collected.insert(collected.end(), mark.begin(), mark.end());
                    collected.push_back(c);
                    before = c;
                }
            } else {
                collected.insert(collected.end(), text.begin() + start, text.begin() + end);
            }
        }
        if (!d->Progress()) return false;
    }
    out->clear();
    if (!Convert(collected.data(), collected.size(), d->TextCharset(), cp, out)) return false;
    return !out->empty();
}

bool WritePlainTextCRLF(const tStyledDoc* d, std::vector<uint8_t>* out, uint16_t cp) {
    if (!d || !out || d->Text().empty()) return false;
    std::vector<uint8_t> plain;
    // Asks for the document's own charset so that line ends are expanded before the real
    // conversion. Adding a single '\n' byte after converting to UTF-16 would break the two-byte
    // units.
    if (!WritePlainText(d, &plain, d->TextCharset())) return false;
    std::vector<uint8_t> expanded;
    expanded.reserve(plain.size() + plain.size() / 16);
    for (uint8_t c : plain) {
        expanded.push_back(c);
        if (c == '\r') expanded.push_back('\n');
    }
    out->clear();
    if (!Convert(expanded.data(), expanded.size(), d->TextCharset(), cp, out)) return false;
    return !out->empty();
}

// Takes NUL-separated URLs and adds a link for each non-empty one, all showing the same default
// text, after a leading space. For "a\0\0b" that makes two links.
bool ReadUrlList(tStyledDoc* d, const uint8_t* data, uint64_t len, uint16_t cp) {
    if (!d || (!data && len)) return false;
    d->Reset(1);
    const std::string urls(reinterpret_cast<const char*>(data), size_t(len));
    if (!AddTextRun(d, " ", 208, 0, -1)) return false;
    const std::string text = LinkString(16);
    for (size_t pos = 0; pos < urls.size();) {
        size_t end = urls.find('\0', pos);
        // The last URL may lack its NUL; pos then moves past the end and the loop stops.
        if (end == std::string::npos) end = urls.size();
        const std::string url = urls.substr(pos, end - pos);
        pos = end + 1;
        if (url.empty()) continue;
        if (!AddLink(d, url.c_str(), nullptr, text) || !d->Progress()) return false;
    }
    SetMask(d, 0xffffff1fu, 0, 0, 0xffffffffu);
    // This labels the text without converting it: the URLs are stored as the bytes given.
    d->SetTextCharset(cp);
    return true;
}

// The result depends on the document's sole object: a kind 50 link gives its destination, kind 51
// gives the base URL with '#' and a name. Anything else, including several objects, gives the base
// URL.
bool WriteUrlList(const tStyledDoc* d, std::vector<uint8_t>* out) {
    if (!d || !out) return false;
    out->clear();
    std::string url, base;
    uint8_t ob[34];
    if (d->ObjectCount() == 1 && d->GetObject(0, ob)) {
        if (DocRecGet32(ob, 0) == 50) {
            // A link with an unreadable destination fails here and does not fall back to the base
            // URL.
            if (!OnlyLinkText(d, 0, &url)) return false;
            out->assign(url.begin(), url.end());
            return true;
        }
        if (DocRecGet32(ob, 0) == 51) {
            if (DocRecGet32(ob, 6) < 0 || !BaseUrl(d, &base)) return false;
            out->assign(base.begin(), base.end());
            std::string name;
            // If the name's text cannot be found, the base URL is still written, without the '#'.
            if (PoolText(d, DocRecGet32(ob, 6), &name)) {
                out->push_back('#');
                out->insert(out->end(), name.begin(), name.end());
            }
            out->push_back(0);
            return true;
        }
    }
    if (!BaseUrl(d, &base)) return false;
    out->assign(base.begin(), base.end());
    out->push_back(0);
    return true;
}

bool ReadLinkName(tStyledDoc* d, const uint8_t* data, uint64_t len, uint16_t cp) {
    if (!d || (!data && len)) return false;
    std::string name;
    // A single byte is treated as no name.
    if (len > 1) {
        name.assign(reinterpret_cast<const char*>(data), size_t(len));
        name = name.substr(0, name.find('\0'));
    }
    std::vector<uint8_t> current;
    // The URL comes from the document's present content, so it must be fetched before the reset.
    // If there is none, the document stays unchanged.
    if (!WriteUrlList(d, &current)) return false;
    std::string url(current.begin(), current.end());
    // Cuts at the first NUL if there is one, as WriteUrlList ends some of its results with a NUL
    // and others without.
    url = url.substr(0, url.find('\0'));
    d->Reset(1);
    if (!AddTextRun(d, " ", 208, 0, -1)) return false;
    // The name serves as both title and visible text. Without one, the title is null and the
    // default link text is shown.
    if (!AddLink(d, url.c_str(), name.empty() ? nullptr : name.c_str(), name.empty() ? LinkString(16) : name))
        return false;
    d->SetTextCharset(cp);
    return true;
}

bool WriteLinkName(const tStyledDoc* d, std::vector<uint8_t>* out) {
    std::string title;
    if (!d || !out || !OnlyLinkText(d, 8, &title)) return false;
    out->assign(title.begin(), title.end());
    out->push_back(0);
    return true;
}

// Returns the number of bytes the style data occupies, or -1 if it is malformed or cut short;
// bytes after it are allowed. With one font name of 5 characters, 2 runs and one short style, the
// result is 10 + 6 + 6 + 3 = 25.
int64_t CheckStyleData(const uint8_t* data, uint64_t len) {
    if (!data || len < 10 || data[0] != 0) return -1;
    const uint32_t fonts = data[4], runs = ZPGetBE16(data + 6), styles = ZPGetBE16(data + 8);
    if (styles >= 256 || runs >= 65535) return -1;
    uint64_t off = 10;
    for (uint32_t i = 0; i < fonts; ++i) {
        // Checked before the length byte is read; the second check then covers the name itself.
        if (off >= len) return -1;
        off += 1 + uint64_t(data[off]);
        if (off > len) return -1;
    }
    // Run entries are three bytes each and are skipped without looking at their contents.
    off += 3 * uint64_t(runs);
    if (off > len) return -1;
    for (uint32_t i = 0; i < styles; ++i) {
        // Three bytes must be present before the second one can be tested; its high bit marks a
        // six-byte entry, which is then checked again at full size.
        if (off + 3 > len) return -1;
        const uint64_t size = (data[off + 1] & 0x80) ? 6 : 3;
        if (off + size > len) return -1;
        off += size;
    }
    return int64_t(off);
}
