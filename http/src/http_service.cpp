// The HTTP service: its listeners follow the configured sites (StartHTTP); the default site's
// plain and TLS ports are the fields of the file-transfer form (84) named here.
#include "http/http_service.h"

#include <algorithm>
#include <cctype>

#include "http/http_session.h"
#include "http/http_sites.h"
#include "http/text_helpers.h"
#include "zp/cfg_fields.h"

// Hooks the HTTP session code into the service framework through one descriptor. Settings copies
// the local configuration into the session code's server settings, Start opens the listeners and
// Stop closes them. The CGI interpreter text is parsed here into a map from extension to command,
// so "PL=/usr/bin/perl  -w" yields ".pl" with "/usr/bin/perl -w", and the map travels with the
// other settings into HTTPSetServerSettings.
std::map<std::string, std::string> HTTPParseCGIInterpreters(const char* text) {
    std::map<std::string, std::string> map;
    if (!text) return map;
    for (const std::string& item : HTTPSplitWords(text, ";")) {
        size_t eq = item.find('=');
        if (eq == std::string::npos) continue;
        std::vector<std::string> ext = HTTPSplitWords(std::string_view(item).substr(0, eq), " \t");
        std::vector<std::string> cmd = HTTPSplitWords(std::string_view(item).substr(eq + 1), " \t");
        // An item counts only with exactly one extension and a command that starts with a slash:
        // "php=php-cgi" is skipped, and the items after it are still read.
        if (ext.size() != 1 || cmd.empty() || cmd[0][0] != '/') continue;
        std::string key = ext[0][0] == '.' ? ext[0] : "." + ext[0];
        for (char& c : key) c = char(tolower(uint8_t(c)));
        std::string command;
        for (const std::string& w : cmd) command += (command.empty() ? "" : " ") + w;
        // The key has its dot and lower case by now, so "PHP" and ".php" meet here and the later
        // item wins.
        map[key] = command;
    }
    return map;
}

namespace {

const ServiceListener kListeners[] = {
    {.name = "HTTP", .record = kRecHTTP, .form = kCfgFormFTP, .plainTag = InetTag('H', 'T', 'T', 'P'),
     .secureTag = InetTag('H', 'T', 'P', 'S'), .plainPort = 80, .securePort = 443, .mode = 0, .tlsOff = 0,
     .switchForm = 0, .switchField = 0,
     .fields = {.mode = 0, .plainAddress = 0, .plainPort = kCfgHTTPPort, .secureAddress = 0, .securePort = kCfgHTTPSecurePort,
                .certificate = 0, .tlsOff = {}},
     .openedByService = true},
};

void Settings(const ServiceContext& c) {
    const LocalSettings& s = *c.local;
    HTTPServerSettings hs;
    hs.soKeepAlive = s.httpSOKeepAlive;
    hs.soNoDelay = s.httpSONoDelay;
    hs.soLinger30 = s.httpSOLinger30;
    hs.version10 = s.httpVersion10;
    hs.contentNegotiation = s.httpContentNegotiation;
    // Negative values become 0 before the unsigned conversion, which would turn -1 into
    // 4294967295.
    hs.maxHeadBytes = uint32_t(std::max<int32_t>(0, s.httpMaxHeadBytes));
    hs.maxBodyBytes = uint64_t(std::max<int32_t>(0, s.httpMaxBodyBytes));
    hs.keepUnscannedUploads = s.httpKeepUnscannedUploads != 0;
    hs.loginChallengeCap = uint32_t(std::max<int32_t>(1, s.httpLoginChallengeCap));
    hs.loginChallengesPerAddress = uint32_t(std::max<int32_t>(1, s.httpLoginChallengesPerAddress));
    hs.cgiSeconds = uint32_t(s.cgiSeconds);
    hs.cgiMaxOutput = uint64_t(s.cgiMaxOutputBytes);
    hs.cgiPassEnvironment = s.cgiPassEnvironment;
    hs.cgiInterpreters = HTTPParseCGIInterpreters(s.cgiInterpreters);
    HTTPSetServerSettings(hs);
}

ZPErr Start(const ServiceContext& c) {
    ZPErr e = StartHTTP(c.sessions);
    if (e) {
        // A failed start is undone before the error goes back, so nothing StartHTTP had set up by
        // then stays behind.
        StopHTTP();
        return e;
    }
    return 0;
}

bool Stop(bool) { return StopHTTP(); }

}  // namespace

const ServiceDescriptor& HTTPService() {
    // Built on the first call and shared by later ones. listenerCount is written by hand and must
    // match the rows of kListeners.
    static const ServiceDescriptor d{.name = "HTTP", .moduleName = "HTTP", .switchField = kCfgHTTPOn,
                                     .switchDefaultOf = nullptr, .record = kRecHTTP, .listeners = kListeners,
                                     .listenerCount = 1, .factory = CICHTTPFactory, .settings = Settings,
                                     .start = Start, .reload = nullptr, .stop = Stop, .stopNeedsCoreSessions = false};
    return d;
}
