// A calendar of 500 events read into the field records of calendar items: the text parsed in one
// chunk, then every event (the first one and each one split off) converted; and the same calendar
// as the calendar part of a message through the MIME decoder into 500 calendar items sent to a
// connection that counts the requests. The events are those of mime/bench/vcal_parse_bench.py,
// which reads the same text with python3-icalendar.
#include <benchmark/benchmark.h>

#include <strings.h>

#include <cstdio>
#include <string>

#include "mime/immimein.h"
#include "mime/inet_msg.h"
#include "mime/vcal_fields.h"
#include "tests/rfcd_recorder.h"
#include "zp/zp_tz.h"

namespace {

// Event i: a Berlin start in March 2027, 30 to 120 minutes, every fifth one weekly on Monday,
// Wednesday and Friday ten times, three attendees, an alarm on every other one.
std::string Calendar() {
    std::string t = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//EN\r\nMETHOD:REQUEST\r\n";
    char line[256];
    for (int i = 0; i < 500; ++i) {
        t += "BEGIN:VEVENT\r\n";
        snprintf(line, sizeof line, "UID:event-%d@example.com\r\nSUMMARY:Meeting %d about planning\\; budget\\, review\r\n", i, i);
        t += line;
        const int day = 1 + i % 28, hour = 8 + i % 10, minute = (i % 4) * 15, len = 30 * (1 + i % 4);
        snprintf(line, sizeof line,
                 "DTSTART;TZID=Europe/Berlin:202703%02dT%02d%02d00\r\nDTEND;TZID=Europe/Berlin:202703%02dT%02d%02d00\r\n", day,
                 hour, minute, day, hour + (minute + len) / 60, (minute + len) % 60);
        t += line;
        t += "DTSTAMP:20270301T110000Z\r\nORGANIZER;CN=Org:mailto:org@example.com\r\n";
        for (int a = 0; a < 3; ++a) {
            snprintf(line, sizeof line, "ATTENDEE;CN=Person %d;ROLE=REQ-PARTICIPANT;PARTSTAT=NEEDS-ACTION:mailto:p%d-%d@example.com\r\n", a, i, a);
            t += line;
        }
        if (i % 5 == 0) t += "RRULE:FREQ=WEEKLY;BYDAY=MO,WE,FR;COUNT=10\r\n";
        if (i % 2 == 0) t += "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\n";
        t += "END:VEVENT\r\n";
    }
    t += "END:VCALENDAR\r\n";
    return t;
}

const std::string& TheCalendar() {
    static const std::string text = Calendar();
    return text;
}

void Convert(CVCalendarParser& p, tVCalConversion& c) {
    for (const char* g = p.FirstGroup(); g; g = p.NextGroup()) {
        if (strcasecmp(g, "VCALENDAR.VEVENT") != 0) continue;
        std::string path = g;
        benchmark::DoNotOptimize(VCalConvertComponent(p, path.c_str(), c, 0));
        c.people.clear();
    }
}

void BM_CalendarOf500EventsToRecords(benchmark::State& state) {
    SetInetMsgServerZone(ZPTZFindByName("Europe/Berlin"));
    const std::string& text = TheCalendar();
    uint32_t records = 0;
    for (auto _ : state) {
        CVCalendarParser p;
        p.noSOHBreak = 1;
        (void)p.vCardParse(text.data(), text.size());
        (void)p.vCardParse(nullptr, 0);
        FieldDataBlock block;
        FieldDataBlockInit(&block);
        tVCalConversion c;
        c.block = &block;
        Convert(p, c);
        for (auto& e : p.eventParsers) Convert(*e, c);
        records = c.records;
        FieldDataBlockDispose(&block);
    }
    state.counters["records"] = records;
    state.counters["events/s"] = benchmark::Counter(500.0 * double(state.iterations()), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_CalendarOf500EventsToRecords)->Unit(benchmark::kMillisecond);

struct CountingIn : CIMMIMEIn {
    void WaitRound(int32_t*) override {
        uint8_t request[kMGPRecvRecord] = {0};
        ZPStore16(request, uint16_t(ObjID));
        ZPStore16(request + 4, 5);
        (void)HandleMGPDownload(22, request);
    }
    void LogLine(int, const char*) override {}
};

bool Below10(int major, int) { return major < 10; }

// The calendar as the second part of a message; below 10.0 every event is an item attached to it.
void BM_CalendarPartOf500EventsToItems(benchmark::State& state) {
    SetInetMsgServerZone(ZPTZFindByName("Europe/Berlin"));
    const tMIMEInConfig old = MIMEInConfig();
    tMIMEInConfig config = old;
    config.serverVersionAtLeast = &Below10;
    SetMIMEInConfig(config);
    const std::string message = "From: org@example.com\r\nTo: p@example.com\r\nSubject: Month\r\nMIME-Version: 1.0\r\n"
                                "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
                                "The month.\r\n--b\r\nContent-Type: text/calendar; charset=utf-8; method=REQUEST\r\n\r\n" +
                                TheCalendar() + "--b--\r\n";
    rfcdtest::RecordingConn conn;
    conn.keep = false;
    uint32_t items = 0;
    for (auto _ : state) {
        CountingIn dec;
        if (dec.OpenWithEnvelope(1, "gate", &conn, 30, 0, 3900000000u, "peer", "org@example.com", "192.0.2.1",
                                 "192.0.2.2", "helo", 0, 0, 0, 1, false) != 0) {
            state.SkipWithError("open");
            break;
        }
        for (size_t at = 0; at < message.size();) {
            const size_t nl = message.find("\r\n", at);
            const size_t end = nl == std::string::npos ? message.size() : nl;
            dec.Line(message.data() + at, end - at);
            at = nl == std::string::npos ? message.size() : nl + 2;
        }
        dec.Line(nullptr);
        items = dec.attachmentCount;
    }
    SetMIMEInConfig(old);
    if (items != 500) state.SkipWithError("not 500 items");
    state.counters["items"] = items;
    state.counters["events/s"] = benchmark::Counter(500.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CalendarPartOf500EventsToItems)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
