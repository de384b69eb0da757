// The CardDAV and CalDAV query filters: parsed from the request's XML once, then asked about each
// item's vCard or iCalendar text. Every text compared comes from the request or from the store;
// nothing is written anywhere, and a text that does not parse simply fails the filter.
#include "http/dav/dav_filters.h"

#include <strings.h>

#include <cstring>
#include <memory>
#include <new>

#include "charset/cptext.h"
#include "http/dav/dav_xml.h"
#include "mime/vparsers.h"
#include "zp/zp_codepage.h"

namespace {

// Decides whether a stored vCard or iCalendar text passes the filter of a CardDAV or CalDAV query.
// Parse turns the request's filter element into a list of property filters kept in the matcher,
// and Match then runs that list over each item's text, so Parse has to come first. Each property
// filter looks up its properties in the parsed text and hands values and parameters to
// DAVTextMatches, which compares under the collation the request named. An empty list accepts
// every item without parsing it.
constexpr uint16_t kUTF8 = kCPUTF8;

enum class Collation { kOctet, kASCII, kUnicode };

// Any other name, the empty one included, falls back to ASCII case folding rather than failing the
// request.
Collation CollationOf(const std::string& name) {
    if (name == "i;octet") return Collation::kOctet;
    if (name == "i;unicode-casemap") return Collation::kUnicode;
    return Collation::kASCII;
}

// The lower case of a character of the Latin, Greek and Cyrillic blocks (others stay).
uint32_t LowerCase(uint32_t c) {
    if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 0x20 : c;
    // In these blocks the lower case lies 0x20 higher. U+00D7 is the multiplication sign and
    // U+03A2 is unassigned, so neither may be shifted.
    if ((c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3AB && c != 0x3A2) || (c >= 0x410 && c <= 0x42F))
        return c + 0x20;
    if (c >= 0x400 && c <= 0x40F) return c + 0x50;
    // Has to come before the pair rule, which would turn U+0178 into U+0179, a different letter,
    // instead of U+00FF.
    if (c == 0x178) return 0xFF;
    // The excluded code points have no partner next to them, so the odd and even rule would turn
    // them into unrelated letters.
    if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17F) {
        // Pairs: even upper, odd lower; from 0x139 to 0x148 and 0x179 to 0x17E odd upper.
        const bool oddUpper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
        // U+0100 is even and upper, giving U+0101; U+0139 is odd and upper in its range, giving
        // U+013A. Letters already lower stay.
        return oddUpper ? (c % 2 ? c + 1 : c) : (c % 2 ? c : c + 1);
    }
    return c;
}

// UTF-8 text with every character in its lower case; bytes that are no UTF-8 stay as they are.
std::string Folded(const char* text) {
    std::string out;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    while (*p) {
        const unsigned char b = *p;
        // The lead byte gives the length of the sequence. A stray continuation byte, or one from
        // 0xF8 up, gets 0 and counts as invalid.
        const size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
        bool valid = n > 0;
        // The lead byte's payload bits start the code point and each continuation byte adds six:
        // C3 84 gives 3, then 0xC4, which folds to 0xE4 and is written as C3 A4.
        uint32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
        for (size_t i = 1; valid && i < n; i++) {
            // The terminating zero is no continuation byte, so a sequence cut off at the end of
            // the text stops here and nothing beyond the terminator is read.
            if ((p[i] & 0xC0) != 0x80) valid = false;
            else c = (c << 6) | (p[i] & 0x3F);
        }
        if (!valid) {
            // Only one byte is passed over, so a valid character right after a broken sequence is
            // still decoded and folded.
            out += char(b);
            p++;
            continue;
        }
        c = LowerCase(c);
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
        p += n;
    }
    return out;
}

bool CollatedEqual(Collation c, const char* a, const char* b) {
    switch (c) {
        case Collation::kOctet: return strcmp(a, b) == 0;
        case Collation::kUnicode: return Folded(a) == Folded(b);
        default: return strcasecmp(a, b) == 0;
    }
}

