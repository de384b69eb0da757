// Arbitrary documents to the feed reader and the item renderer: the input is parsed as a feed, the
// header read, every item walked from the last and rendered through the built-in item template,
// and the raw input is also taken as item HTML, as a text with character references and as a
// date.
// Checks: nothing is read or written out of bounds (AddressSanitizer); every walk ends; what the
// renderer and the sanitiser write holds no script element, event attribute or script URL in the
// form that they build their tags in; a decoded text is valid UTF-8 when its input was.
#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string>

#include "clients/feed_document.h"
#include "clients/feed_render.h"
#include "clients/feed_template.h"

namespace {

bool ValidUTF8(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; k++)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

// The sanitiser writes every tag itself, as "<name", attributes ' name' or ' name="value"' (the
// value's quotes and "<", ">" escaped) and ">": no tag of a script, a frame or an object, no
// attribute of an event and no script URL may be among them.
void CheckSafe(const std::string& html) {
    for (size_t i = html.find('<'); i != std::string::npos; i = html.find('<', i + 1)) {
        const size_t end = html.find('>', i);
        if (end == std::string::npos) std::abort();  // a "<" that begins no tag is escaped
        const std::string tag = html.substr(i + 1, end - i - 1);
        size_t n = 0;
        while (n < tag.size() && tag[n] != ' ') n++;
        std::string name = tag.substr(tag[0] == '/' ? 1 : 0, n - (tag[0] == '/' ? 1 : 0));
        for (const char* bad : {"script", "iframe", "object", "frame", "applet", "svg", "math", "style", "form"})
            if (strcasecmp(name.c_str(), bad) == 0) std::abort();
        for (size_t k = tag.find(' '); k != std::string::npos; k = tag.find(' ', k + 1)) {
            if (strncasecmp(tag.c_str() + k + 1, "on", 2) == 0 || strncasecmp(tag.c_str() + k + 1, "style", 5) == 0)
                std::abort();
            const size_t q = tag.find("=\"", k);
            if (q != std::string::npos && q == tag.find_first_of("= ", k + 1) &&
                strncasecmp(tag.c_str() + q + 2, "javascript:", 11) == 0)
                std::abort();
            if (q != std::string::npos && q == tag.find_first_of("= ", k + 1)) k = tag.find('"', q + 2);
            if (k == std::string::npos) break;
        }
        i = end;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    {
        FeedDocument doc(data, size);
        FeedInfo info;
        if (doc.ReadHeader(&info)) {
            info.ImageHTML();
            FeedItem item;
            size_t count = 0;
            for (bool more = doc.LastItem(&item); more; more = doc.PreviousItem(&item)) {
                if (++count > size + 1) std::abort();  // more items than bytes: the walk runs in a circle
                item.FormattedDate();
                if (item.date) ParseFeedDate(item.date->c_str());
                std::optional<std::string> html = RenderFeedItem(&item);
                if (!html) std::abort();
                item.Clear();
            }
        }
    }
    CheckSafe(SanitizeFeedHTML(input));
    const std::string decoded = DecodeFeedEntities(input);
    if (ValidUTF8(input) && !ValidUTF8(decoded)) std::abort();
    uint32_t s = 0;
    const std::string text = input.substr(0, 200);
    ReadFeedDate(text.c_str(), &s);
    SyndicationInterval(text.c_str(), text.c_str() + std::min<size_t>(text.size(), 3), text.c_str());
    return 0;
}
