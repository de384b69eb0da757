// The calendar part: its text gathered whole and parsed at its end; every event and task becomes
// a calendar item, either the incoming message itself or an item attached to it, with ATTACH data
// as attachments and link documents.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "charset/charset.h"
#include "charset/crc.h"
#include "data/item_header.h"
#include "doc/dt_html.h"
#include "doc/dtmg.h"
#include "mgp/mgp_conn.h"
#include "mgp/mgp_prims.h"
#include "mime/content_headers.h"
#include "mime/inet_msg.h"
#include "mime/mime_util.h"
#include "mime/partdecoders.h"
#include "mime/vcal_fields.h"
#include "mime/vparsers.h"
#include "mimein_log.h"
#include "zp/zp_codepage.h"
#include "zp/zp_date.h"
#include "zp/zp_endian.h"
#include "zp/zp_log.h"
#include "zp/zp_task.h"
#include "zp/zp_tz.h"
#include "zp/zp_types.h"

namespace {

// Gathers the text of a calendar part into one handle, parses it in Convert once the end call
// comes, and sends each component found through ConvertComponent. That call has the field records
// built into a shared block, sends the ATTACH data, and then either rewrites the incoming message
// or sends a separate item. The conversion state is one tVCalConversion reused for all components,
// so ConvertComponent empties it before each use. Text that is too large or does not parse goes
// out unchanged as a file attachment. A false result from a component ends the conversion of the
// part, but what was already sent stays.
constexpr uint8_t kMessageObjType = 4;
constexpr uint8_t kFormDocObjType = 17;
constexpr uint16_t kLinkDocForm = 69;
constexpr int16_t kLinkDocIcon = 70;
constexpr size_t kAttachPiece = 1024;

// Null on either side compares as unequal, so the result of a Lookup can be passed in directly,
// without a test for a missing property.
bool CalIs(const char* a, const char* b) { return a && b && strcasecmp(a, b) == 0; }

// The first max bytes of text, never cutting a UTF-8 sequence.
std::string CalCut(const std::string& text, size_t max) {
    // text[n] is the first byte left out. While it is a continuation byte the cut would fall
    // inside a character, so n moves back to that character's lead byte. With max 4 and three
    // letters followed by a two-byte character, text[4] is a continuation byte, n becomes 3, and
    // only the letters are returned.
    if (text.size() <= max) return text;
    size_t n = max;
    while (n > 0 && (uint8_t(text[n]) & 0xC0) == 0x80) --n;
    return text.substr(0, n);
}

// The first parameter of that name with a value wins. An absent parameter and an empty one both
// give an empty string, so callers test only for empty.
std::string ParamOf(const tVCardParam* params, const char* name) {
    for (const tVCardParam* p = params; p; p = p->next)
        if (p->name && p->value && CalIs(p->name, name)) return p->value;
    return {};
}

// A deep copy that the caller owns, or null when any step fails; a half-filled copy is deleted
// here. The name is passed on untested, so callers must skip items without one, as both Take
// methods do.
tVCardItem* CopyItem(const tVCardItem& from) {
    tVCardItem* item = new (std::nothrow) tVCardItem;
    if (!item) return nullptr;
    bool ok = (!from.group || item->SetGroup(from.group) == 0) && item->SetName(from.name) == 0 &&
              (!from.value || item->SetValue(from.value) == 0);
    if (ok && from.params) {
        tVCardParam* params = CloneParamList(from.params);
        ok = params && item->AppendParam(params) == 0;
        DisposeParamList(params);
    }
    if (!ok) {
        delete item;
        return nullptr;
    }
    return item;
}

// A group of an event or a task, or of a component inside one.
bool InComponentPath(const char* group) {
    for (const char* path : {"VCALENDAR.VEVENT", "VCALENDAR.VTODO"}) {
        // The character after the prefix must end the path or start a deeper component:
        // VCALENDAR.VEVENT.VALARM counts as inside, while a longer name that merely begins with
        // VEVENT does not.
        const size_t n = std::strlen(path);
        if (group && strncasecmp(group, path, n) == 0 && (group[n] == 0 || group[n] == '.')) return true;
    }
    return false;
}

// The further events and tasks the parser split off, each joined in turn with the calendar's own
// properties and zones (copied once), so that it reads with its METHOD and its TZIDs as the first
// one does.
class CJoinedCalendar : public CVCalendarParser {
  public:
    // This parser is never fed text; its items are put in by hand. Its input is therefore marked
    // as ended from the start.
    explicit CJoinedCalendar(uint64_t logId) : CVCalendarParser(int64_t(logId)) { endOfInput = 1; }
    // The calendar's items outside its events; false when memory runs out.
    bool TakeCalendar(const CVCalendarParser& calendar) {
        // TakeCalendar must run once, before the first TakeEvent: it fixes base_, the count of
        // leading items that stay for all later components. Items inside events and tasks are left
        // out, since otherwise a lookup in a joined component could find a property of the first
        // one.
        for (const tVCardItem* item : calendar.Items())
            if (item->name && !InComponentPath(item->group) && !Add(item)) return false;
        base_ = items_.size();
        return true;
    }
    // The component's items after the calendar's, in place of the one before; false when memory
    // runs out.
    bool TakeEvent(const CVCalendarParser& event) {
        // The list owns its items, so those of the previous component are deleted as they are
        // popped. Pointers got from Lookup for that component are invalid from here on, which is
        // why each one is fully delivered before the next is taken.
        while (items_.size() > base_) {
            delete items_.back();
            items_.pop_back();
        }
        // The search positions belong to the item list that was just cut back, so they are reset
        // before the new items go in.
        cursor_ = groupPos_ = -1;
        for (const tVCardItem* item : event.Items())
            if (item->name && !Add(item)) return false;
        return true;
    }

