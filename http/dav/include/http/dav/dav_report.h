// REPORT and what its answers are made of: the report kinds, the calendar-data and address-data
// selections, the text of one calendar item or contact as the calendar and contact writers give
// it, and the collection tag of calendar clients.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "zp/zp_list.h"

class CICHTTP;
class DAVXMLElement;
struct MLItem;

// The namespace of the calendar-server extension properties (getctag, email-address-set) and of
// the iCal extension.
constexpr const char kDAVCalendarServerNamespace[] = "http://calendarserver.org/ns/";
constexpr const char kDAVICalNamespace[] = "http://apple.com/ns/ical/";

// The kinds of report a REPORT body names.
enum : int32_t {
    kDAVReportNone = 0,
    kDAVReportPrincipalMatch = 1,
    kDAVReportPrincipalSearch = 2,
    kDAVReportSyncCollection = 3,
    kDAVReportCalendarQuery = 6,
    kDAVReportCalendarMultiget = 7,
    kDAVReportAddressbookQuery = 8,
    kDAVReportAddressbookMultiget = 9,
};

// The calendar-data selection of a request: dotted paths (VCALENDAR.VEVENT.SUMMARY), and the
// address-data selection: vCard property names. Items are owned copies.
class CCalSearchList final : public CList {
  public:
    ~CCalSearchList() { DisposeAll(); }
};
class CCardSearchList final : public CList {
  public:
    ~CCardSearchList() { DisposeAll(); }
};

// The paths a calendar-data "comp" element names (its props, its comps and their props); an
// allprop or allcomp leaves the list empty (the item whole). False when memory fails.
bool BuildCalendarDataSelection(CCalSearchList* list, DAVXMLElement* comp);
// The names of the CardDAV "prop" children of an address-data element.
bool BuildAddressDataSelection(CCardSearchList* list, DAVXMLElement* addressData);

// An item of the current container (a listing row) as iCalendar (calendar: an event or a task) or
// vCard (a contact or group; version 0, 3 or 4), only what selection names when given. The item is opened
// for its people and its body and closed again, the container current again. 0, or the core
// server's error, or 1002.
int32_t DAVItemText(CICHTTP& session, const MLItem* item, bool calendar, CListBase* selection, int32_t version,
                    std::string* text);

// The collection tag of the current container: the present rows, the last row's date and the
// listing's change mark ("0-0" for an empty listing, "" without one).
std::string DAVCollectionTag(CICHTTP& session);

// One property-search of a principal-property-search: the properties it looks in and the text
// one of them must hold (without regard to case).
struct DAVPrincipalSearch {
    std::vector<std::string> properties;  // "{namespace}name"
    std::string match;
};

// What REPORT keeps between the calls of one request: the body's report and its parts.
struct DAVReportState {
    bool started = false;        // the body was read and the answer begun
    std::string collectionHref;  // of the collection whose listing is answered (ends in "/")
    uint32_t scope = 0;          // the collection's sync scope
    // sync-collection: the client's token (its point), or none.
    bool haveToken = false, edgeChanged = false;
    uint32_t syncNewest = 0, syncEdge = 0;
    // The item ids of the token's rows of its newest date, when it names them (sorted).
    bool syncHasIDs = false;
    std::vector<uint32_t> syncIDs;
    // The hrefs of the members present, and those a removal was answered for: a name that was
    // removed and is taken again is the new member's, and a name removed twice is answered once.
    std::unordered_set<std::string> presentHrefs, removedHrefs;
    // calendar-query: the component's form (161, 163 or 0), the time range, the alarm range.
    uint16_t formID = 0;
    bool ranged = false, alarm = false, rangeDone = false;
    uint32_t start = 0, end = 0xFFFFFFFFu, alarmStart = 0, alarmEnd = 0xFFFFFFFFu;
    // multiget: every href of the body, and which of them were answered.
    std::vector<std::string> hrefs;
    std::vector<bool> answered;
    // The member names the hrefs give, each with its href's place (read on the first item).
    bool membersRead = false;
    std::string membersBase;  // the collection href the names were read against
    std::unordered_multimap<std::string, size_t> members;
    // principal-property-search: its searches, all of which (test "anyof": one of which) must hold.
    std::vector<DAVPrincipalSearch> searches;
    bool searchAnyOf = false;
};

// The REPORT method's handler.
void DoREPORT(CICHTTP& session, int32_t event, int32_t result, MLItem* item);
