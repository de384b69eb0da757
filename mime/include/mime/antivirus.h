// The antivirus client: the program-wide scan engine that knows the configured ICAP scan servers
// (up to five, each asked for its OPTIONS when the engine opens), the scan stream interface with
// which a caller scans one attachment (start with its file name, send its bytes, finish, read the
// violations), and the settings that build the engine from the configuration.
//
// The stream functions named by the MIME encoder's scan-client table (mime/immime.h:
// ScanClientStreamStart, ScanClientStreamSendBytes, ScanClientStreamFinish,
// ScanClientGetViolation, ...) reach this client once ApplyAntivirusSettings has opened an
// engine: it installs itself in that table with the engine as the client.
#pragma once

#include <cstdint>
#include <string>

#include "mime/icap_client.h"

struct tScanStream;
struct tScanResult;

// One scan server. Host: a name or address as given (IPv6 in brackets when a port follows).
struct ScanServerRecord {
    std::string Host;
    int32_t Port = 1344;
    int32_t Allow204 = 0;
    int32_t Answered = 0;  // answered OPTIONS with 200
};

class ISymantecAVEngine {
  public:
    static constexpr int kMaxServers = 5;
    ScanServerRecord Servers[kMaxServers];
    tICAPLogProc Log = nullptr;
    int32_t FailRetryTime = 30;
    int32_t ReadWriteTime = 30;
    char LogBuffer[300] = {0};

    // Reads the configuration text and asks every server for its options. 0 when one answered;
    // -1 invalid text, -2 no server answered 200, else the last connection or send error.
    int32_t Init(const char* configuration);
    // Opens the RESPMOD request for one attachment on the first server that answered OPTIONS.
    // 0 with the context, else the failing code.
    int32_t scanClient(const char* fileName, tScanStream** out);
    // The server scans go to (the first that answered OPTIONS); null when none did.
    const ScanServerRecord* ScanServer() const;
    void LogPrintf(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
};

// One violation of a scan result.
struct ViolationRecord {
    char FileName[256];
    char VirusName[256];
    char ExtraText[256];
    int32_t Code;
};

// ---- the scan stream interface ----
int32_t ScanClientSetEngineLogCallback(ISymantecAVEngine* engine, tICAPLogProc callback);
// 0 ok; 1 invalid parameter; 2 connection not valid; 3 out of memory; 4 no server answered with
// 200; 5 other failure; 6 a server cannot be reached.
int32_t ScanClientOpenEngine(ISymantecAVEngine** out, const char* configuration);
int32_t ScanClientCloseEngine(ISymantecAVEngine* engine);
int32_t ScanClientSetLogCallback(tScanStream* stream, tICAPLogProc callback);
// The scan result built from an "X-Violations-Found" value: the count, then four tab-led fields
// per violation. Null only when out of memory.
tScanResult* ScanResultFromViolations(const char* value);
// The engine's side of the scan-client table (the table's dispatchers call these).
int32_t AVStreamStart(void* engine, const char* fileName, const char* policy, tScanStream** out);
int32_t AVStreamSendBytes(tScanStream* stream, const void* data, uint64_t length);
int32_t AVStreamFinish(tScanStream* stream, int32_t ignored, tScanResult** result);
int32_t AVGetViolationCount(tScanResult* result, int32_t* count);
int32_t AVGetViolation(tScanResult* result, int32_t index, int32_t field, char* buffer, uint32_t* size);
void AVFreeResult(tScanResult* result);
void AVDestroy(tScanStream* stream);
// Installs this client in the scan-client table with the engine (null removes it).
void InstallAntivirusClient(ISymantecAVEngine* engine);

// ---- settings ----

// What the settings read of the configuration, installed from above (the program's
// configuration); without a source every switch is off.
struct tAntivirusSource {
    // A flag of a configuration form; false when missing.
    bool (*flag)(int16_t form, int16_t field) = nullptr;
    // A text of a configuration form (at most 255 characters); empty when missing.
    std::string (*text)(int16_t form, int16_t field) = nullptr;
    // The core server's default character set as a code page.
    uint16_t (*serverCharset)() = nullptr;
};
void SetAntivirusSource(const tAntivirusSource& source);

struct tAntivirusSettings {
    bool ScanInbound = false;
    bool ScanOutbound = false;
    bool ScanWebUploads = false;
    std::string LastServerList;
    ISymantecAVEngine* ScanEngine = nullptr;
    std::string InboundVirusNotice;
    std::string OutboundVirusNotice;
};
// The current values (read by the scanners between their own yields).
const tAntivirusSettings& AntivirusSettings();
// The configuration text an administrator's server list gives (already in that form when it
// contains ';', else "Server:" items); false when it would exceed 511 characters.
bool AntivirusConfigText(const std::string& list, std::string* out);
// Reads the settings, keeps, replaces, creates or frees the engine, reads the notice texts.
void ApplyAntivirusSettings();
void ShutdownAntivirus();