  private:
    bool Add(const tVCardItem* from) {
        tVCardItem* item = CopyItem(*from);
        if (!item) return false;
        // Once AddItem succeeds the list owns the copy; only after a failure is it still ours to
        // delete.
        if (AddItem(&item) != 0) {
            delete item;
            return false;
        }
        return true;
    }
    size_t base_ = 0;
};

}  // namespace

// Works on two bit fields of the item flags and leaves the other bits alone: 0x001C for the class
// and 0x00E0 for the priority. Flags 0x0045 with CLASS PRIVATE become 0x0049, and a PRIORITY of 3
// then makes them 0x0029.
uint16_t VCalItemFlags(uint16_t flags, const char* cls, const char* priority, const char* importance,
                       bool messageScale, bool* changed) {
    bool any = false;
    if (CalIs(cls, "CONFIDENTIAL") || CalIs(cls, "PRIVATE")) {
        flags = uint16_t((flags & ~0x001C) | (CalIs(cls, "CONFIDENTIAL") ? 0x0C : 0x08));
        any = true;
    }
    auto setPriority = [&](int p) { flags = uint16_t((flags & ~0x00E0) | (p << 5)); };
    // A PRIORITY that is present settles the matter even when its number is out of range: with a
    // value of 0 the priority bits stay as they were and the importance is not looked at.
    if (priority) {
        const long n = strtol(priority, nullptr, 10);
        if (n >= 1 && n <= 4) setPriority(1), any = true;
        else if (n == 5) setPriority(0), any = true;
        else if (n >= 6 && n <= 9) setPriority(2), any = true;
    } else if (importance) {
        const long n = strtol(importance, nullptr, 10);
        if (messageScale) {
            // The importance of the program that wrote it: 0 low, 1 normal, 2 high.
            if (n == 0) setPriority(1), any = true;
            else if (n == 2) setPriority(2), any = true;
            else if (n == 1) setPriority(0);
        } else {
            // Read on the PRIORITY scale: 1 to 4 high, 5 normal, 6 to 9 low, 0 none.
            if (n >= 1 && n <= 4) setPriority(1), any = true;
            else if (n == 5) setPriority(0), any = true;
            else if (n >= 6 && n <= 9) setPriority(2), any = true;
        }
    }
    if (changed) *changed = any;
    return flags;
}

// Zero stands for no usable time, on input as well as output. A result that does not fit 32 bits
// also becomes 0 instead of wrapping, so callers need only test for non-zero.
uint32_t VCalServerToUTC(int64_t local) {
    if (local <= 0) return 0;
    const ZPSeconds utc = ZPConvertTime(ZPSeconds(local), ZPTZId(GetInetMsgServerZone()), kZPTZUTC);
    return utc > 0 && utc <= ZPSeconds(UINT32_MAX) ? uint32_t(utc) : 0;
}

CMPDTextVCalendar::CMPDTextVCalendar(uint64_t id) : CMIMEPartDecoder(id) { Log(5, "CMPDTextVCalendar"); }

CMPDTextVCalendar::~CMPDTextVCalendar() {
    parser.reset();
    if (text) ZPDisposeHandle(text);
    Log(5, "~CMPDTextVCalendar");
}

// Leaves either both the parser and an empty text handle, or neither, and Convert does nothing
// unless it has both. A handle left from an earlier setup is freed first, so the decoder can be
// set up again.
int32_t CMPDTextVCalendar::IMIMEPartDecoder(CIMMIMEIn* d, tContentHeaders* h) {
    int32_t r = CMIMEPartDecoder::IMIMEPartDecoder(d, h);
    parser.reset(new (std::nothrow) CVCalendarParser(d ? int64_t(d->logId) : 0));
    if (text) ZPDisposeHandle(text);
    text = 0;
    tooLarge = false;
    if (!parser) {
        r = kPartDecoderSetupFailed;
    } else if ((text = ZPNewHandle(0)) == 0) {
        parser.reset();
        r = kPartDecoderSetupFailed;
    }
    Log(5, "CMPDTextVCalendar::IMIMEPartDecoder=%d", r);
    return r;
}

