// Login credentials from a client's character set to UTF-8.
#include "inetcli/login_text.h"

#include <openssl/crypto.h>

#include <atomic>
#include <vector>

#include "charset/charset.h"
#include "charset/cptext.h"
#include "zp/zp_codepage.h"

namespace {

std::atomic<SiteDefaultCharsetSource> gSiteCharset{nullptr};

// The most bytes of text that are whole UTF-8 characters.
size_t WholeCharacters(const std::string& text, size_t most) {
    if (text.size() <= most) return text.size();
    size_t n = most;
    while (n > 0 && (uint8_t(text[n]) & 0xC0) == 0x80) --n;
    return n;
}

void ToUTF8(std::string* text, uint16_t source, size_t most) {
    if (!text || text->empty() || CheckUTF8(text->data(), uint32_t(text->size()), 0) == 0) return;
    // Each byte of a single-byte or multibyte set becomes at most three bytes of UTF-8.
    std::vector<char> out(text->size() * 3 + 4);
    uint16_t from = source, to = kCPUTF8;
    uint64_t written = out.size();
    CharsetConvert(text->data(), text->size(), &from, out.data(), &written, &to, kLineEndNone, kCSFlagComplete,
                   kNormDefault);
    OPENSSL_cleanse(text->data(), text->size());
    text->assign(out.data(), size_t(written));
    OPENSSL_cleanse(out.data(), out.size());
    size_t keep = WholeCharacters(*text, most);
    OPENSSL_cleanse(text->data() + keep, text->size() - keep);
    text->resize(keep);
}

}  // namespace

void SetSiteDefaultCharsetSource(SiteDefaultCharsetSource source) { gSiteCharset = source; }

uint16_t GetSiteDefaultCharset() {
    SiteDefaultCharsetSource source = gSiteCharset.load();
    return source ? source() : 0;
}

void LoginCredentialsToUTF8(std::string* user, size_t userMax, std::string* password, size_t passwordMax) {
    ToUTF8(user, GetResourceCharset(), userMax);
    uint16_t site = GetSiteDefaultCharset();
    ToUTF8(password, site ? site : GetResourceCharset(), passwordMax);
}
