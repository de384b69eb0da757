// The feed reader as a command, for the tests against feedparser and html5lib and for the bench:
//   feedcheck items FILE      one JSON object a line per item, in document order:
//                             {"title":..,"link":..,"date":<Unix seconds or null>,"guid":..}
//   feedcheck render FILE     each item through the built-in item template, the bodies
//                             separated by a line holding only "\x1e"
//   feedcheck bench FILE N    N rounds of parsing the file and rendering every item: the items and
//                             the seconds of the fastest round ("items=<n> seconds=<s>")
//   feedcheck dump FILE       what the reader sees, as the diagnostic prints it
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "clients/feed_document.h"
#include "clients/feed_template.h"
#include "http/script/is_script.h"

namespace {

std::string JSONText(const std::optional<std::string>& t) {
    if (!t) return "null";
    std::string out = "\"";
    for (unsigned char c : *t) {
        if (c == '"' || c == '\\') out += '\\', out += char(c);
        else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else out += char(c);
    }
    return out + "\"";
}

bool ReadAll(const char* path, std::string* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// Every item, last in the document first, as the collector walks them.
std::vector<FeedItem> Items(const std::string& data) {
    std::vector<FeedItem> out;
    FeedDocument doc(data.data(), data.size());
    FeedInfo info;
    if (!doc.ReadHeader(&info)) return out;
    FeedItem item;
    for (bool more = doc.LastItem(&item); more; more = doc.PreviousItem(&item)) out.push_back(item);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: feedcheck items|render|bench|dump FILE [N]\n");
        return 2;
    }
    HTTPInstallScriptRoom();
    const std::string mode = argv[1];
    if (mode == "dump") {
        TestFeedXML(argv[2]);
        return 0;
    }
    std::string data;
    if (!ReadAll(argv[2], &data)) {
        std::fprintf(stderr, "feedcheck: cannot read %s\n", argv[2]);
        return 1;
    }
    if (mode == "items") {
        std::vector<FeedItem> items = Items(data);
        for (auto it = items.rbegin(); it != items.rend(); ++it) {
            uint32_t s = 0;
            const bool dated = it->date && ReadFeedDate(it->date->c_str(), &s);
            std::printf("{\"title\":%s,\"link\":%s,\"date\":%s,\"guid\":%s}\n", JSONText(it->title).c_str(),
                        JSONText(it->link).c_str(), dated ? std::to_string(int64_t(s) - 2082844800LL).c_str() : "null",
                        JSONText(it->guid).c_str());
        }
        return 0;
    }
    if (mode == "render") {
        for (const FeedItem& item : Items(data)) {
            std::optional<std::string> html = RenderFeedItem(&item);
            std::printf("%s\n\x1e\n", html ? html->c_str() : "");
        }
        return 0;
    }
    if (mode == "bench") {
        const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
        double best = 1e30;
        size_t count = 0;
        for (int r = 0; r < rounds; r++) {
            const auto t0 = std::chrono::steady_clock::now();
            FeedDocument doc(data.data(), data.size());
            FeedInfo info;
            count = 0;
            size_t bytes = 0;
            if (doc.ReadHeader(&info)) {
                FeedItem item;
                for (bool more = doc.LastItem(&item); more; more = doc.PreviousItem(&item)) {
                    std::optional<std::string> html = RenderFeedItem(&item);
                    bytes += html ? html->size() : 0;
                    count++;
                    item.Clear();
                }
            }
            const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            if (s < best) best = s;
            if (bytes == 0 && count > 0) std::fprintf(stderr, "feedcheck: nothing rendered\n");
        }
        std::printf("items=%zu seconds=%.6f\n", count, best);
        return 0;
    }
    std::fprintf(stderr, "feedcheck: unknown mode %s\n", mode.c_str());
    return 2;
}