int32_t CMPDTextVCalendar::Decoder(const void* data, uint64_t length) {
    if (data) {
        // A text handle of 0 means that gathering failed earlier. Later chunks are then dropped,
        // and the end call finds nothing to convert.
        if (!text || length == 0) return 0;
        // Going over the limit only sets the flag; the bytes are still appended below, because
        // KeepAsFile needs the complete text. The flag is sticky until the next setup and keeps
        // Convert from parsing.
        if (tooLarge || ZPGetHandleSize64(text) + length > kMaxCalendarText) {
            // Kept as it came, as a file attachment, once the part ends.
            tooLarge = true;
        }
        if (ZPAppendToHandle(data, text, length) != 0) {
            Log(1, "Out of memory parsing vCalendar attachment");
            ZPDisposeHandle(text);
            text = 0;
        }
        return 0;
    }
    // Null data is the end call. Nothing may be parsed earlier, as a chunk can stop in the middle
    // of a line and the file fallback needs the whole text.
    Convert();
    return 0;
}

// Needs a live text handle, and fileName already set by Convert. It only reads the text; the
// caller still has to dispose of it. If the handle cannot be locked, the part is logged and lost.
void CMPDTextVCalendar::KeepAsFile() {
    const uint64_t n = ZPGetHandleSize64(text);
    const char* bytes = static_cast<const char*>(ZPLockHandle(text));
    if (!bytes) {
        Log(1, "Unable to lock vCalendar attachment");
        return;
    }
    const uint16_t cp = decoder && decoder->Conn ? decoder->Conn->ServerCodePage() : kCPUTF8;
    if (MakeTextAttachment(this, fileName.empty() ? "event.ics" : fileName.c_str(), cp, bytes, size_t(n),
                           {"text/calendar"}) == 0)
        Log(0, "Attempt to add vCalendar attachment failed");
    ZPUnlockHandle(text);
}

void CMPDTextVCalendar::Convert() {
    CIMMIMEIn* d = decoder;
    if (!d || !parser || !text) return;
    const char* partName = headers ? headers->GetFileName() : nullptr;
    fileName = partName && *partName ? partName : "";

    // 1. The whole text in one chunk; only CR and LF end the lines of mail text.
    int32_t rc = -1;
    // For text over the limit rc keeps its -1, so it takes the same path as a parse error and is
    // kept as a file.
    if (!tooLarge) {
        const char* bytes = static_cast<const char*>(ZPLockHandle(text));
        if (!bytes) {
            Log(1, "Unable to lock vCalendar attachment");
            ZPDisposeHandle(text);
            text = 0;
            return;
        }
        parser->noSOHBreak = 1;
        parser->splitTodos = 1;
        rc = parser->vCardParse(bytes, size_t(ZPGetHandleSize64(text)));
        ZPUnlockHandle(text);
    }
    if (rc != 0) {
        Log(1, "Error parsing vCalendar attachment");
        KeepAsFile();
        ZPDisposeHandle(text);
        text = 0;
        return;
    }
    // 2. The end call parses the queued lines; a calendar that does not end makes nothing.
    rc = parser->vCardParse(nullptr, 0);
    // The text is held until this point because a parse error can still show up in the end call
    // and KeepAsFile then needs it. Any other failure, or a calendar that was never closed, is
    // dropped without an attachment.
    if (rc != 0 || !parser->endOfInput) {
        if (rc == kVParseError) {
            Log(1, "Error parsing vCalendar attachment");
            KeepAsFile();
        }
        ZPDisposeHandle(text);
        text = 0;
        return;
    }
    // From here on only the parser's items are used, so the raw text can be released before the
    // items are built.
    ZPDisposeHandle(text);
    text = 0;

    // 3. The text's code page: the part's charset, else the server's.
    const char* charset = headers ? FindContentParam(headers->TypeParams(), "charset") : nullptr;
    uint16_t cp = kCPUTF8;
    if (charset) {
        cp = CharsetNameToCP(charset);
        if (cp == 20005 || cp == 20000) cp = d->DefaultHeaderCharset;
    }
    textCP = d->TargetFor(cp);

    FieldDataBlock block;
    FieldDataBlockInit(&block);
    tVCalConversion c;
    c.block = &block;

    // 4. Every event and task once: the paths of the parser's own items (each path once, also when
    // a component's properties go on after its VALARM), then every further event and every
    // further task the parser split off.
    std::vector<std::string> paths;
    // The paths are copied before any conversion, since converting a component runs its own
    // searches on the same parser and must not disturb this walk over its groups.
    for (const char* g = parser->FirstGroup(); g; g = parser->NextGroup()) {
        if (!CalIs(g, "VCALENDAR.VEVENT") && !CalIs(g, "VCALENDAR.VTODO")) continue;
        if (std::find_if(paths.begin(), paths.end(), [&](const std::string& p) { return CalIs(p.c_str(), g); }) ==
            paths.end())
            paths.emplace_back(g);
    }
    bool going = true;
    for (const std::string& path : paths)
        if (going) going = ConvertComponent(*parser, path.c_str(), c);
    // The joined calendar is built only when there are split-off components. One object serves
    // them all, so the calendar's own items are copied once however many events follow.
    if (going && (!parser->eventParsers.empty() || !parser->todoParsers.empty())) {
        std::unique_ptr<CJoinedCalendar> joined(new (std::nothrow) CJoinedCalendar(logId));
        going = joined && joined->TakeCalendar(*parser);
        for (size_t i = 0; going && i < parser->eventParsers.size(); ++i) {
            going = joined->TakeEvent(*parser->eventParsers[i]) && ConvertComponent(*joined, "VCALENDAR.VEVENT", c);
            ZPTaskYield();
        }
        for (size_t i = 0; going && i < parser->todoParsers.size(); ++i) {
            going = joined->TakeEvent(*parser->todoParsers[i]) && ConvertComponent(*joined, "VCALENDAR.VTODO", c);
            ZPTaskYield();
        }
    }
    FieldDataBlockDispose(&block);
}