// The first occurrence of part in text under the collation; null when none.
const char* CollatedFind(Collation c, const char* text, const char* part) {
    // An empty part is found at the very start, which makes both "contains" and "starts-with" pass
    // for an empty text-match.
    if (!*part) return text;
    switch (c) {
        case Collation::kOctet: return strstr(text, part);
        case Collation::kUnicode: {
            // Folding keeps the length of these characters' encodings, so an offset in the folded
            // text is one in the text.
            const std::string t = Folded(text), p = Folded(part);
            // The offset is only usable when folding kept the length. An overlong form breaks
            // that: C1 81 decodes to 0x41 and comes out as the single byte "a". Such texts go to
            // StrCaseStrCP, which searches the original bytes.
            const size_t at = t.size() == strlen(text) ? t.find(p) : std::string::npos;
            if (at != std::string::npos) return text + at;
            return t.size() == strlen(text) ? nullptr : StrCaseStrCP(text, part, kUTF8);
        }
        default: break;
    }
    const size_t n = strlen(part);
    // strncasecmp stops at the terminator, so a part longer than what is left of the text simply
    // does not match.
    for (const char* p = text; *p; p++)
        if (strncasecmp(p, part, n) == 0) return p;
    return nullptr;
}

// An absent attribute and an empty one look alike to the caller; where the difference matters,
// AttributeValue is asked directly.
std::string AttributeOf(DAVXMLElement* e, const char* name) {
    std::string v;
    return e->AttributeValue(name, &v) ? v : std::string();
}

std::string TextOf(DAVXMLElement* e) {
    size_t n = 0;
    const char* t = e->Text(&n);
    return std::string(t ? t : "", t ? n : 0);
}

// A text-match element into m. cardDAV: the match-type attribute is read (CalDAV's is always
// contains). 1007 for a value the grammar does not have.
int32_t ReadTextMatch(DAVXMLElement* e, bool cardDAV, DAVTextMatch* m) {
    m->present = true;
    // The default when match-type is absent, and the fixed choice for CalDAV, where the attribute
    // is not even looked at.
    m->matchType = kDAVMatchContains;
    std::string type;
    if (cardDAV && e->AttributeValue("match-type", &type)) {
        if (type == "equals") m->matchType = kDAVMatchEquals;
        else if (type == "contains") m->matchType = kDAVMatchContains;
        else if (type == "starts-with") m->matchType = kDAVMatchStartsWith;
        else if (type == "ends-with") m->matchType = kDAVMatchEndsWith;
        else return kDAVFilterBad;
    }
    std::string collation;
    m->collation = e->AttributeValue("collation", &collation) ? collation : "i;ascii-casemap";
    std::string negate;
    m->negate = false;
    if (e->AttributeValue("negate-condition", &negate)) {
        // Only the exact words "yes" and "no" are accepted; an absent attribute means no negation.
        if (negate == "yes") m->negate = true;
        else if (negate != "no") return kDAVFilterBad;
    }
    m->text = TextOf(e);
    return kDAVFilterOK;
}

// The children of a prop-filter (is-not-defined, text-match, param-filter) into f.
int32_t ReadPropFilter(DAVXMLElement* e, const char* uri, bool cardDAV, DAVPropFilter* f) {
    f->property = AttributeOf(e, "name");
    // The element itself keeps the position of its child walk. The inner loop below walks c
    // instead of e, so the two walks do not disturb each other.
    for (DAVXMLElement* c = e->FirstChild(); c; c = e->NextChild()) {
        if (c->Is("is-not-defined", uri)) {
            f->notDefined = true;
        } else if (c->Is("text-match", uri)) {
            // There is one match per property filter, so a later text-match replaces an earlier
            // one.
            if (int32_t r = ReadTextMatch(c, cardDAV, &f->match)) return r;
        } else if (c->Is("param-filter", uri)) {
            std::string name;
            // A param-filter without a name is passed over and does not fail the request.
            if (!c->AttributeValue("name", &name)) continue;
            DAVParamFilter p;
            p.name = name;
            for (DAVXMLElement* pc = c->FirstChild(); pc; pc = c->NextChild()) {
                if (pc->Is("is-not-defined", uri)) p.notDefined = true;
                else if (pc->Is("text-match", uri))
                    if (int32_t r = ReadTextMatch(pc, cardDAV, &p.match)) return r;
            }
            f->params.push_back(std::move(p));
        }
    }
    return kDAVFilterOK;
}

