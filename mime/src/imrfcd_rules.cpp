// The decoder's side of the mail rules: which checker to ask, and the actions of the rules that
// match (refuse, discard, rewrite headers, set variables, copy, strike, blacklist, log).
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "mime/imrfcd.h"
#include "mime/mail_rule_expr.h"
#include "mime/mail_rules.h"
#include "mime/name_trans.h"
#include "zp/zp_log.h"
#include "data/object_types.h"

uint64_t CIMRFCd::SpamCount = 0;
uint64_t CIMRFCd::RejectCount = 0;

void CIMRFCd::ReleaseRuleCheckers() {
    ActiveChecker = nullptr;
    delete MailRules;
    MailRules = nullptr;
    delete DebugRules;
    DebugRules = nullptr;
}

void CIMRFCd::ExpandRuleText(const char* text) {
    CMailRuleExpr expr(this, true);
    char out[sizeof LineBuffer];
    if (expr.ExpandText(text, out, sizeof out)) memcpy(LineBuffer, out, sizeof LineBuffer);
}

void CIMRFCd::RunRuleAction(const tRuleAction* a, bool bodyRule, const char* what, int32_t* result, bool* endCheck) {
    switch (a->code) {
    case kRuleSpam:
        MsgInfo.Flags = uint16_t((MsgInfo.Flags & ~0xE0u) | (3u << 5) | 0x400u);
        MarkChanged();
        break;
    case kRuleRefuse:
        SendNDN = 1;
        Refused = 1;
        if (a->hasText) {
            ExpandRuleText(a->text.c_str());
            snprintf(NDNText, 1024, "%.1023s", LineBuffer);
        }
        SpamCount++;
        RejectCount++;
        RulesOff = 1;
        break;
    case kRuleDone:
        RulesOff = 1;
        break;
    case kRuleDiscardHeader:
    case kRuleReplace:
    case kRuleNoDecodeAttach:
        if (bodyRule) {
            if (strcmp(what, "URL") == 0) {
                Log(0, "Invalid action %s for URL rule", ActionNameOrNumber(a->code).c_str());
            } else {
                Log(0, "Invalid action %s for end of message rule: n=%08lx, t=%08lx, e=%08lx",
                    ActionNameOrNumber(a->code).c_str(), (unsigned long)a->code, (unsigned long)a->hasText,
                    (unsigned long)(a->expr != nullptr));
            }
            break;
        }
        if (a->code == kRuleNoDecodeAttach) {
            NoDecodeAttach = 1;
        } else if (a->code == kRuleDiscardHeader) {
            if (InAttachment) {
                *endCheck = true;
                *result = 0;
                break;
            }
            if (SavedHeaders) {
                uint64_t size = ZPGetHandleSize64(SavedHeaders);
                if (LastHeaderLength && LastHeaderLength < size) ZPSetHandleSize64(SavedHeaders, size - LastHeaderLength);
            }
            *result = 1;
            *endCheck = true;
        } else if (a->hasText) {  // REPLACE
            ExpandRuleText(a->text.c_str());
            if (!InAttachment) {
                if (SavedHeaders) {
                    uint64_t size = ZPGetHandleSize64(SavedHeaders);
                    if (LastHeaderLength && LastHeaderLength < size)
                        ZPSetHandleSize64(SavedHeaders, size - LastHeaderLength);
                }
                std::string replacement = LineBuffer;
                ProcessHeaderField(replacement.c_str());
                HeaderLine(replacement.c_str(), replacement.size());
            }
            *result = 1;
        }
        break;
    case kRuleInject:
        if (a->hasText) {
            ExpandRuleText(a->text.c_str());
            std::string added = LineBuffer;
            ProcessHeaderField(added.c_str());
            HeaderLine(added.c_str(), added.size());
        }
        break;
    case kRuleDiscardMessage:
        Refused = 1;
        RulesOff = 1;
        SpamCount++;
        RejectCount++;
        break;
    case kRuleSet:
        if (a->expr) {
            CParseNode* copy = a->expr->CopyOf();
            if (copy) {
                CMailRuleExpr expr(this, false);
                int64_t v = 0;
                bool num = false;
                (void)expr.EvalParseTree(copy, &v, &num);
                DestroyParseTree(copy);
            }
        }
        break;
    case kRuleStrike:
        Strike = 1;
        break;
    case kRuleBlacklist:
        BlacklistSeconds = a->hasText ? atoi(a->text.c_str()) : 300;
        break;
    case kRuleRedirect:
        if (!bodyRule) Log(1, "REDIRECT not yet implemented");
        break;
    case kRuleBCC: {
        if (!a->hasText) break;
        tResolvedName rn{};
        int32_t rc;
        const std::string& t = a->text;
        bool bad = false;
        if (t.find('@') != std::string::npos) {
            rc = ResolveRecipient(t.c_str(), &rn, kNameModeMail);
            bad = rc != 0;
        } else {
            size_t comma = t.find(',');
            std::string user = t.substr(0, comma).substr(0, 128);
            std::string site = comma == std::string::npos ? std::string() : t.substr(comma + 1).substr(0, 64);
            bad = user.empty();
            if (!bad) {
                rc = ResolveNameBySite(user.c_str(), site.c_str(), &rn);
                bad = rc != 0;
            }
        }
        if (bad) {
            Log(1, "Invalid BCC recipient in mail rule: %s", LogEscapeText(t).c_str());
            break;
        }
        rn.nameType = 3;
        rn.flags |= 0x0003;
        Name(&rn);
        BCCCount++;
        break;
    }
    case kRuleProbableSpam:
        SpamCount++;
        break;
    case kRuleLog:
        if (a->hasText) {
            ExpandRuleText(a->text.c_str());
            Log(1, "MailRule: %s", LogEscapeText(LineBuffer).c_str());
        }
        break;
    case kRuleDebug:
        if (a->hasText) {
            ExpandRuleText(a->text.c_str());
            printf("MailRule: %s\n", LineBuffer);
        }
        break;
    default:
        break;
    }
}

