// The filters of the CardDAV addressbook-query and the CalDAV calendar-query: the request's filter
// element parsed once into a list of property filters, then asked about each contact (vCard text)
// or calendar item (iCalendar text) the report answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class DAVXMLElement;

// Statuses of a filter parse.
enum : int32_t { kDAVFilterOK = 0, kDAVFilterBad = 1007, kDAVFilterNoMemory = 1002 };
// Match types of a text-match.
enum : int32_t { kDAVMatchEquals = 1, kDAVMatchContains = 2, kDAVMatchStartsWith = 3, kDAVMatchEndsWith = 4 };

// A text-match, of a property or of one of its parameters.
struct DAVTextMatch {
    int32_t matchType = kDAVMatchContains;
    bool negate = false;
    bool present = false;  // the filter holds a text-match
    std::string text;
    std::string collation = "i;ascii-casemap";
};

// One param-filter.
struct DAVParamFilter {
    std::string name;
    bool notDefined = false;
    DAVTextMatch match;
};

// One prop-filter.
struct DAVPropFilter {
    std::string component;  // CalDAV: VEVENT, VTODO or VALARM
    std::string property;
    bool notDefined = false;
    bool matched = false;  // the result of the last match; cleared after every run
    DAVTextMatch match;
    std::vector<DAVParamFilter> params;
};

// Whether value passes a text-match: equals, contains, starts-with or ends-with under its
// collation ("i;octet" byte for byte, "i;unicode-casemap" without case in UTF-8, any other text
// without ASCII case), inverted by negate-condition.
bool DAVTextMatches(const DAVTextMatch& match, const char* value);

// The filter of an addressbook-query.
class CCardDAVMatch {
  public:
    enum : int32_t { kAnyOf = 1, kAllOf = 2 };
    // Adds the prop-filters of the first CardDAV "filter" child of element (none: nothing added).
    int32_t Parse(DAVXMLElement* element);
    // True when the contact passes; an empty filter passes every contact, text that is no vCard
    // none.
    bool Match(const char* text, size_t length);
    bool Empty() const { return fItems.empty(); }
    int32_t Test() const { return fTest; }
    const std::vector<DAVPropFilter>& Items() const { return fItems; }

  private:
    int32_t fTest = kAnyOf;
    std::vector<DAVPropFilter> fItems;
};

// The filter of a calendar-query: the prop-filters of its VEVENT, VTODO or VALARM comp-filter, all
// of which must hold.
class CCalDAVMatch {
  public:
    // Reads the "filter" child of element (a calendar-query): VCALENDAR, then the component, then
    // its prop-filters. A filter of another shape adds nothing (0); an unknown component 1007.
    int32_t Parse(DAVXMLElement* element);
    bool Match(const char* text, size_t length);
    bool Empty() const { return fItems.empty(); }
    const std::string& Component() const { return fComponent; }
    const std::vector<DAVPropFilter>& Items() const { return fItems; }

  private:
    std::string fComponent;
    std::vector<DAVPropFilter> fItems;
};