// Whether a present property passes the filter's parameter filters.
bool ParamsPass(const DAVPropFilter& f, tVCardItem* property) {
    // Every parameter filter has to pass, so a property passes at once when there are none. Names
    // are compared without regard to case, and only the first parameter of a name is tested.
    for (const DAVParamFilter& p : f.params) {
        const tVCardParam* found = nullptr;
        for (const tVCardParam* q = property->params; q && !found; q = q->next)
            if (q->name && strcasecmp(q->name, p.name.c_str()) == 0) found = q;
        if (!found) {
            // A missing parameter satisfies "is not defined" and fails any other test, a negated
            // text-match included.
            if (!p.notDefined) return false;
            continue;
        }
        if (p.notDefined) return false;
        if (p.match.present && !DAVTextMatches(p.match, found->value ? found->value : "")) return false;
    }
    return true;
}

// One prop-filter against the parsed text, its properties looked up in group (null: none).
bool PropFilterPasses(const DAVPropFilter& f, CVCardParser& parser, const char* group) {
    tVCardItem* first = parser.FindFirstItem(f.property.c_str(), group);
    if (!first) return f.notDefined;
    // A property that is there fails "is not defined".
    if (f.notDefined) return false;
    // One and the same property must pass both the text match and the parameter filters. With TEL
    // 123 of type home and TEL 456 of type work, a filter for 123 and work finds nothing. The
    // parser holds the search position, so no other lookup may run on it inside this loop.
    for (tVCardItem* item = first; item; item = parser.FindNextItem(f.property.c_str(), group)) {
        if (f.match.present && !DAVTextMatches(f.match, item->value ? item->value : "")) continue;
        if (ParamsPass(f, item)) return true;
    }
    return false;
}

// The text parsed whole; false when it does not parse or holds nothing.
bool ParseText(CVCardParser& parser, const char* text, size_t length) {
    if (!text || !length) return false;
    // Two calls, the text first and then one without data; both have to report kVParseOK before
    // the items are counted.
    if (parser.vCardParse(text, length) != kVParseOK) return false;
    if (parser.vCardParse(nullptr, 0) != kVParseOK) return false;
    return parser.Count() > 0;
}

bool ComponentNamed(DAVXMLElement* e, const char* uri, const char* name) {
    std::string v;
    return e && e->Is("comp-filter", uri) && e->AttributeValue("name", &v) && strcasecmp(v.c_str(), name) == 0;
}

}  // namespace

bool DAVTextMatches(const DAVTextMatch& m, const char* value) {
    const Collation c = CollationOf(m.collation);
    const char* text = m.text.c_str();
    bool pass;
    switch (m.matchType) {
        case kDAVMatchEquals: pass = CollatedEqual(c, value, text); break;
        // CollatedFind returns the first occurrence, so the value starts with the text exactly
        // when that occurrence is the value's own beginning.
        case kDAVMatchStartsWith: pass = CollatedFind(c, value, text) == value; break;
        case kDAVMatchEndsWith: {
            const size_t v = strlen(value), t = m.text.size();
            // The tail of the value is compared: for "Report.TXT" and ".txt" the lengths are 10
            // and 4, so the comparison starts at offset 6. The length test keeps that offset from
            // going below zero.
            pass = t <= v && CollatedEqual(c, value + (v - t), text);
            break;
        }
        default: pass = CollatedFind(c, value, text) != nullptr; break;
    }
    // Negation applies to one value at a time. With several properties of the same name, a negated
    // filter passes as soon as one of them lacks the text.
    return m.negate ? !pass : pass;
}

int32_t CCardDAVMatch::Parse(DAVXMLElement* element) {
    if (!element) return kDAVFilterOK;
    DAVXMLElement* filter = nullptr;
    for (DAVXMLElement* c = element->FirstChild(); c && !filter; c = element->NextChild())
        if (c->Is("filter", kCardDAVNamespace)) filter = c;
    // Without a filter the list stays empty, and Match then accepts every item.
    if (!filter) return kDAVFilterOK;
    std::string test;
    if (filter->AttributeValue("test", &test)) {
        if (test == "anyof") fTest = kAnyOf;
        else if (test == "allof") fTest = kAllOf;
        else return kDAVFilterBad;
    }
    for (DAVXMLElement* c = filter->FirstChild(); c; c = filter->NextChild()) {
        std::string name;
        // Children that are no prop-filter, or carry no name, are passed over.
        if (!c->Is("prop-filter", kCardDAVNamespace) || !c->AttributeValue("name", &name)) continue;
        DAVPropFilter f;
        if (int32_t r = ReadPropFilter(c, kCardDAVNamespace, true, &f)) return r;
        try {
            fItems.push_back(std::move(f));
        } catch (const std::bad_alloc&) {
            return kDAVFilterNoMemory;
        }
    }
    return kDAVFilterOK;
}

