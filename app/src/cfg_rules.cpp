#include "app/cfg_rules.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "clients/feed_template.h"
#include "mime/mail_rules.h"
#include "zp/zp_regex.h"
#include "app/match_list.h"
#include "zp/zp_log.h"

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
RuleTextStore& RuleModule<MailRulesDocument>::Instance() {
    static RuleTextStore s("Mail");
    return s;
}
template <>
RuleTextStore& RuleModule<SMTPDebugRulesDocument>::Instance() {
    static RuleTextStore s("SMTP Debug");
    return s;
}

int MailRulesDocument::HandleFilterData(const char* text, size_t length, bool last) {
    int r = Instance().HandleFilterData(text, length, last);
    CMailRules::HandleFilterData(text, text ? length : 0, last);
    return r;
}
void MailRulesDocument::Clear() {
    Instance().Clear();
    ClearMailRules();
}
void MailRulesDocument::Dump(int level, tCfgLogProc log) {
    Instance().Dump(level, log);
    ListMailRules(level, log);
}

int SMTPDebugRulesDocument::HandleFilterData(const char* text, size_t length, bool last) {
    int r = Instance().HandleFilterData(text, length, last);
    CSMTPDebugRules::HandleFilterData(text, text ? length : 0, last);
    return r;
}
void SMTPDebugRulesDocument::Clear() {
    Instance().Clear();
    ClearSMTPDebugRules();
}
void SMTPDebugRulesDocument::Dump(int level, tCfgLogProc log) {
    Instance().Dump(level, log);
    ListSMTPDebugRules(level, log);
}
template <>
RuleTextStore& RuleModule<AttachmentBlock>::Instance() {
    static RuleTextStore s("Attachment Block");
    return s;
}
// ---- blocked attachments ----

namespace {

struct BlockState {
    std::unique_ptr<MatchList> names;  // created together with types
    std::unique_ptr<MatchList> types;
    std::string notice;
    char replacementName[64] = "BlockedAtt.txt";
    std::string line;     // the line being collected, at most 1023 characters
    bool lineFull = false;  // characters past 1023 are being dropped
};

BlockState& Block() {
    static BlockState s;
    return s;
}

bool EnsureBlockLists() {
    BlockState& b = Block();
    if (b.names) return true;
    b.names.reset(new (std::nothrow) MatchList);
    b.types.reset(new (std::nothrow) MatchList);
    if (b.names && b.types) return true;
    b.names.reset();
    b.types.reset();
    return false;
}

void BlockLine(const std::string& line) {
    BlockState& b = Block();
    switch (line[0]) {
        case '#': return;
        case '\'': {
            // TYPE:CRTR; '?' any one character, every other character for itself.
            if (line.size() < 10 || line[5] != ':') return;
            std::string re;
            for (size_t i = 1; i < 10; i++) {
                char c = line[i];
                if (c == '?') {
                    re += '.';
                } else {
                    if (IsRegexSpecialChar(static_cast<unsigned char>(c)) || c == '\\') re += '\\';
                    re += c;
                }
            }
            if (!EnsureBlockLists() || b.types->AddRegex(re.c_str()) != 0)
                LogInetCfg(0, "AttachmentBlock::HandleFilterData: unable to add pattern: '%s'", line.c_str());
            return;
        }
        case ':': AttachmentBlock::AddHelpText(line.data() + 1, line.size() - 1); return;
        case '=': snprintf(b.replacementName, sizeof b.replacementName, "%s", line.c_str() + 1); return;
        default:
            if (!EnsureBlockLists() || b.names->AddWildcard(line.c_str()) != 0)
                LogInetCfg(0, "AttachmentBlock::HandleFilterData: unable to add pattern: '%s'", line.c_str());
            return;
    }
}

}  // namespace

int AttachmentBlock::HandleFilterData(const char* text, size_t length, bool last) {
    LogInetCfg(5, "AttachmentBlock::HandleFilterData: EOF = %d", int(last));
    int rc = Instance().HandleFilterData(text, length, last);
    BlockState& b = Block();
    for (size_t i = 0; text && i < length; i++) {
        char c = text[i];
        if (c == '\r' || c == '\n' || c == 0) {
            if (!b.line.empty()) BlockLine(b.line);
            b.line.clear();
            b.lineFull = false;
        } else if (b.line.size() < 1023) {
            b.line += c;
        } else {
            b.lineFull = true;
        }
    }
    if (last) {
        if (!b.line.empty()) BlockLine(b.line);
        b.line.clear();
        b.lineFull = false;
    }
    return rc;
}

void AttachmentBlock::Clear() {
    Instance().Clear();
    BlockState& b = Block();
    b.names.reset();
    b.types.reset();
    std::string().swap(b.notice);
    snprintf(b.replacementName, sizeof b.replacementName, "%s", "BlockedAtt.txt");
    b.line.clear();
    b.lineFull = false;
}

void AttachmentBlock::AddHelpText(const char* text, size_t length) {
    try {
        Block().notice.append(text, length).append("\r\n");
    } catch (const std::bad_alloc&) {
        LogInetCfg(0, "AttachmentBlock::Out of memory adding help text");
    }
}

const char* AttachmentBlock::ReplacementName() { return Block().replacementName; }
int32_t AttachmentBlock::NamePatternCount() { return Block().names ? Block().names->Count() : 0; }
int32_t AttachmentBlock::TypePatternCount() { return Block().types ? Block().types->Count() : 0; }

int AttachmentBlock::IsBlocked(const char* name, uint32_t macType, uint32_t macCreator) {
    BlockState& b = Block();
    if (!b.names) return 0;
    auto unset = [](uint32_t code) { return code == 0 || code == 0x3F3F3F3Fu; };
    if ((macType || macCreator) && b.types->Count() > 0 && !(unset(macType) && unset(macCreator))) {
        char text[10];
        for (int i = 0; i < 4; i++) {
            char t = char(macType >> (24 - 8 * i));
            char c = char(macCreator >> (24 - 8 * i));
            text[i] = t ? t : '?';
            text[5 + i] = c ? c : '?';
        }
        text[4] = ':';
        text[9] = 0;
        if (b.types->MatchEveryPattern(text, true)) return 2;
    }
    // Every name pattern is tried: the list's suffix filter compares the literal tails by their
    // exact bytes, which a match without regard to case cannot use.
    if (name && *name && b.names->MatchEveryPattern(name, false)) return 1;
    return 0;
}

std::string AttachmentBlock::MakeReplacementText(const char* name) {
    const std::string& n = Block().notice;
    std::string out;
    try {
        for (size_t i = 0; i < n.size(); i++) {
            if (n[i] == '\\' && i + 1 < n.size() && n[i + 1] == '@') {
                out += name ? name : "";
                i++;
            } else {
                out += n[i];
            }
        }
    } catch (const std::bad_alloc&) {
        LogInetCfg(0, "Out of memory creating blocked attachment replacement for %s", name ? name : "");
    }
    return out;
}

template <>
RuleTextStore& RuleModule<RSSFeedBlockDocument>::Instance() {
    static RuleTextStore s("RSS Feed Block");
    return s;
}

int RSSFeedBlockDocument::HandleFilterData(const char* text, size_t length, bool last) {
    int r = Instance().HandleFilterData(text, length, last);
    RSSFeedBlock::HandleFilterData(text, text ? length : 0, last);
    return r;
}
void RSSFeedBlockDocument::Clear() {
    Instance().Clear();
    ReleaseFeedBlockLists();
}

void ReleaseMailRules() { MailRulesDocument::Clear(); }
void ReleaseSMTPDebugRules() { SMTPDebugRulesDocument::Clear(); }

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
