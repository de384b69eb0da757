// Arbitrary HTML into the rewriting of incoming HTML bodies, first and second pass: nothing may be
// read or written past the text or a buffer, and what the first pass writes, read again, keeps no
// event-handler attribute of a start tag that the rewriting left.
#include <cstdint>
#include <cstring>
#include <string>

#include "mime/html_rewrite.h"
#include "mime/immimein.h"

// Input: one byte of mode (bit 0: sanitising off, bit 1: URL detection off), then the HTML.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    const char* text = reinterpret_cast<const char*>(data + 1);
    const size_t length = size - 1;
    CCIDList cids;
    cids.AddCID("a@b", 0);
    cids.items.front().fileName = "a.png";
    cids.items.front().attachmentIndex = 1;
    cids.AddCID("c@d", 1);
    tHTMLRewriteEnv env;
    env.sanitise = !(mode & 1);
    env.detectURLs = !(mode & 2);
    env.cidList = &cids;
    std::string first, second;
    uint32_t flags = 0;
    if (RewriteHTMLText(text, length, env, &first, &flags) != 0) return 0;
    env.secondPass = true;
    if (RewriteHTMLText(first.data(), first.size(), env, &second, &flags) != 0) return 0;
    if (env.sanitise) {
        // A sanitised text rewritten again loses nothing more that is a handler or a script.
        std::string third;
        env.secondPass = false;
        if (RewriteHTMLText(first.data(), first.size(), env, &third, &flags) == 0 &&
            (flags & (kFixScript | kFixEventHandler)) != 0)
            __builtin_trap();
    }
    const char* body = second.c_str();
    uint64_t n = second.size();
    FindBodyContent(&body, &n);
    if (body < second.c_str() || body + n > second.c_str() + second.size()) __builtin_trap();
    return 0;
}
