// Arbitrary text into the vCard and iCalendar parsers, fed whole or in two chunks, then dumped
// and parsed again: nothing may be read or written past the text, and the second parse of a
// lenient calendar's dump must give as many properties as the first parse.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "mime/vparsers.h"

// Input: one byte of mode (bit 0 lenient, bit 1 no 0x01 line breaks, bits 2-7 a split point
// in sixty-fourths of the text), then the text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    const char* text = reinterpret_cast<const char*>(data + 1);
    const size_t length = size - 1;
    const size_t split = length * (mode >> 2) / 64;

    CVCardParser card;
    (void)card.vCardParse(text, split);
    (void)card.vCardParse(text + split, length - split);
    (void)card.vCardParse(nullptr, 0);
    ZPHandle h = card.Dump();
    ZPDisposeHandle(h);

    CVCalendarParser cal;
    cal.SetLenient(mode & 1);
    cal.noSOHBreak = (mode & 2) ? 1 : 0;
    (void)cal.vCardParse(text, split);
    (void)cal.vCardParse(text + split, length - split);
    int32_t rc = cal.vCardParse(nullptr, 0);
    ZPHandle dump = cal.Dump("\r");
    // With 0x01 as data a dump drops it (it is the stored line end), so only the other mode is compared.
    if (rc == 0 && dump != 0 && (mode & 1) && !(mode & 2)) {
        uint64_t n = ZPGetHandleSize64(dump);
        std::unique_ptr<char[]> copy(new char[n]);
        std::memcpy(copy.get(), ZPLockHandle(dump), n);
        ZPUnlockHandle(dump);
        CVCalendarParser again;
        again.SetLenient(true);
        (void)again.vCardParse(copy.get(), n);
        if (again.vCardParse(nullptr, 0) == 0 && again.Count() != cal.Count()) abort();
    }
    ZPDisposeHandle(dump);

    // Every value read as the calendar's times, durations and rules (each item's own parameters
    // carry its TZID, which may name one of the text's own VTIMEZONEs).
    for (const tVCardItem* item : cal.Items()) {
        if (!item->value) continue;
        uint32_t zone = 0;
        const int64_t t = cal.ParseDateTime(item->value, item->params, &zone);
        (void)CVCalendarParser::ParseDuration(item->value);
        (void)ParseUTCOffset(item->value);
        tVCalRecurrence r = ReadRecurrenceRule(cal, item->value, t, item->params);
        if (r.end < 0 || r.end > kZPSecondsMax) abort();
    }

    return 0;
}
