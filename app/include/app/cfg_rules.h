// The rule and block documents of the Filters folder, whose language belongs to the module that
// applies them (the items hand the text on), and the certificate documents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "app/cfg_item.h"

// Keeps one rule document's text for the module that will parse it. Pieces accumulate until the
// last one; Clear forgets them.
class RuleTextStore {
public:
    explicit RuleTextStore(const char* heading) : heading_(heading) {}
    // Returns 0, or 1002 when memory runs out (the text is then dropped).
    int HandleFilterData(const char* text, size_t length, bool last);
    void Clear();
    // Writes the heading and the rule lines through the callback; nothing without one.
    void Dump(int level, tCfgLogProc log) const;
    const std::string& Text() const { return text_; }
    bool Complete() const { return complete_; }

private:
    const char* heading_;
    std::string text_;
    bool complete_ = false;
};

// The single rule sets of the program, one store per module.
template <typename Module>
struct RuleModule {
    static RuleTextStore& Instance();
    static int HandleFilterData(const char* text, size_t length, bool last) {
        return Instance().HandleFilterData(text, length, last);
    }
    static void Clear() { Instance().Clear(); }
    static void Dump(int level, tCfgLogProc log) { Instance().Dump(level, log); }
};
// The mail-rule documents "Rules.MailRules" and "Rules.SMTPDebug": the text is kept for the dump
// and handed to the rule parser (CMailRules and CSMTPDebugRules of mime/), which publishes the
// rule set at the end of the document; the dump adds the parser's listing of the loaded rules.
struct MailRulesDocument : RuleModule<MailRulesDocument> {
    static int HandleFilterData(const char* text, size_t length, bool last);
    static void Clear();
    static void Dump(int level, tCfgLogProc log);
};
struct SMTPDebugRulesDocument : RuleModule<SMTPDebugRulesDocument> {
    static int HandleFilterData(const char* text, size_t length, bool last);
    static void Clear();
    static void Dump(int level, tCfgLogProc log);
};
// The blocked-attachments list: file-name wildcards (any case), Mac type:creator patterns (a
// line "'TYPE:CRTR" with '?' for any one character), the lines of the notice that replaces a
// blocked attachment (":text", "\\@" standing for the attachment's name) and the notice's name
// ("=name"). The text is kept for the dump as well.
struct AttachmentBlock : RuleModule<AttachmentBlock> {
    // One piece of the document; a line still open at the end of a piece goes on in the next.
    static int HandleFilterData(const char* text, size_t length, bool last);
    static void Clear();
    // 0 not blocked, 1 blocked by a name pattern, 2 by a type:creator pattern.
    static int IsBlocked(const char* name, uint32_t macType, uint32_t macCreator);
    // The notice for a blocked attachment of that name.
    static std::string MakeReplacementText(const char* name);
    static void AddHelpText(const char* text, size_t length);
    // The name of the notice attachment ("BlockedAtt.txt" unless the document names another).
    static const char* ReplacementName();
    static int32_t NamePatternCount();
    static int32_t TypePatternCount();
};
// The feed block list "Rules.RSSFeedBlock": the text is kept for the dump and handed to the feed
// collector's block list (RSSFeedBlock of clients/), which is emptied before each load.
struct RSSFeedBlockDocument : RuleModule<RSSFeedBlockDocument> {
    static int HandleFilterData(const char* text, size_t length, bool last);
    static void Clear();
};
template <> RuleTextStore& RuleModule<MailRulesDocument>::Instance();
template <> RuleTextStore& RuleModule<SMTPDebugRulesDocument>::Instance();
template <> RuleTextStore& RuleModule<AttachmentBlock>::Instance();
template <> RuleTextStore& RuleModule<RSSFeedBlockDocument>::Instance();

void ReleaseMailRules();
void ReleaseSMTPDebugRules();

// One item kind per module: Load clears the module's rules and hands the whole text on.
template <typename Module, bool Dumps>
class tCfgRuleTextData : public tCfgDocData {
public:
    tCfgRuleTextData() = default;
    ~tCfgRuleTextData() override { Module::Clear(); }

    void Dump(int level) override {
        if constexpr (Dumps) Module::Dump(level, log);
    }
    void Init() override { tCfgDocData::Init(); }
    void Clear() override {
        Module::Clear();
        clearDocument();
    }
    int Load(const void* text, size_t length, const void*, size_t) override {
        Clear();
        Module::HandleFilterData(static_cast<const char*>(text), text ? length : 0, true);
        return 1;
    }
};

using tCfgMailRuleData = tCfgRuleTextData<MailRulesDocument, true>;
using tCfgSMTPDebugRuleData = tCfgRuleTextData<SMTPDebugRulesDocument, true>;
using tCfgAttachBlockData = tCfgRuleTextData<AttachmentBlock, false>;
using tCfgRSSFeedBlockData = tCfgRuleTextData<RSSFeedBlockDocument, false>;

enum : uint32_t {
    kCertNone = 0,
    kCertBinary = 1,   // DER or a PKCS#12 bundle
    kCertPEM = 3,
};

class tCfgCertificateData : public tCfgDocData {
public:
    tCfgCertificateData() : kind(kCertNone) {}

    void Dump(int) override {}
    void Init() override;
    void Clear() override;
    // Keeps the body (with a 0 behind it) and classifies it: 1, or 0 when memory runs out.
    int Load(const void* body, size_t length, const void* docEdit, size_t docEditLength) override;

    uint32_t kind;
};

// True when text ends with suffix; false when the suffix is longer.
bool NameEndsWith(const char* text, const char* suffix, bool caseSensitive);
