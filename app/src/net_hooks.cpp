// The hooks through which the layers below reach the configuration loader.
#include "app/net_hooks.h"

#include <cstdio>
#include <string>

#include "app/cfg_loader.h"
#include "app/cfg_rules.h"
#include "app/is_cfg_loader.h"
#include "app/program.h"
#include "clients/collectors.h"
#include "clients/http_client_hooks.h"
#include "clients/import_accounts.h"
#include "clients/notify_push.h"
#include "mime/antivirus.h"
#include "mime/immimein.h"
#include "mime/name_trans.h"
#include "doc/mimetype.h"
#include "http/http_session.h"
#include "http/cache/cache_admin.h"
#include "http/cgi/isapi_host.h"
#include "http/obj_address.h"
#include "inetcli/inet_client.h"
#include "inetcli/login_text.h"
#include "gwlink/gw_link.h"
#include "smtp/smtp_cln.h"
#include "smtp/smtp_con.h"
#include "smtp/smtp_etrn.h"
#include "tcpconn/abuse_monitor.h"
#include "tcpconn/net_defence.h"

namespace {

bool ReadLong(int16_t form, int16_t field, int32_t* out) { return GetCfgLong(CfgProgramLoader(), out, form, field, 0); }

bool IsSpam(const ZPIPAddr& a, int32_t cls) {
    CISCfgLoader* l = CfgProgramLoader();
    return l && l->IsSPAMIP(a, ServiceClassMask(cls));
}

bool IsTrusted(const ZPIPAddr& a, int32_t cls) {
    CISCfgLoader* l = CfgProgramLoader();
    return l && l->IsTrustedIP(a, ServiceClassMask(cls));
}

void SetChannel(uint32_t channel) {
    if (CISCfgLoader* l = CfgProgramLoader()) l->SetNotifyChannel(channel);
}

void Changed(uint32_t uid) {
    // The pooled connections answer no later open from an object they hold open with the old
    // content, and the web cache lets its copies go.
    InetClientObjectChanged(uid);
    HTTPCacheChangeNotice(uid);
    if (CISCfgLoader* l = CfgProgramLoader()) l->NotifyChanged(uid);
    WakeConfigTask();
}

// The "MIME Types" document's extension for a type, for attachment file names.
bool ExtensionFor(const char* mimeType, char* out, size_t size) {
    MIMETypeEntry e;
    if (!GetCfgMIMEEntryByType(nullptr, mimeType, &e) || !e.extension[0]) return false;
    snprintf(out, size, "%s", e.extension);
    return true;
}

// The "MIME Types" document's mark that answers of a type may be gzip-compressed.
bool CompressibleType(const char* type) {
    MIMETypeEntry e;
    return type && GetCfgMIMEEntryByType(nullptr, type, &e) && e.compressible;
}

bool MIMETypeOf(const char* fileName, uint32_t typeCode, uint32_t creatorCode, char* out, size_t size) {
    return GetCfgMIMEType(nullptr, fileName, typeCode, creatorCode, out, size, 0);
}

// ---- the MIME decoder's view of the configuration ----

bool MIMEInFormValue(uint16_t field, uint32_t* value) {
    int32_t v = 0;
    if (!GetCfgLong(CfgProgramLoader(), &v, 81, int16_t(field), 0)) return false;
    *value = uint32_t(v);
    return true;
}

bool MIMEInServerUTF8() { return ServerUsesUTF8(CfgProgramLoader()); }

// The core server's code page as its login answer gives it, 1252 before any login. Code pages are
// unsigned: UTF-8's 65001 is above the signed range the site record's word is read in.
uint16_t MIMEInServerCharset() {
    CISCfgLoader* l = CfgProgramLoader();
    uint16_t cs = l ? uint16_t(l->GetServerCharset()) : 0;
    return cs ? cs : 1252;
}

bool MIMEInVersionAtLeast(int major, int minor) { return IsServerVersionAtLeast(CfgProgramLoader(), major, minor); }

bool MIMEInEntryByType(const char* type, uint32_t* macType, uint32_t* creator, int16_t* iconId, char* extension,
                       size_t extensionSize) {
    MIMETypeEntry e;
    if (!type || !GetCfgMIMEEntryByType(nullptr, type, &e)) return false;
    *macType = e.macType;
    *creator = e.macCreator;
    *iconId = int16_t(e.iconID);
    snprintf(extension, extensionSize, "%s", e.extension);
    return true;
}

int16_t MIMEInIconForName(const char* fileName) {
    MIMETypeEntry e;
    return fileName && GetCfgMIMEEntryByName(nullptr, fileName, &e) ? int16_t(e.iconID) : 0;
}

int MIMEInBlocked(const char* name, uint32_t macType, uint32_t creator) {
    return AttachmentBlock::IsBlocked(name, macType, creator);
}

std::string MIMEInBlockedNotice(const char* name) { return AttachmentBlock::MakeReplacementText(name); }

bool MIMEInScanIncoming() {
    int32_t on = 0;
    return GetCfgBool(CfgProgramLoader(), &on, 81, 1526, 0) && on;
}

bool AntivirusFlag(int16_t form, int16_t field) {
    int32_t on = 0;
    return GetCfgBool(CfgProgramLoader(), &on, form, field, 0) && on;
}

std::string AntivirusText(int16_t form, int16_t field) {
    uint8_t text[256] = {0};
    if (!GetCfgPString(CfgProgramLoader(), text, 255, form, field, 0)) return {};
    return std::string(reinterpret_cast<const char*>(text + 1), text[0]);
}

std::string MIMEInVirusNotice() {
    uint8_t text[256] = {0};
    if (!GetCfgPString(CfgProgramLoader(), text, 255, 81, 1535, 0)) return {};
    return std::string(reinterpret_cast<const char*>(text + 1), text[0]);
}

// The SMTP sessions test names and addresses for the SMTP service, or for every service.
bool SMTPTrustedAddress(const char* address) {
    CISCfgLoader* l = CfgProgramLoader();
    return l && address && l->IsTrustedAddress(address, kServiceSMTP);
}

bool SMTPSpamAddress(const char* address, bool anyService) {
    CISCfgLoader* l = CfgProgramLoader();
    return l && address && l->IsSPAMAddress(address, anyService ? kServiceAny : kServiceSMTP);
}

// The site id of the login (what "S" stands for in the web's identifier paths).
uint32_t ServerSiteID() {
    CISCfgLoader* l = CfgProgramLoader();
    return l ? l->GetSiteID() : 0;
}

// The address of the program's own core-server connection, for the server extensions: the
// configuration's login while a load runs, else the gateway link's, which stays logged in
// between loads (both reach the server that "zaruvevu.mg" names).
bool ProgramServerAddress(std::string* address) {
    CISCfgLoader* l = CfgProgramLoader();
    if (l && l->IsConnValid())
        if (CICMGConnObject* c = l->Connection(); c && c->GetServerAddressText(address) == 0) return true;
    CMGConnObject* link = GWLinkLoggedIn() ? GWConnObject() : nullptr;
    return link && link->GetServerAddressText(address) == 0;
}

// The site's default character set: field 7018 of the system profile as the configuration
// session's last login saw it.
uint16_t ProgramSiteDefaultCharset() {
    CISCfgLoader* loader = CfgProgramLoader();
    return loader ? uint16_t(loader->GetSysProfileNumber(7018)) : 0;
}

}  // namespace