// Returns false only when the rest of the part should be given up. The block is Convert's; it is
// emptied and set up again here, so there is always exactly one initialised block for Convert to
// dispose of at the end.
bool CMPDTextVCalendar::ConvertComponent(CVCalendarParser& p, const char* path, tVCalConversion& c) {
    CIMMIMEIn* d = decoder;
    // Each item holds its own component's records and attendees only.
    FieldDataBlockDispose(c.block);
    FieldDataBlockInit(c.block);
    c.records = 0;
    c.people.clear();
    c.resources.clear();
    // The method is the calendar's; each joined event reads it again.
    c.reply = c.cancel = false;
    // The records must be complete before the block is trimmed, and the block must stay untouched
    // until bytes has been sent. Attachments made from ATTACH go out before the item itself, so
    // two attachments are never open at once.
    if (!VCalConvertComponent(p, path, c, int64_t(NowSince1904()))) return false;
    if (!AttachFromProperties(p, path)) return false;

    uint32_t size = 0;
    // A component without any records is still delivered: bytes stays null, size stays 0, and the
    // field stream is left out. Null in spite of records is a failure.
    const uint8_t* bytes = c.records ? FieldDataBlockTrim(c.block, &size) : nullptr;
    if (c.records && !bytes) return false;
    if (c.otherMethod) {
        // Delivered as it is: without attendees, stored text or reply records.
        c.people.clear();
        c.resources.clear();
        return DeliverAsItem(p, path, c, bytes, size);
    }
    // The reader stores five numbers in the order they stand in the UID, while SetIds takes each
    // of the first two pairs the other way round: 1, 0, 3, 2, then 4.
    if (c.reply && c.haveReplyIds)
        d->SetIds(c.replyIds[1], c.replyIds[0], c.replyIds[3], c.replyIds[2], c.replyIds[4]);

    if (MessageBecomesItem(c)) {
        messageIsItem = true;
        d->SetBodyLength(0, true);
        DeliverAsMessage(p, path, c, bytes, size);
        return true;
    }
    d->SetBodyLength(0, true);
    return DeliverAsItem(p, path, c, bytes, size);
}

// The message itself is the item of the first component when the core server takes calendar
// messages (10.0 on) and the part is the message's calendar: its form names a calendar, the part
// is an alternative of the body, a text/calendar part, or an inline application part. Later
// components of the part are items of their own: the message holds one item's fields.
bool CMPDTextVCalendar::MessageBecomesItem(const tVCalConversion& c) {
    CIMMIMEIn* d = decoder;
    if (messageIsItem || !MIMEInServerAtLeast(d, 10, 0)) return false;
    // An event must not take over a message that already has some other form; 0 means that none is
    // set yet.
    if (c.isEvent && d->MsgInfo.FormID != 0 && d->MsgInfo.FormID != 161) return false;
    // Without headers the type counts as text with no subtype, so only a calendar form or a place
    // in an alternative can then make the message the item.
    const char* type = headers && headers->Type() ? headers->Type() : "text";
    const char* subtype = headers ? headers->GetSubtype() : nullptr;
    const char* disposition = headers ? headers->DispositionValue() : nullptr;
    if (headers && (!disposition || !*disposition) && !CalIs(type, "text")) disposition = "attachment";
    return d->CalendarForm || inAlternative || (CalIs(type, "text") && CalIs(subtype, "calendar")) ||
           (CalIs(type, "application") && CalIs(disposition, "inline"));
}

