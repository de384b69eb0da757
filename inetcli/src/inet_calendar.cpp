// The calendar run of a session: the entries of the current calendar over one date range, with
// the calendars it links to (punch-through calendars) opened to a fixed depth and their entries
// fed in the colour of their link, sorted and laid out by a CMeetingSorter the session keeps.
#include <cstring>
#include <vector>

#include "inetcli/inet_client.h"
#include "data/object_types.h"
#include "inetcli/inet_object.h"
#include "zp/zp_date.h"
#include "zp/zp_tz.h"

// Works on the current object alone, which GetInetObject(-1) gives as null when nothing is open or
// the connection is gone; both cases answer false.
bool CInetClient::IsVoiceGreetingsOpen() {
    CInetObject* o = GetInetObject(-1);
    return o && o->fOwnItem.ObjType == kObjTypeFolder && o->fOwnItem.SubType == kSubTypeVoiceGreetings;
}

// A calendar container answers true whatever the flag says. The voice greetings folder counts only
// for callers that ask for it.
bool CInetClient::IsCalendarOpen(bool alsoVoiceGreetings) {
    CInetObject* o = GetInetObject(-1);
    if (o && IsCalendarContainer(o->fOwnItem.ObjType, o->fOwnItem.SubType)) return true;
    return alsoVoiceGreetings && IsVoiceGreetingsOpen();
}

// As long as formID is 0, ResolveSorterRange takes the two bounds as they stand. Without option
// bit 0x8 they are not converted between the zones either.
ZPErr CInetClient::RunMeetingSorterRange(uint32_t start, uint32_t end) {
    MeetingSorterRequest r{};
    r.rangeStart = start;
    r.rangeEnd = end;
    return RunMeetingSorter(&r);
}

// The range is copied out whatever the run returned, and either pointer may be null. Callers must
// look at the result first: a run that ends before its range is resolved leaves the request's
// initial values in them.
ZPErr CInetClient::RunMeetingSorterForm(int16_t formID, uint32_t base, int firstWeekday, uint32_t* start,
                                        uint32_t* end) {
    MeetingSorterRequest r{};
    r.formID = formID;
    r.baseTime = base;
    // The low three bits carry the first weekday, and 0x8 asks for the resolved range to be
    // converted back from zone2 to zone1. A firstWeekday of 2 gives 0x0A; 0 gives 0x08 and leaves
    // the weekday to the user's preferences.
    r.options = uint16_t((firstWeekday & 7) | 0x8);
    ZPErr e = RunMeetingSorter(&r);
    if (start) *start = r.rangeStart;
    if (end) *end = r.rangeEnd;
    return e;
}

namespace {

// One suspended listing of the walk in RunMeetingSorter. objID and position name the calendar to
// go back to and the row of the link in it, while messageID is that of the calendar behind the
// link. The colour pair belongs to the suspended listing and is put back with it.
struct PunchFrame {
    int16_t objID;
    int32_t position;
    uint32_t messageID;
    uint32_t colour;
    bool hasColour;
};

// An unknown zone (0) on either side leaves the time as it is. The conversion runs in the wider
// ZPSeconds and is then clamped, so a time of 1800 moved back by an hour becomes 0 instead of
// wrapping to a date far ahead.
uint32_t Conv(uint32_t t, uint32_t from, uint32_t to) {
    if (!from || !to) return t;
    ZPSeconds s = ZPConvertTime(ZPSeconds(t), from, to);
    return s < 0 ? 0 : s > 0xFFFFFFFFLL ? 0xFFFFFFFFu : uint32_t(s);
}

// What a run covers: the user's two time zones, now, the first day of the week, the range and the
// entries shown.
struct SorterRange {
    uint32_t zone1 = 0, zone2 = 0, now = 0, start = 0, end = 0, mask = 0;
    int weekday = 1;
};

// The range of a run: a form's view around the request's base time (the form's range then
// written back to the request), or the request's own range; the first weekday of the request or
// of the user's preferences; the form's display mask unless the request names one.
SorterRange ResolveSorterRange(CICMGConnObject* conn, uint32_t serverClock, MeetingSorterRequest* request,
                               InetLogProc log) {
    SorterRange r;
    const uint32_t zone1 = r.zone1 = uint32_t(conn->GetSysProfileNumber(7008));
    const uint32_t zone2 = r.zone2 = uint32_t(conn->GetSysProfileNumber(7007));
    const uint32_t now = r.now = Conv(serverClock, zone1, zone2);
    uint32_t base = request->baseTime;
    // Bit 0x10 says that the base time is still in zone1. A base of 0 means now, which has been
    // converted already, so the test for 0 comes after this step.
    if (base && (request->options & 0x10)) base = Conv(base, zone1, zone2);
    if (!base) base = now;
    // Weekdays run from 1 to 7, and 0 in the request means that the preference decides. A stored
    // preference outside that range, such as 9, falls back to 1.
    int weekday = request->options & 7;
    if (!weekday) {
        weekday = 1;
        if (CInetObject* prefs = conn->GetPrefsObject())
            if (FieldValue* v = FindFieldValue(&prefs->Fields, 1151, 0)) weekday = GetFieldValueNumber(v, true);
        if (weekday < 1 || weekday > 7) weekday = 1;
    }
    r.weekday = weekday;
    uint32_t start = 0, end = 0, mask = request->displayMask;
    if (request->formID) {
        // An unknown form does not fail the run. It becomes form 159 over the seven days (604800
        // seconds) of the current week, and the request is changed to match so that the caller can
        // see what was used.
        if (!ComputeViewRange(base, request->formID, weekday, &start, &end)) {
            if (log) log(2, "RunMeetingSorter: Error - Invalid calendar form %d", request->formID);
            start = uint32_t(ZPStartOfWeek(ZPSeconds(now), weekday));
            end = start + 604800;
            request->formID = 159;
            request->baseTime = now;
        }
        // Only the copy in the request goes back to zone1. The local start and end stay in zone2,
        // because the sorter is given those.
        bool first = request->options & 0x8;
        request->rangeStart = first ? Conv(start, zone2, zone1) : start;
        request->rangeEnd = first ? Conv(end, zone2, zone1) : end;
        if (!mask) {
            switch (request->formID) {
            case 158: case 159: mask = 125; break;
            case 160: case 164: mask = 127; break;
            case 167: mask = 101; break;
            default: mask = 127; break;
            }
        }
    } else {
        // Without a form the same bit 0x8 works the other way round: the caller's bounds are in
        // zone1 and are brought to zone2 for the sorter.
        start = request->rangeStart;
        end = request->rangeEnd;
        if (request->options & 0x8) {
            start = Conv(start, zone1, zone2);
            end = Conv(end, zone1, zone2);
        }
    }
    r.start = start;
    r.end = end;
    r.mask = mask ? mask : 127;
    return r;
}

}  // namespace

