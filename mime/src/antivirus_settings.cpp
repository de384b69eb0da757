// The antivirus settings: the switches, the scan engine built from the server list, and the notice
// texts that replace an infected attachment.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "charset/charset.h"
#include "mime/antivirus.h"
#include "mime/immime.h"
#include "zp/zp_codepage.h"
#include "zp/zp_log.h"

namespace {

tAntivirusSource gAVSource;
tAntivirusSettings gAVSettings;

constexpr char kInboundDefault[] =
    "The virus \"^2\" was detected in an attachment named \"^1\". The attachment has been removed from this "
    "message.\r\n ";
constexpr char kOutboundDefault[] =
    "The virus \"^2\" was detected in an attachment named \"^1\". The message has not been sent. Please contact "
    "the IT department to have the virus removed from your computer.\r\n";

void AVCfgLog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void AVCfgLog(int level, const char* format, ...) {
    if (gLogModules[kLogInetCfg].level < level) return;
    va_list ap;
    va_start(ap, format);
    LogSetLevel(level == 0 ? -1 : level);
    LogPrefix(gLogModules[kLogInetCfg].name, LogCurrentTask());
    LogVPrintf(format, ap);
    va_end(ap);
}

// The log bridge the engines and streams write through: a line of level n under "InetCfg" when
// that module's level is at least n.
int AVInetCfgBridge(int level, const char* format, ...) {
    if (gLogModules[kLogInetCfg].level < level) return 0;
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    AVCfgLog(level, "%s", text);
    return 1;
}

bool AVFlag(int16_t form, int16_t field) { return gAVSource.flag && gAVSource.flag(form, field); }
std::string AVText(int16_t form, int16_t field) {
    std::string t = gAVSource.text ? gAVSource.text(form, field) : std::string();
    if (t.size() > 255) t.resize(255);
    return t;
}

void AVCloseEngine() {
    if (!gAVSettings.ScanEngine) return;
    InstallAntivirusClient(nullptr);
    (void)ScanClientCloseEngine(gAVSettings.ScanEngine);
    gAVSettings.ScanEngine = nullptr;
}

}  // namespace

void SetAntivirusSource(const tAntivirusSource& source) { gAVSource = source; }
const tAntivirusSettings& AntivirusSettings() { return gAVSettings; }

bool AntivirusConfigText(const std::string& list, std::string* out) {
    std::string text;
    if (list.find(';') != std::string::npos) {
        text = list;
    } else if (list.find(',') != std::string::npos) {
        size_t last = list.rfind(',');
        size_t at = 0;
        while (at <= last) {
            size_t comma = list.find(',', at);
            text += "Server:" + list.substr(at, comma - at) + ";;;";
            at = comma + 1;
        }
        if (last + 1 < list.size()) text += "Server:" + list.substr(last + 1);
    } else {
        text = "Server:" + list;
    }
    if (text.size() > 511) return false;
    *out = text;
    return true;
}

void ApplyAntivirusSettings() {
    const bool in = AVFlag(81, 1526), outb = AVFlag(81, 1527), web = AVFlag(84, 2026);
    const std::string list = AVText(81, 1528);
    const bool any = in || outb || web;
    if (gAVSettings.ScanEngine && (!any || list != gAVSettings.LastServerList)) AVCloseEngine();
    gAVSettings.LastServerList = list;
    gAVSettings.ScanInbound = in;
    gAVSettings.ScanOutbound = outb;
    gAVSettings.ScanWebUploads = web;
    if (any && !gAVSettings.ScanEngine) {
        if (list.empty()) {
            AVCfgLog(0, "AntiVirus.Symantec: missing Scan Engine IP list");
            return;
        }
        std::string cfg;
        if (!AntivirusConfigText(list, &cfg)) {
            AVCfgLog(0, "AntiVirus.Symantec: IP list too long");
            return;
        }
        (void)ScanClientSetEngineLogCallback(nullptr, AVInetCfgBridge);
        ISymantecAVEngine* engine = nullptr;
        int32_t r = ScanClientOpenEngine(&engine, cfg.c_str());
        switch (r) {
            case 0:
                gAVSettings.ScanEngine = engine;
                (void)ScanClientSetEngineLogCallback(engine, AVInetCfgBridge);
                InstallAntivirusClient(engine);
                break;
            case 1: AVCfgLog(0, "AntiVirus.Symantec: invalid parameter: %s", LogEscapeText(cfg.c_str(), 511).c_str()); return;
            case 3: AVCfgLog(0, "AntiVirus.Symantec: memory error"); return;
            case 6: AVCfgLog(0, "AntiVirus.Symantec: unable to connect: %s", LogEscapeText(cfg.c_str(), 511).c_str()); return;
            default:
                AVCfgLog(0, "AntiVirus.Symantec: unknown error: %d, cfg='%.300s'", int(r),
                       LogEscapeText(cfg.c_str(), 300).c_str());
                return;
        }
    }
    gAVSettings.InboundVirusNotice = AVText(81, 1535);
    gAVSettings.OutboundVirusNotice = AVText(81, 1536);
    if (gAVSettings.InboundVirusNotice.empty()) {
        gAVSettings.InboundVirusNotice = kInboundDefault;
    } else {
        uint16_t cs = gAVSource.serverCharset ? gAVSource.serverCharset() : kCPUTF8;
        if (cs == 1252 || cs == 10000) {
            std::string t = gAVSettings.InboundVirusNotice + "\r\n ";
            char converted[256];
            CharsetConvertString(t.c_str(), 1252, converted, sizeof converted, cs, kLineEndNone);
            gAVSettings.InboundVirusNotice = converted;
        }
    }
    if (gAVSettings.OutboundVirusNotice.empty()) gAVSettings.OutboundVirusNotice = kOutboundDefault;
    SetOutboundScanning(outb && gAVSettings.ScanEngine, gAVSettings.OutboundVirusNotice.c_str());
}

void ShutdownAntivirus() {
    AVCloseEngine();
    SetOutboundScanning(false, nullptr);
}