void CMPDTextVCalendar::DeliverAsMessage(CVCalendarParser& p, const char* path, tVCalConversion& c,
                                         const uint8_t* bytes, uint32_t size) {
    CIMMIMEIn* d = decoder;
    d->SetFormID(c.formId);
    d->SetIconID(c.iconId);
    if (const char* summary = p.Lookup("SUMMARY", path)) d->SetSubject(summary, textCP);
    if (bytes && size) (void)d->FormData(bytes, size);
    // The message date is UTC; the calendar's times are the server zone's.
    if (const char* created = p.Lookup("CREATED", path))
        if (const uint32_t t = VCalServerToUTC(p.ParseDateTime(created, nullptr))) d->SetDate(t);
    bool changed = false;
    const uint16_t flags = VCalItemFlags(d->MsgInfo.Flags, p.Lookup("CLASS", path), p.Lookup("PRIORITY", path),
                                         p.Lookup("X-MICROSOFT-CDO-IMPORTANCE", path), true, &changed);
    if (changed) d->SetFlags(flags);

    // A reply keeps the sender of the mail and any ids ConvertComponent took from its UID; setting
    // them again from ORGANIZER and UID would replace the answering person and the link to the
    // item answered.
    if (!c.reply) {
        tVCardParam* params = nullptr;
        const char* organizer = p.Lookup("ORGANIZER", path, &params);
        if (organizer && strncasecmp(organizer, "mailto:", 7) == 0) {
            const std::string cn = ParamOf(params, "CN");
            d->SetSender(cn.empty() ? nullptr : cn.c_str(), organizer + 7);
        }
        if (const char* uid = p.Lookup("UID", path)) {
            // The ids are derived from the UID alone, so a later message about the same event
            // arrives at the same thread id without any lookup.
            const uint32_t thread = CalcCRC32(uid, std::strlen(uid) & 0xFFFF);
            uint32_t message = thread;
            if (c.recurrenceId != 0 && c.recurrenceId != c.start) {
                // An occurrence of its own: an id apart from its series, and from earlier versions.
                const char* sequence = p.Lookup("SEQUENCE", path);
                // The sequence is raised by one so that even version 0 differs from the series:
                // SEQUENCE 2 gives the thread id plus 3, and no SEQUENCE gives plus 1. The sum is
                // unsigned and may wrap.
                message += sequence ? uint32_t(strtoul(sequence, nullptr, 10)) + 1 : 1;
            }
            d->SetIds(message, 0, thread, 0, 0);
        }
    }

    // Rooms and resources are recipients of the second list; the people already are recipients.
    for (const std::string& r : c.resources) {
        tResolvedName name;
        std::memset(&name, 0, sizeof name);
        name.nameType = 2;
        snprintf(name.fullAddress, sizeof name.fullAddress, "%.255s", r.c_str());
        name.flags = uint16_t((name.flags | 0x20 | 0x80) & ~0x02);
        d->Name(&name);
    }
    c.resources.clear();

    // The text of a reply or a cancellation is left as the mail brought it. In the other cases the
    // event's own description replaces the body.
    if (c.reply || c.cancel || !d->translator) return;
    const char* description = p.Lookup("DESCRIPTION", path);
    if (description && *description) {
        std::string body = description;
        // The body's line ends are CRs.
        std::string out;
        out.reserve(body.size());
        for (size_t i = 0; i < body.size(); ++i) {
            // The CR of a CR LF pair is dropped and the LF becomes the CR, so a pair yields one
            // line end and not two. A lone CR or LF also gives one CR.
            if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;
            out.push_back(body[i] == '\n' ? '\r' : body[i]);
        }
        // The translator belongs to the message and is used beyond this part, so its source
        // character set is changed only for this text and put back afterwards.
        const uint16_t old = d->translator->SrcCharSet();
        const char* cs = headers ? FindContentParam(headers->TypeParams(), "charset") : nullptr;
        const uint16_t cp = CharsetNameToCP(cs ? cs : "us-ascii");
        if (cp != old) d->translator->SetSrcCharSet(cp);
        // The rewind has to come before the new text is written, and the body length is set to the
        // position it returns, with a failure or negative result taken as 0.
        const int64_t at = d->translator->RewindToMark();
        d->SetBodyLength(uint64_t(at > 0 ? at : 0), false);
        d->SetBodyLength(0, true);
        (void)d->translator->Body(out.data(), out.size());
        // The text kept for rules is rebuilt from the same description, so that it agrees with the
        // new body and not with the one replaced.
        d->ResetBodyRuleText();
        (void)d->AppendBodyRuleText(out.data(), out.size());
        if (cp != old) d->translator->SetSrcCharSet(old);
        return;
    }
    tVCardParam* altParams = nullptr;
    const char* alt = p.Lookup("X-ALT-DESC", path, &altParams);
    // The alternative description is used only when DESCRIPTION is missing or empty, and only when
    // it is declared as HTML; otherwise the body stays as it was.
    if (!alt || !*alt || !CalIs(ParamOf(altParams, "FMTTYPE").c_str(), "text/html")) return;
    CDTTextHTML* html = new (std::nothrow) CDTTextHTML;
    if (!html) return;
    // The rewind happens only after the HTML translator has been set up, so a failed setup leaves
    // the existing body in place. The BodyData call with null ends the HTML text.
    if (html->IInboundTranslator(d->translator, &MIMEInDecoderLog, &CIMMIMEIn::YieldCallback, d) == 0) {
        const int64_t at = d->translator->RewindToMark();
        d->SetBodyLength(uint64_t(at > 0 ? at : 0), false);
        d->SetBodyLength(0, true);
        (void)html->BodyData(alt, std::strlen(alt));
        (void)html->BodyData(nullptr, 0);
    }
    delete html;
}

