// The hooks through which the layers below reach the configuration loader.
#include "app/net_hooks.h"

#include <cstdio>

#include "app/cfg_loader.h"
#include "app/is_cfg_loader.h"
#include "app/program.h"
#include "mime/name_trans.h"
#include "doc/mimetype.h"
#include "smtp/gw_link.h"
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

bool MIMETypeOf(const char* fileName, uint32_t typeCode, uint32_t creatorCode, char* out, size_t size) {
    return GetCfgMIMEType(nullptr, fileName, typeCode, creatorCode, out, size, 0);
}

}  // namespace

void InstallNetServiceHooks() {
    NetDefenceHooks h;
    h.readLong = ReadLong;
    h.isSpamIP = IsSpam;
    h.isTrustedIP = IsTrusted;
    SetNetDefenceHooks(h);
    GWLinkHooks g;
    g.setNotifyChannel = SetChannel;
    g.notifyChanged = Changed;
    g.stopProgram = RequestStop;
    SetGWLinkHooks(g);
    GWLinkTimings t;
    t.sanityMs = uint32_t(Settings().reverseSanitySeconds > 0 ? Settings().reverseSanitySeconds : 0) * 1000;
    SetGWLinkTimings(t);
    MIMEExtensionHook m;
    m.extensionFor = ExtensionFor;
    SetMIMEExtensionHook(m);
    InstallAbuseHooks();
    InstallMIMETypeHook();
}

void InstallMIMETypeHook() { SetMIMETypeLookup(MIMETypeOf); }
