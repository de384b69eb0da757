#include "app/cfg_rules.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <new>

int RuleTextStore::HandleFilterData(const char* text, size_t length, bool last) {
    if (complete_) Clear();
    try {
        if (text && length) text_.append(text, length);
    } catch (const std::bad_alloc&) {
        Clear();
        return 1002;
    }
    complete_ = last;
    return 0;
}

void RuleTextStore::Clear() {
    std::string().swap(text_);
    complete_ = false;
}

void RuleTextStore::Dump(int level, tCfgLogProc log) const {
    if (!log) return;
    log(0, "%s", heading_);
    if (level < 2) return;
    size_t i = 0;
    while (i < text_.size()) {
        size_t e = text_.find_first_of("\r\n", i);
        if (e == std::string::npos) e = text_.size();
        if (e > i) log(0, "%.*s", int(e - i), text_.data() + i);
        i = e + 1;
    }
}

template <>
RuleTextStore& RuleModule<CMailRules>::Instance() {
    static RuleTextStore s("Mail");
    return s;
}
template <>
RuleTextStore& RuleModule<CSMTPDebugRules>::Instance() {
    static RuleTextStore s("SMTP Debug");
    return s;
}
template <>
RuleTextStore& RuleModule<AttachmentBlock>::Instance() {
    static RuleTextStore s("Attachment Block");
    return s;
}
template <>
RuleTextStore& RuleModule<RSSFeedBlock>::Instance() {
    static RuleTextStore s("RSS Feed Block");
    return s;
}

void ReleaseMailRules() { CMailRules::Clear(); }
void ReleaseSMTPDebugRules() { CSMTPDebugRules::Clear(); }

// ---- certificates ----

void tCfgCertificateData::Init() {
    kind = kCertNone;
    tCfgDocData::Init();
}

void tCfgCertificateData::Clear() {
    kind = kCertNone;
    clearDocument();
}

int tCfgCertificateData::Load(const void* in, size_t length, const void*, size_t) {
    Clear();
    if (!in) length = 0;
    uint8_t* copy = static_cast<uint8_t*>(malloc(length + 1));
    if (!copy) {
        log(0, "Out of memory adding SSL certificate \"%s\"", name);
        return 0;
    }
    if (length) memcpy(copy, in, length);
    copy[length] = 0;
    body = copy;
    bodyLength = length;

    const char* dot = strrchr(name, '.');
    bool pem;
    if (dot && strcasecmp(dot + 1, "cer") == 0)
        pem = false;
    else if (dot && strcasecmp(dot + 1, "pem") == 0)
        pem = true;
    else
        pem = memmem(copy, length, "-----BEGIN", 10) != nullptr;
    if (!pem) {
        kind = kCertBinary;
        return 1;
    }
    // Line ends become line feeds; the text then ends at its 0, the recorded length stays.
    size_t w = 0;
    for (size_t r = 0; r < length; r++) {
        if (copy[r] == '\r') {
            copy[w++] = '\n';
            if (r + 1 < length && copy[r + 1] == '\n') r++;
        } else {
            copy[w++] = copy[r];
        }
    }
    copy[w] = 0;
    kind = kCertPEM;
    return 1;
}

bool NameEndsWith(const char* text, const char* suffix, bool caseSensitive) {
    if (!text || !suffix) return false;
    size_t n = strlen(text), m = strlen(suffix);
    if (m > n) return false;
    return caseSensitive ? memcmp(text + n - m, suffix, m) == 0 : strncasecmp(text + n - m, suffix, m) == 0;
}