bool CMPDTextVCalendar::DeliverAsItem(CVCalendarParser& p, const char* path, tVCalConversion& c, const uint8_t* bytes,
                                      uint32_t size) {
    CIMMIMEIn* d = decoder;
    tAttachFileInfo info;
    std::memset(&info, 0, sizeof info);
    info.created = info.modified = NowSince1904();
    const std::string name = !fileName.empty() ? fileName : c.isEvent ? "event.ics" : "todo.ics";
    MakeSafeFileNameP(name.c_str(), info.name, sizeof info.name, textCP);
    // Everything sent below belongs to the attachment opened here, up to EndAttachment. A failure
    // returns false before the attachment is counted, and with that ends the conversion of the
    // part.
    if (d->CreateTypedAttachment(name.c_str(), &info, c.iconId, textCP, kMessageObjType, uint16_t(c.formId)) != 0) {
        Log(1, "Error creating vCalendar attachment");
        return false;
    }
    d->attachmentCount++;
    uint8_t rec[kMGPRecvRecord];

    const char* summary = p.Lookup("SUMMARY", path);
    if (summary) {
        std::memset(rec, 0, sizeof rec);
        // The length is stored in one byte, so 255 is the most it can hold. The record is then 9 +
        // 255 = 264 bytes long, which rec must have room for.
        const std::string s = CalCut(summary, 255);
        rec[8] = uint8_t(s.size());
        std::memcpy(rec + 9, s.data(), s.size());
        (void)d->SendAttachmentRecord(rec, 9, -1, int(9 + s.size()), false);
    }

    // The buffer is cleared before each record because unset fields are sent as zeros; otherwise
    // they would carry bytes of the summary just sent.
    std::memset(rec, 0, sizeof rec);
    rec[8] = kMessageObjType;
    rec[9] = uint8_t(c.formId & 0xFF);
    ZPStore32(rec + 10, d->MsgInfo.Date);
    ZPStore16(rec + 20, uint16_t(c.iconId));
    // The name and the summary sit in fixed slots, each a length byte and its text. The name takes
    // bytes 24 to 47 with at most 23 bytes of text, the summary 48 to 77 with at most 29, which
    // makes the record 78 bytes long.
    const std::string shortName = CalCut(std::string(reinterpret_cast<const char*>(info.name + 1), info.name[0]), 23);
    rec[24] = uint8_t(shortName.size());
    std::memcpy(rec + 25, shortName.data(), shortName.size());
    const std::string shortSummary = CalCut(summary ? summary : "", 29);
    rec[48] = uint8_t(shortSummary.size());
    std::memcpy(rec + 49, shortSummary.data(), shortSummary.size());
    (void)d->SendAttachmentRecord(rec, 27, -1, 78, false);

    if (bytes && size) (void)d->SendAttachmentStream(20, bytes, size);

    // The item summary: creation time, the numbers of people and resources, the organizer.
    std::memset(rec, 0, sizeof rec);
    if (const char* created = p.Lookup("CREATED", path)) {
        const int64_t t = p.ParseDateTime(created, nullptr);
        if (t > 0 && t <= int64_t(UINT32_MAX)) ZPStore32(rec + 8, uint32_t(t));
    }
    // The counts are 16-bit fields, so larger lists are shown as 65535 and do not wrap. They are
    // taken here because the lists are cleared once their addresses have been sent.
    ZPStore16(rec + 12, uint16_t(std::min<size_t>(c.people.size(), 0xFFFF)));
    ZPStore16(rec + 14, uint16_t(std::min<size_t>(c.resources.size(), 0xFFFF)));
    int length = 48;
    tVCardParam* orgParams = nullptr;
    const char* organizer = p.Lookup("ORGANIZER", path, &orgParams);
    if (organizer && strncasecmp(organizer, "mailto:", 7) == 0) {
        const std::string cn = ParamOf(orgParams, "CN");
        char textBuf[512];
        if (cn.empty()) snprintf(textBuf, sizeof textBuf, "%s,%s", organizer + 7, d->GatewayName);
        else if (cn[0] == '"') snprintf(textBuf, sizeof textBuf, "%s <%s>,%s", cn.c_str(), organizer + 7, d->GatewayName);
        else snprintf(textBuf, sizeof textBuf, "\"%s\" <%s>,%s", cn.c_str(), organizer + 7, d->GatewayName);
        const std::string t = CalCut(textBuf, 199);
        tMGPItemHeader h{};
        h.flags = 0x8004;
        uint8_t pname[1 + kMGPItemNameMax];
        pname[0] = uint8_t(t.size());
        std::memcpy(pname + 1, t.data(), t.size());
        uint8_t* end = PackItemHeader(&h, pname, nullptr, rec + 16);
        const char* uid = p.Lookup("UID", path);
        const uint32_t crc = uid ? CalcCRC32(uid, std::strlen(uid) & 0xFFFF) : 0;
        const uint16_t flags = VCalItemFlags(0, p.Lookup("CLASS", path), p.Lookup("PRIORITY", path),
                                             p.Lookup("X-MICROSOFT-CDO-IMPORTANCE", path), false, nullptr);
        // The UID's checksum, the flags and the code page directly follow the packed organizer, so
        // their place depends on its length and must be counted from end. The code page goes in
        // with its bytes swapped: 65001, which is 0xFDE9, is passed as 0xE9FD.
        uint8_t* after = MGPPutLong(crc, end);
        after = MGPPutShort(flags, after);
        (void)MGPPutShort(uint16_t((textCP >> 8) | (textCP << 8)), after);
        // The length is 16 bytes before the packed header, the header itself, 8 bytes for the
        // three values after it, and 24 bytes left zero. Without an organizer it stays at 48.
        length = 48 + int(end - (rec + 16));
    }
    (void)d->SendAttachmentRecord(rec, 3, -1, length, true);

    d->SendAddressRecords(4, c.people);
    d->SendAddressRecords(5, c.resources);
    c.people.clear();
    c.resources.clear();

    if (const char* description = p.Lookup("DESCRIPTION", path); description && *description)
        (void)d->SendAttachmentStream(6, description, std::strlen(description));

    std::memset(rec, 0, sizeof rec);
    (void)d->SendAttachmentRecord(rec, 24, -1, 8, false);
    (void)d->EndAttachment();
    return true;
}

