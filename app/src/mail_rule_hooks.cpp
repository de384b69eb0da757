// The mail rules' view of the configuration: the word lists ("Rules.SubjectBlock" and the "Lists."
// documents), the Filters documents' trusted and spam tables, fields of the configuration forms,
// the URI block list and the machine's own addresses.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "app/cfg_loader.h"
#include "app/is_cfg_loader.h"
#include "app/net_hooks.h"
#include "mime/mail_rule_expr.h"
#include "tcpconn/dns.h"
#include "tcpconn/inet_addr.h"

namespace {

// A rule names a list by its own name ("badwords" for the document "Lists.badwords"); the name
// "subject" is the subject block list. A name that already carries the prefix is taken as it is.
tCfgListData* FindRuleList(CISCfgLoader* l, const char* name, std::string* docName) {
    if (!l || !name || !name[0]) return nullptr;
    if (strcasecmp(name, "subject") == 0 || strncasecmp(name, "Lists.", 6) == 0) {
        *docName = name;
    } else {
        *docName = "Lists.";
        *docName += name;
    }
    return l->FindListDocument(docName->c_str());
}

bool MatchWordList(const char* list, const char* text, uint16_t codePage, bool caseSensitive, std::string* matched) {
    CISCfgLoader* l = CfgProgramLoader();
    std::string doc;
    if (!FindRuleList(l, list, &doc) || !text) return false;
    if (!l->ListMatchText(doc.c_str(), text, caseSensitive, codePage)) return false;
    if (matched) {
        const char* w = l->ListMatchedWord(doc.c_str());
        matched->assign(w ? w : "");
    }
    return true;
}

int32_t CountListWords(const char* list, const char* text, uint16_t codePage, bool caseSensitive) {
    CISCfgLoader* l = CfgProgramLoader();
    std::string doc;
    if (!FindRuleList(l, list, &doc) || !text) return 0;
    return l->ListCountMatches(doc.c_str(), text, caseSensitive, codePage);
}

bool ListHasIP(const char* list, const ZPIPAddr& addr) {
    CISCfgLoader* l = CfgProgramLoader();
    std::string doc;
    return FindRuleList(l, list, &doc) && l->ListContainsIP(doc.c_str(), addr);
}

bool TrustedIP(const ZPIPAddr& addr) {
    CISCfgLoader* l = CfgProgramLoader();
    return l && l->IsTrustedIP(addr, kServiceAny);
}

bool SpamIP(const ZPIPAddr& addr) {
    CISCfgLoader* l = CfgProgramLoader();
    return l && l->IsSPAMIP(addr, kServiceAny);
}

bool TrustedAddress(const char* address) {
    CISCfgLoader* l = CfgProgramLoader();
    return l && address && l->IsTrustedAddress(address, kServiceAny);
}

bool SpamAddress(const char* address) {
    CISCfgLoader* l = CfgProgramLoader();
    return l && address && l->IsSPAMAddress(address, kServiceAny);
}

bool FormText(int form, int field, std::string* text) {
    // The rule's value buffer holds 512 bytes; a longer field is cut there like any other value.
    char buf[512];
    if (form < 0 || form > 0x7FFF || field < -0x8000 || field > 0x7FFF) return false;
    if (!GetCfgString(CfgProgramLoader(), buf, sizeof buf, int16_t(form), int16_t(field), 0)) return false;
    text->assign(buf);
    return true;
}

bool FormInteger(int form, int field, int32_t* value) {
    if (form < 0 || form > 0x7FFF || field < -0x8000 || field > 0x7FFF) return false;
    return GetCfgLong(CfgProgramLoader(), value, int16_t(form), int16_t(field), 0);
}

int32_t SURBL(const char* url) {
    char text[256] = "";
    return url ? DNSSURBLLookup(url, text, sizeof text) : 0;
}

}  // namespace

void InstallMailRuleHooks() {
    tMailRuleConfigHooks h;
    h.matchWordList = MatchWordList;
    h.countListWords = CountListWords;
    h.listHasIP = ListHasIP;
    h.isTrustedIP = TrustedIP;
    h.isSpamIP = SpamIP;
    h.isTrustedAddress = TrustedAddress;
    h.isSpamAddress = SpamAddress;
    h.formText = FormText;
    h.formInteger = FormInteger;
    h.surblLookup = SURBL;
    h.isLocalAddress = IsLocalIPAddress;
    SetMailRuleConfigHooks(h);
}