bool CCardDAVMatch::Match(const char* text, size_t length) {
    if (fItems.empty()) return true;
    std::unique_ptr<CVCardParser> parser(new (std::nothrow) CVCardParser());
    if (!parser || !ParseText(*parser, text, length)) return false;
    bool result = false;
    for (DAVPropFilter& f : fItems) {
        result = PropFilterPasses(f, *parser, nullptr);
        f.matched = result;
        // The loop stops once the outcome is settled, so result is that of the last filter tested:
        // anyof over fail, pass ends true at the second, while allof over pass, fail ends false
        // there.
        if (fTest == kAnyOf && result) break;
        if (fTest == kAllOf && !result) break;
    }
    // The flags belong to a single item; they are cleared so that nothing carries over to the next
    // text.
    for (DAVPropFilter& f : fItems) f.matched = false;
    return result;
}

int32_t CCalDAVMatch::Parse(DAVXMLElement* element) {
    if (!element) return kDAVFilterOK;
    DAVXMLElement* filter = nullptr;
    for (DAVXMLElement* c = element->FirstChild(); c && !filter; c = element->NextChild())
        if (c->Is("filter", kCalDAVNamespace)) filter = c;
    if (!filter) return kDAVFilterOK;
    // Only the first child is looked at, here and one level below. If it is not the VCALENDAR
    // component filter, no property filters are stored.
    DAVXMLElement* calendar = filter->FirstChild();
    if (!ComponentNamed(calendar, kCalDAVNamespace, "VCALENDAR")) return kDAVFilterOK;
    DAVXMLElement* inner = calendar->FirstChild();
    if (!inner || !inner->Is("comp-filter", kCalDAVNamespace)) return kDAVFilterOK;
    std::string component = AttributeOf(inner, "name");
    // The cast matters because toupper is undefined for negative values, which a plain char above
    // 0x7F can have.
    for (char& ch : component) ch = char(toupper(static_cast<unsigned char>(ch)));
    // Component names outside these three, an empty one included, are refused with kDAVFilterBad.
    if (component != "VEVENT" && component != "VTODO" && component != "VALARM") return kDAVFilterBad;
    fComponent = component;
    for (DAVXMLElement* c = inner->FirstChild(); c; c = inner->NextChild()) {
        std::string name;
        if (!c->Is("prop-filter", kCalDAVNamespace) || !c->AttributeValue("name", &name)) continue;
        DAVPropFilter f;
        // The component has to be known before the properties are read, since each property filter
        // carries it.
        f.component = component;
        if (int32_t r = ReadPropFilter(c, kCalDAVNamespace, false, &f)) return r;
        try {
            fItems.push_back(std::move(f));
        } catch (const std::bad_alloc&) {
            return kDAVFilterNoMemory;
        }
    }
    return kDAVFilterOK;
}

bool CCalDAVMatch::Match(const char* text, size_t length) {
    if (fItems.empty()) return true;
    std::unique_ptr<CVCalendarParser> parser(new (std::nothrow) CVCalendarParser());
    if (!parser || !ParseText(*parser, text, length)) return false;
    std::string group;
    bool found = fComponent.empty();
    // A group matches by its full name or by its last dotted part. For VEVENT the tail is
    // ".VEVENT", 7 characters, so in "VCALENDAR.VEVENT" (16) the comparison starts at offset 9.
    // The dot keeps a name that merely ends in the same letters from matching.
    const std::string tail = "." + fComponent;
    for (const char* g = parser->FirstGroup(); g && !found; g = parser->NextGroup()) {
        const size_t n = strlen(g);
        if (strcasecmp(g, fComponent.c_str()) == 0 ||
            (n > tail.size() && strcasecmp(g + n - tail.size(), tail.c_str()) == 0)) {
            group = g;
            found = true;
        }
    }
    // A text without the named component fails, even for a property filter that asks for "is not
    // defined".
    if (!found) return false;
    bool result = true;
    // All property filters have to pass, each looked up within the first group found; the first
    // failure ends the loop.
    for (DAVPropFilter& f : fItems) {
        result = PropFilterPasses(f, *parser, group.empty() ? nullptr : group.c_str());
        f.matched = result;
        if (!result) break;
    }
    for (DAVPropFilter& f : fItems) f.matched = false;
    return result;
}