// ATTACH properties: inline data (base64 or as written) becomes an attachment of the message, a
// URI a link document. False when the conversion of the part must end (no memory).
bool CMPDTextVCalendar::AttachFromProperties(CVCalendarParser& p, const char* path) {
    CIMMIMEIn* d = decoder;
    tVCardParam* params = nullptr;
    for (const char* v = p.FindFirst("ATTACH", path, &params); v; v = p.FindNext("ATTACH", path, &params)) {
        std::string type, encoding, valueType, name;
        // The loop does not stop at a match, so of a repeated parameter the last one counts,
        // unlike in ParamOf.
        for (const tVCardParam* q = params; q; q = q->next) {
            if (!q->name) continue;
            const std::string value = q->value ? q->value : "";
            if (CalIs(q->name, "FMTTYPE")) type = value;
            else if (CalIs(q->name, "ENCODING")) encoding = value;
            else if (CalIs(q->name, "VALUE")) valueType = value;
            else if (CalIs(q->name, "FILENAME") || CalIs(q->name, "X-FILENAME")) name = value;
        }
        tMIMEInTypeEntry entry;
        tAttachFileInfo info;
        std::memset(&info, 0, sizeof info);
        info.created = info.modified = NowSince1904();

        if (CalIs(valueType.c_str(), "URI") || CalIs(valueType.c_str(), "URL")) {
            const bool known = MIMEInEntryByType("text/plain", &entry);
            info.fileType = known ? entry.macType : ZPMakeFourCC("TEXT");
            info.creator = known ? entry.creator : ZPMakeFourCC("ttxt");
            if (name.empty()) {
                // The type table may give the extension with or without its dot; one leading dot
                // is skipped, so both forms lead to the same name, such as attach.txt. An unknown
                // type falls back to txt.
                const char* ext = known && entry.extension[0] == '.' ? entry.extension + 1 : known ? entry.extension : "txt";
                char buf[31];
                snprintf(buf, sizeof buf, "attach.%s", ext);
                name = buf;
            }
            MakeSafeFileNameP(name.c_str(), info.name, sizeof info.name, 0);
            // A link document that cannot be created is logged and skipped, and the remaining
            // ATTACH properties are still handled.
            if (d->CreateTypedAttachment(name.c_str(), &info, kLinkDocIcon, 0, kFormDocObjType, kLinkDocForm) != 0) {
                Log(0, "MakeTextAttachment failed");
                continue;
            }
            d->attachmentCount++;
            FieldDataBlock block;
            FieldDataBlockInit(&block);
            const std::string safe(reinterpret_cast<const char*>(info.name + 1), info.name[0]);
            const uint16_t icon = uint16_t(kLinkDocIcon), kind = 1502;
            // The closing zero byte is part of the string's size here, so it is stored in the
            // record along with the link.
            const std::string link = std::string(v) + '\0';
            // The chain stops at the first record that cannot be added. The document is then sent
            // without its field stream, but its other records still follow and it is properly
            // ended.
            const bool built = AddFieldDataRecord(&block, 1017, 0, 107, uint32_t(safe.size()), safe.data()) != 0 &&
                               AddFieldDataRecord(&block, 1304, 0, 7, 2, &icon) != 0 &&
                               AddFieldDataRecord(&block, 8012, 0, 122, uint32_t(link.size()), link.data()) != 0 &&
                               AddFieldDataRecord(&block, 1501, 0, 7, 2, &kind) != 0;
            uint8_t rec[kMGPRecvRecord];
            std::memset(rec, 0, sizeof rec);
            const uint32_t now = NowSince1904();
            rec[8] = kFormDocObjType;
            rec[9] = uint8_t(kLinkDocForm);
            ZPStore32(rec + 10, now);
            ZPStore16(rec + 20, uint16_t(kLinkDocIcon));
            std::memcpy(rec + 24, info.name, 24);
            (void)d->SendAttachmentRecord(rec, 27, -1, 48, false);
            uint32_t size = 0;
            const uint8_t* bytes = built ? FieldDataBlockTrim(&block, &size) : nullptr;
            if (bytes && size) (void)d->SendAttachmentStream(20, bytes, size);
            ZPTaskYield();
            std::memset(rec, 0, sizeof rec);
            ZPStore32(rec + 8, now);
            ZPStore16(rec + 46, 0);  // the text's code page
            (void)d->SendAttachmentRecord(rec, 3, -1, 48, false);
            std::memset(rec, 0, sizeof rec);
            // Only this summary is shortened, to 81 bytes; the full link is in the field records.
            const std::string shortLink = CalCut(v, 81);
            rec[8] = uint8_t(shortLink.size());
            std::memcpy(rec + 9, shortLink.data(), shortLink.size());
            (void)d->SendAttachmentRecord(rec, 9, -1, int(9 + shortLink.size()), false);
            std::memset(rec, 0, sizeof rec);
            (void)d->SendAttachmentRecord(rec, 24, -1, 8, false);
            (void)d->EndAttachment();
            // The block is released only after its bytes have been sent as the stream.
            FieldDataBlockDispose(&block);
            continue;
        }

        // Inline data: the decoded bytes of base64, else the value as written.
        std::string data;
        if (CalIs(encoding.c_str(), "BASE64")) {
            const size_t n = std::strlen(v);
            try {
                // An upper bound for the decoded size: each full group of four characters gives at
                // most 3 bytes, and the extra 3 cover a partial group. For 10 characters that is 2
                // * 3 + 3 = 9 bytes; the second resize cuts the string to the count really
                // decoded.
                data.resize(n / 4 * 3 + 3);
            } catch (const std::bad_alloc&) {
                return false;
            }
            data.resize(Base64Decode(v, n, reinterpret_cast<uint8_t*>(data.data()), data.size(), nullptr));
        } else {
            data = v;
        }
        bool known = false;
        // The file name decides the type first, if a lookup function is configured. FMTTYPE is
        // consulted only when the name leads to no known entry, and application/octet-stream
        // stands in when that is missing too.
        if (!name.empty() && MIMEInConfig().mimeTypeFor) {
            char byName[128] = {0};
            if (MIMEInConfig().mimeTypeFor(name.c_str(), 0, 0, byName, sizeof byName) && byName[0])
                known = MIMEInEntryByType(byName, &entry);
        }
        if (!known) known = MIMEInEntryByType(type.empty() ? "application/octet-stream" : type.c_str(), &entry);
        if (name.empty()) {
            const char* ext = known ? (entry.extension[0] == '.' ? entry.extension + 1 : entry.extension) : "";
            char buf[31];
            snprintf(buf, sizeof buf, "attach.%s", ext);
            name = buf;
        }
        // The name in info is limited to 23 bytes plus its length byte, while Attachment receives
        // the full name as well.
        const std::string shortName = CalCut(name, 23);
        info.name[0] = uint8_t(shortName.size());
        std::memcpy(info.name + 1, shortName.data(), shortName.size());
        info.fileType = known ? entry.macType : 0;
        info.creator = known ? entry.creator : 0;
        // From here the order matters: the resource fork is ended empty, the data fork follows in
        // pieces and is ended by a null call, and then the attachment is closed. If it could not
        // be opened, only this property is skipped.
        if (Attachment(name.c_str(), &info, known ? entry.iconId : 0, 0) != 0) continue;
        (void)BufferData(kResourceFork, nullptr, 0);
        ZPTaskYield();
        // Other tasks get a turn after each piece, so large data does not hold them up. 2500 bytes
        // go out as 1024, 1024 and 452; empty data sends no piece, only the ending call.
        for (size_t at = 0; at < data.size(); at += kAttachPiece) {
            (void)BufferData(kDataFork, data.data() + at, std::min(kAttachPiece, data.size() - at));
            ZPTaskYield();
        }
        (void)BufferData(kDataFork, nullptr, 0);
        (void)d->EndAttachment();
        ZPTaskYield();
    }
    return true;
}
