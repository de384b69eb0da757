// Arbitrary query filters against arbitrary item texts: the input is a filter element's body, a
// NUL, and the vCard or iCalendar text it is asked about. The first byte picks the query (an
// addressbook-query or a calendar-query) and whether the filter is wrapped in the frame a client
// sends (VCALENDAR and a component, or the CardDAV filter) or given as it is. What is checked: a
// parse answers one of its statuses, a filter that parsed answers a match without failing, the
// same text answers the same twice (no item stays marked), and an empty filter passes every text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "http/dav/dav_filters.h"
#include "http/dav/dav_xml.h"

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

const char kCard[] = "<C:addressbook-query xmlns:D='DAV:' xmlns:C='urn:ietf:params:xml:ns:carddav'>";
const char kCal[] = "<C:calendar-query xmlns:D='DAV:' xmlns:C='urn:ietf:params:xml:ns:caldav'>";

template <typename Match>
void Run(const std::string& body, const char* root, const char* uri, const std::string& text) {
    DAVXMLDocument doc(nullptr, body.data(), body.size());
    DAVXMLElement* query = doc.FindElement(root, uri);
    if (!query) return;
    Match match;
    const int32_t r = match.Parse(query);
    Check(r == kDAVFilterOK || r == kDAVFilterBad || r == kDAVFilterNoMemory);
    if (r != kDAVFilterOK) return;
    const bool first = match.Match(text.data(), text.size());
    Check(match.Match(text.data(), text.size()) == first);
    for (const DAVPropFilter& f : match.Items()) Check(!f.matched);
    if (match.Empty()) Check(first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 64 * 1024) return 0;
    const uint8_t mode = data[0];
    std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const size_t nul = rest.find('\0');
    const std::string filter = rest.substr(0, nul);
    const std::string text = nul == std::string::npos ? std::string() : rest.substr(nul + 1);
    const bool card = mode & 1, framed = mode & 2;
    std::string body = card ? kCard : kCal;
    if (framed && card) body += "<C:filter test='" + std::string(mode & 4 ? "allof" : "anyof") + "'>" + filter + "</C:filter>";
    else if (framed)
        body += "<C:filter><C:comp-filter name='VCALENDAR'><C:comp-filter name='" +
                std::string(mode & 4 ? "VTODO" : "VEVENT") + "'>" + filter + "</C:comp-filter></C:comp-filter></C:filter>";
    else body += filter;
    body += card ? "</C:addressbook-query>" : "</C:calendar-query>";
    if (card) Run<CCardDAVMatch>(body, "addressbook-query", kCardDAVNamespace, text);
    else Run<CCalDAVMatch>(body, "calendar-query", kCalDAVNamespace, text);
    // The text alone as both kinds of item, whatever it holds.
    DAVTextMatch m;
    m.text = filter.substr(0, 4096);
    for (const char* collation : {"i;octet", "i;ascii-casemap", "i;unicode-casemap", "x"}) {
        m.collation = collation;
        for (int32_t type = kDAVMatchEquals; type <= kDAVMatchEndsWith; type++) {
            m.matchType = type;
            m.negate = false;
            const bool plain = DAVTextMatches(m, text.c_str());
            m.negate = true;
            Check(DAVTextMatches(m, text.c_str()) == !plain);
        }
    }
    return 0;
}