// Walks the listings depth first without recursion. The session's current object is the listing
// being read: opening a link makes its calendar current and stacks a frame, and running out of
// rows closes it and returns to the frame below.
ZPErr CInetClient::RunMeetingSorter(MeetingSorterRequest* request) {
    if (!IsConnValid()) {
        Log(1, "RunMeetingSorter: Invalid conn obj");
        return kInetErrConnGone;
    }
    CInetObject* cur = GetInetObject(-1);
    if (!cur) return kInetErrNoCurrent;
    if (!request) return 1007;

    const SorterRange range = ResolveSorterRange(fConn, GetServerClock(), request, fLog);
    const uint32_t zone1 = range.zone1, zone2 = range.zone2, now = range.now;
    const uint32_t start = range.start, end = range.end, mask = range.mask;
    const int weekday = range.weekday;

    if (ZPErr e = WaitForObject(-1)) return e;
    // The wait runs receive steps in which the current object can change or go away, so the
    // pointer from before it must not be used again.
    cur = GetInetObject(-1);
    if (!cur || !cur->ListingStore()) return 1014;
    uint8_t subtype = cur->fOwnItem.SubType ? cur->fOwnItem.SubType : 21;

    // A sorter supplied by the caller keeps its own range, mask and piece length; the values
    // resolved above go into a new one only. Making a new one destroys the session's previous
    // sorter, so pointers to that one end here.
    CMeetingSorter* sorter = request->sorter;
    if (!sorter) {
        fSorter.reset();
        fSorter.reset(new (std::nothrow) CMeetingSorter(start, end, now, weekday, mask, zone1, zone2, subtype, 1, 2));
        if (!fSorter) return kInetErrNoMemory2;
        sorter = fSorter.get();
        sorter->pieceLength = request->pieceLength;
    }
    if (request->entryProc) {
        sorter->entryProc = request->entryProc;
        sorter->entryContext = request->entryContext;
    }

    // The limit is compared with the number of stacked frames. With 0 no link is opened; with 1
    // the links of the starting calendar are opened, but not the links inside those.
    const uint8_t limit = request->depthLimit;
    std::vector<PunchFrame> stack;
    // The calendar the run started in counts as walked: a link back to it is not opened again.
    const uint32_t rootID = MLItem::GetMessageID(&cur->fOwnItem);
    uint32_t colour = 0;
    bool hasColour = false;
    int32_t position = 0;
    ZPErr result = 0;
    const uint16_t viewFlags = fViewFilter.ShowFlags;
    while (result == 0) {
        // Fetched again in each pass, since opening and closing linked calendars changes which
        // object is current. A missing listing counts as having no rows and so leads to the way
        // back below.
        cur = GetInetObject(-1);
        CRecordDataStore* store = cur ? cur->ListingStore() : nullptr;
        int32_t rows = store ? store->RowCount() : 0;
        if (position < rows) {
            MLItem* item = store->GetItem(position);
            // The position moves on before any of the skips below, so a continue cannot meet the
            // same row twice. The old value is kept for the frame.
            int32_t here = position++;
            if (!item) continue;
            uint16_t status = MLItem::GetStatus(item);
            if ((status & 0x10) && !(viewFlags & 0x04) && cur->fOwnItem.SubType != kSubTypeTrashcan) continue;
            if ((status & 0x02) && (viewFlags & 0x40)) continue;
            // A calendar item that fails the depth test is not dropped: it goes on to the sorter
            // as an ordinary entry.
            bool link = IsCalendarContainer(item->ObjType, item->SubType) && !(status & 0x10) &&
                        stack.size() < limit;
            if (link) {
                if (status & 0x02) continue;
                uint32_t id = MLItem::GetMessageID(item);
                // The ids compared are those on the present path, not of all calendars seen. If A
                // links to B and C and both link to D, D is walked twice, but a link from D back
                // to B is skipped while B is on the stack. An id of 0 matches nothing.
                bool walked = id && id == rootID;
                for (auto& f : stack) walked = walked || (id && f.messageID == id);
                if (walked) continue;
                // The name, index and colour of the link are needed after the open, so they are
                // copied rather than read from the listing's store once the wait has run.
                MLItem linkItem;
                MLItem::CopyFrom(&linkItem, item);
                int16_t parent = cur->ObjID;
                try {
                    // Stacked before the open: if memory runs out here, the link is passed over
                    // with nothing opened that would have to be closed.
                    stack.push_back({parent, here, id, colour, hasColour});
                } catch (const std::bad_alloc&) {
                    continue;
                }
                ZPErr e = OpenObject(parent, int16_t(linkItem.Index), false);
                if (!e) e = WaitForObject(-1);
                if (e) {
                    stack.pop_back();
                    Log(3, "Unable to open punch through calendar %.*s, reason %d", linkItem.name[0],
                        reinterpret_cast<const char*>(linkItem.name + 1), e);
                    // Error 1030 costs this one link and the walk goes on; other errors end the
                    // whole run.
                    if (e == 1030) continue;
                    result = e;
                    break;
                }
                CInetObject* opened = GetInetObject(-1);
                Log(4, "Opened Punch Through Calendar %.*s (ObjID = %d)", linkItem.name[0],
                    reinterpret_cast<const char*>(linkItem.name + 1), opened ? opened->ObjID : -1);
                if (opened && opened->ListingStore() && opened->ListingStore()->RowCount() > 0) {
                    int32_t c = MLItem::GetFieldLong(&linkItem, 1003);
                    uint16_t kind = 0;
                    uint32_t length = 0;
                    // A link without field 1003 clears hasColour, so its entries keep their own
                    // colours instead of taking that of an outer link.
                    hasColour = MLItem::FindField(&linkItem, 1003, &kind, &length) != nullptr;
                    colour = uint32_t(c);
                    position = 0;
                } else {
                    // Nothing to walk in it: back to the link's calendar at once.
                    stack.pop_back();
                    CloseObject(0);
                    if (GetCurrentObjID() != parent && SetOpenInetObj(parent, nullptr) != 0) result = kInetErrNoCurrent;
                }
                continue;
            }
            CalendarEntryInfo info;
            GetCalendarInfo(item, &info);
            info.objID = cur->ObjID;  // the listing the entry came from
            if (hasColour) info.colour = colour;
            sorter->AddEntry(info);
            continue;
        }
        // The rows are used up. With no frame left this was the starting calendar and the run is
        // complete.
        if (stack.empty()) break;
        PunchFrame f = stack.back();
        stack.pop_back();
        Log(4, "Done processing punch through calendar (ObjID %d)", cur ? cur->ObjID : -1);
        CloseObject(-1);
        // The frame's position is valid only for the frame's own listing, so that object must be
        // current again before the walk resumes. If it cannot be made current, the run ends.
        if (GetCurrentObjID() != f.objID) SetOpenInetObj(f.objID, nullptr);
        if (GetCurrentObjID() != f.objID) {
            result = kInetErrNoCurrent;
            break;
        }
        // Resumes behind the link: one found at row 4 continues at row 5, with the colour that was
        // in force before it.
        position = f.position + 1;
        colour = f.colour;
        hasColour = f.hasColour;
    }
    // Finish runs only after a complete walk. After an error the sorter holds the entries added so
    // far, not finished.
    if (result == 0) sorter->Finish(GetCurrentObjID());
    return result;
}