int32_t CIMRFCd::ApplyMailRules(const char* text) {
    if (RulesOff || (!MailRules && !DebugRules) || AttachmentObjType == kObjTypeMessage) return 0;
    // The text may be the decoder's own line buffer or a header that an action replaces.
    std::string keep;
    if (text) keep = text;
    const char* line = text ? keep.c_str() : nullptr;
    int32_t result = 0;
    CMailRulesBase* checker = DebugRules ? DebugRules : MailRules;
    checker->BeginCheck(line);
    bool endCheck = false;
    while (!RulesOff && !endCheck) {
        int32_t stop = 0;
        tRuleAction* actions = checker->CheckHeader(&stop);
        RulesOff = stop;
        if (!actions) {
            if (checker == DebugRules && MailRules) {
                checker->EndCheck();
                checker = MailRules;
                checker->BeginCheck(line);
                continue;
            }
            break;
        }
        for (const tRuleAction* a = actions; a && !RulesOff && !endCheck; a = a->next)
            RunRuleAction(a, false, "", &result, &endCheck);
    }
    checker->EndCheck();
    return result;
}

// Every checker's rule sets of one kind over one text, debug rules first, each rule's actions
// run as body rules (they cannot end the header check) until the rules are switched off.
template <typename Check>
void CIMRFCd::RunTextRules(Check check, const char* where) {
    CMailRulesBase* checkers[2] = {DebugRules, MailRules};
    for (CMailRulesBase* c : checkers) {
        if (!c) continue;
        int32_t restart = 1;
        while (!RulesOff) {
            int32_t stop = 0;
            tRuleAction* actions = check(c, restart, &stop);
            restart = 0;
            if (!actions) break;
            ActiveChecker = c;
            int32_t result = 0;
            bool endCheck = false;
            for (const tRuleAction* a = actions; a && !RulesOff; a = a->next) RunRuleAction(a, true, where, &result, &endCheck);
        }
    }
}

void CIMRFCd::RunLinkRules(const char* url) {
    if (RulesOff || (!MailRules && !DebugRules) || !url) return;
    std::string link = url;
    RunTextRules([&](CMailRulesBase* c, int32_t restart, int32_t* stop) { return c->CheckURL(restart, link.c_str(), stop); },
                 "URL");
}

void CIMRFCd::CheckLink(const char* url) {
    if (!url) return;
    URLCount++;
    RunLinkRules(url);
}

void CIMRFCd::CheckImage(const char* url) {
    if (!url) return;
    IMGCount++;
    RunLinkRules(url);
}

int32_t CIMRFCd::AppendBodyRuleText(const char* text, size_t length) {
    if (!text || RulesOff) return 0;
    bool wanted = (MailRules && MailRules->HasBodyRules()) || (DebugRules && DebugRules->HasBodyRules());
    if (!wanted) return 0;
    if (length == 0) length = strlen(text);
    if (BodyRuleText.size() >= kMaxBodyRuleText) return 0;
    size_t room = kMaxBodyRuleText - BodyRuleText.size();
    try {
        BodyRuleText.append(text, length < room ? length : room);
    } catch (const std::bad_alloc&) {
        return 1002;
    }
    return 0;
}

void CIMRFCd::ApplyBodyRules() {
    if (RulesOff || (!MailRules && !DebugRules)) return;
    std::string body = BodyRuleText;
    RunTextRules([&](CMailRulesBase* c, int32_t restart, int32_t* stop) { return c->CheckBody(restart, body.c_str(), stop); },
                 "end of message");
    ApplyMailRules(".");
}