void InstallMIMEInHooks() {
    tMIMEInConfig c;
    c.serverUsesUTF8 = MIMEInServerUTF8;
    c.serverCharset = MIMEInServerCharset;
    c.serverVersionAtLeast = MIMEInVersionAtLeast;
    c.formValue = MIMEInFormValue;
    c.mimeTypeFor = MIMETypeOf;
    c.iconForFileName = MIMEInIconForName;
    c.mimeEntryByType = MIMEInEntryByType;
    c.attachmentBlocked = MIMEInBlocked;
    c.blockedNotice = MIMEInBlockedNotice;
    c.blockedName = AttachmentBlock::ReplacementName;
    c.scanIncoming = MIMEInScanIncoming;
    c.virusNotice = MIMEInVirusNotice;
    tAntivirusSource av;
    av.flag = AntivirusFlag;
    av.text = AntivirusText;
    av.serverCharset = MIMEInServerCharset;
    SetAntivirusSource(av);
    c.disableXSSSanitizing = uint32_t(Settings().disableXSSSanitizing);
    c.disableURLDetection = uint32_t(Settings().disableURLDetection);
    SetMIMEInConfig(c);
}

void InstallNetServiceHooks() {
    NetDefenceHooks h;
    h.readLong = ReadLong;
    h.isSpamIP = IsSpam;
    h.isTrustedIP = IsTrusted;
    SetNetDefenceHooks(h);
    GWLinkHooks g;
    g.setNotifyChannel = SetChannel;
    g.notifyChanged = Changed;
    // New items for users' devices go to the push agents.
    g.newNotify = HandleNewNotify;
    // What the web cache kept while the link was down may be stale: it all goes, and the public
    // channel logs in afresh.
    g.linkUp = HTTPObjectCache::FlushAllAndLogoutPublic;
    g.stopProgram = RequestStop;
    // The relay's ETRN exchange runs on a task of its own: a silent relay must not hold up the
    // link, whose keep-alive goes on meanwhile.
    g.etrn = [](const char* host, uint16_t port) { (void)StartETRN(host, port); };
    // A batch run lets the outbound side deliver what waits (in dial-up mode it delivers only
    // then); the run is over once it has nothing left to deliver.
    // The collectors take their work through the same run: the schedule's requests, then each
    // running collector until it has nothing pending and no session left.
    g.startBatchRun = [] {
        SMTPClnDeliverNow();
        CollectorsStartBatch();
    };
    g.batchRunDone = [] { return !gSMTPCln.deliverNow && CollectorsBatchDone(); };
    g.requestImports = RequestImports;
    g.requestFeed = RequestFeed;
    SetGWLinkHooks(g);
    // The directory's account lines fill the collectors' lists.
    InstallImportAccountHooks();
    // The web server's pages and tags read the outbound HTTP clients through these.
    InstallHTTPClientHooks();
    GWLinkTimings t;
    t.sanityMs = uint32_t(Settings().reverseSanitySeconds > 0 ? Settings().reverseSanitySeconds : 0) * 1000;
    SetGWLinkTimings(t);
    MIMEExtensionHook m;
    m.extensionFor = ExtensionFor;
    SetMIMEExtensionHook(m);
    InstallAbuseHooks();
    InstallMIMETypeHook();
    SetObjIDServerSiteSource(ServerSiteID);
    ISAPISetServerAddressHook(ProgramServerAddress);
    InstallMIMEInHooks();
    SetSiteDefaultCharsetSource(ProgramSiteDefaultCharset);
    InstallMailRuleHooks();
    SMTPConHooks smtp;
    smtp.isTrustedAddress = SMTPTrustedAddress;
    smtp.isSpamAddress = SMTPSpamAddress;
    SetSMTPConHooks(smtp);
}

void InstallMIMETypeHook() {
    SetMIMETypeLookup(MIMETypeOf);
    HTTPSetCompressibleTypeHook(CompressibleType);
}
