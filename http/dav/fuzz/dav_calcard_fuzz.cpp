// Arbitrary iCalendar and vCard texts through the session's parsers into the calendar and contact
// mappings, over an item held in memory. The first byte chooses the parser (bit 0: vCard), whether
// the item is new or replaced (bit 1), an old core server (bit 2) and the size of the pieces the
// text is fed in (the other bits); the rest is the text.
// What is checked: every write lands on the open item (never on its container or on nothing),
// the stored calendar text
// (field 1160) reads back, the item is closed exactly once, and an attachment's forks are written
// only while it is open.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "data/ml_item.h"
#include "http/dav/dav_calcard.h"
#include "http/dav/dav_start.h"
#include "http/dav/dav_store.h"
#include "http/http_session.h"
#include "mime/calform.h"
#include "mime/vparsers.h"

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

constexpr int16_t kFolder = 9, kItem = 10, kAttachment = 11;

class FuzzItemSession : public CICHTTP {
  public:
    int16_t current = kItem;
    int closes = 0;
    ZPErr CoreCloseObject(int32_t) override {
        if (current == kItem) closes++;
        current = current == kAttachment ? kItem : kFolder;
        return 0;
    }
    int16_t CoreCurrentObjID() override { return current; }
    ZPErr CoreSetOpenObject(int16_t objID) override {
        current = objID;
        return 0;
    }
    ZPErr CoreYield() override { return 0; }
    InetEvent CoreEvent() override {
        InetEvent e;
        e.code = kInetNoEvent;
        return e;
    }
};

class FuzzItemStore : public DAVStore {
  public:
    FuzzItemSession* session = nullptr;
    uint32_t version = 13532;
    bool sawCalendarText = false;
    void OnItem() { Check(session->current == kItem); }
    ZPErr SetFormField(CICHTTP&, int16_t field, int16_t type, const void* value, size_t length, bool) override {
        OnItem();
        Check(value != nullptr || length == 0);
        Check(length < (64u << 20));
        if (field == 1160) {
            std::string text;
            Check(ReadCalFormDataText(static_cast<const uint8_t*>(value), length, &text));
            sawCalendarText = true;
        }
        return 0;
    }
    ZPErr ClearFormData(CICHTTP&) override {
        OnItem();
        return 0;
    }
    ZPErr DeleteRecipients(CICHTTP&, int16_t) override {
        OnItem();
        return 0;
    }
    ZPErr AddRecipient(CICHTTP&, int16_t kind, const char* text) override {
        OnItem();
        Check(kind == 4 || kind == 5);
        Check(text && strlen(text) <= 32000);
        return 0;
    }
    ZPErr ClearBody(CICHTTP&) override {
        OnItem();
        return 0;
    }
    ZPErr AddBody(CICHTTP&, const char* text, size_t length) override {
        OnItem();
        Check(text != nullptr || length == 0);
        return 0;
    }
    ZPErr NewAttachment(CICHTTP&, const char* name, const uint8_t fileInfo[58]) override {
        OnItem();
        Check(name && fileInfo && strlen(name) < 32);
        session->current = kAttachment;
        return 0;
    }
    ZPErr UploadFile(CICHTTP&, const uint8_t* data, uint64_t length, int16_t fork, bool) override {
        Check(session->current == kAttachment);
        Check(fork == 12 || fork == 13);
        Check(data != nullptr || length == 0);
        return 0;
    }
    ZPErr CloseUpload(CICHTTP&) override {
        if (session->current == kAttachment) session->current = kItem;
        return 0;
    }
    ZPErr SendListInfo(CICHTTP&, const MLItem&) override {
        OnItem();
        return 0;
    }
    ZPErr SendEnvInfo(CICHTTP&) override {
        OnItem();
        return 0;
    }
    ZPErr IdleStep(CICHTTP&) override { return 0; }
    uint32_t ServerVersion(CICHTTP&) override { return version; }
    uint32_t Now(CICHTTP&) override { return 3880000000u; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t choice = data[0];
    const bool card = choice & 1, fresh = !(choice & 2);
    const size_t piece = (choice >> 3) ? size_t(choice >> 3) * 7 : 16385;
    const char* text = reinterpret_cast<const char*>(data + 1);
    const size_t length = size - 1;

    FuzzItemSession s;
    FuzzItemStore store;
    store.session = &s;
    if (choice & 4) store.version = 12000;
    DAVSetStore(&store);
    HTTPDAVState* d = HTTPDAVStateOf(s);
    Check(d != nullptr);
    CVCardParser* parser = nullptr;
    if (card) {
        d->cardParser.reset(new CVCardParser());
        parser = d->cardParser.get();
    } else {
        d->calendarParser.reset(new CVCalendarParser());
        parser = d->calendarParser.get();
    }
    int32_t r = 1;
    for (size_t at = 0; at < length; at += piece) {
        r = parser->vCardParse(text + at, std::min(piece, length - at));
        if (r) break;
    }
    if (r == 0 && parser->vCardParse(nullptr, 0) == 0) {
        uint16_t form = 0, icon = 0;
        MLItem entry;
        if (card) {
            GetContactFormID(&form, &icon, *parser);
            Check(form == kDAVContactForm || form == kDAVContactGroupForm);
            (void)PopulateContactObject(s, &entry, fresh, "fuzz.vcf");
            Check(s.closes == 1);
        } else {
            GetCalendarFormID(&form, &icon, *parser);
            Check(form == 0 || form == kDAVEventForm || form == kDAVTaskForm);
            if (form != 0) {
                const ZPErr m = PopulateCalendarObject(s, &entry, fresh, "fuzz.ics");
                Check(s.closes == (m == kDAVCalendarHasMethod ? 0 : 1));
                if (m == 0) Check(entry.FormID == form);
            }
        }
    }
    DAVSetStore(nullptr);
    return 0;
}
