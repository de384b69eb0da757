// The reader's diagnostic: a feed file parsed and printed as the collector would see it.
#include <algorithm>
#include <cstdio>
#include <string>

#include "clients/feed_document.h"
#include "zp/zp_date.h"
#include "zp/zp_format.h"

// Prints the header fields and then the items of one feed file, stopping with a message if the
// file cannot be opened, read or parsed as a feed. A null path is reported like a file that does
// not open.
void TestFeedXML(const char* path) {
    FILE* f = path ? std::fopen(path, "rb") : nullptr;
    if (!f) {
        ZPPrintf("TestFeedXML: %s\n", "can't open input file");
        return;
    }
    std::string data;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) data.append(buffer, n);
    // fread returns 0 both at the end and on an error, so the stream is asked which it was, before
    // fclose makes it unusable.
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) {
        ZPPrintf("TestFeedXML: %s\n", "error reading file");
        return;
    }
    ZPPrintf("File %s: %ld bytes read\n", path, long(data.size()));
    // Tracing is set on the class, not on this document, so both ways out below turn it off again.
    FeedDocument::SetTrace(true);
    FeedDocument doc(data.data(), data.size(), "utf-8", true);
    FeedInfo info;
    if (!doc.ReadHeader(&info)) {
        FeedDocument::SetTrace(false);
        ZPPrintf("TestFeedXML: %s\n", "error getting feed data");
        return;
    }
    if (info.title) ZPPrintf("feed title: %s\n", info.title->c_str());
    if (info.lastUpdated) ZPPrintf("feed last updated: %s\n", info.lastUpdated->c_str());
    const std::string image = info.ImageHTML();
    if (!image.empty()) ZPPrintf("feed image: %s\n", image.c_str());
    if (info.imageURL) ZPPrintf("feed image URL: %s\n", info.imageURL->c_str());
    ZPPrintf("feed ttl: %d\n", int(info.ttl));
    FeedItem item;
    // Items are visited from the last one backwards, so the output runs in reverse order.
    for (bool more = doc.LastItem(&item); more; more = doc.PreviousItem(&item)) {
        const std::string date = item.FormattedDate();
        if (!date.empty()) {
            ZPPrintf("item date: %s\n", date.c_str());
            ZPDateTimeRec r{};
            // The formatted date is parsed back and split into fields, which shows whether the
            // printed text reads as the intended moment.
            ZPSecondsToDate(ZPSeconds(ParseFeedDate(date.c_str())), &r);
            ZPPrintf("  dtr.year=%d, .month=%d, .day=%d, .hour=%d, .minute=%d, .second=%d, .dayOfWeek=%d\n", r.year,
                     r.month, r.day, r.hour, r.minute, r.second, r.dayOfWeek);
        }
        if (item.title) ZPPrintf("title: %s\n", item.title->c_str());
        if (item.link) ZPPrintf("link: %s\n", item.link->c_str());
        if (item.summary) ZPPrintf("summary: %s\n", item.summary->c_str());
        if (item.description) {
            const std::string& d = *item.description;
            ZPPrintf("description: ");
            // Long text goes out in pieces of at most 4000 bytes: 9000 bytes are printed as 4000,
            // 4000 and 1000. The precision ends each piece, as the pointer itself runs on to the
            // end of the string.
            for (size_t at = 0; at < d.size(); at += 4000) ZPPrintf("%.*s", int(std::min<size_t>(4000, d.size() - at)), d.c_str() + at);
            ZPPrintf("\n");
        }
        if (item.enclosure) ZPPrintf("enclosure: %s\n", item.enclosure->c_str());
        ZPPrintf("category: %s\n", item.JoinCategories(',').c_str());
        ZPPrintf("-------\n");
        // The same object is used for every item, so it is emptied to keep optional fields from
        // carrying over.
        item.Clear();
    }
    FeedDocument::SetTrace(false);
}
