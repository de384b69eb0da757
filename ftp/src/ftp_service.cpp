// The FTP service: its control listener (21) on the file-transfer form.
#include "ftp/ftp_service.h"

#include "ftp/ftp_session.h"
#include "zp/cfg_fields.h"

namespace {

// Describes the service to the server: one plain listener on port 21 with no secure port of its
// own, NewFTPSession as the maker of its sessions, and a start step that registers the texts for
// connections turned away.
const ServiceListener kListeners[] = {
    {.name = "FTP", .record = kRecFTP, .form = kCfgFormFTP, .plainTag = InetTag('F', 'T', 'P', ' '), .secureTag = 0,
     .plainPort = 21, .securePort = 0, .mode = 0, .tlsOff = 0, .switchForm = 0, .switchField = 0,
     .fields = {.mode = 0, .plainAddress = kCfgFTPPassiveAddresses, .plainPort = kCfgFTPPort, .secureAddress = 0, .securePort = 0,
                .certificate = kCfgFTPCertificate, .tlsOff = {}}},
};

ZPErr Start(const ServiceContext&) {
    FTPRegisterBusyAnswer();
    return 0;
}

}  // namespace

// Built on the first call and shared by later ones. listenerCount is written by hand and must
// match the rows of kListeners.
const ServiceDescriptor& FTPService() {
    static const ServiceDescriptor d{.name = "FTP", .moduleName = "FTP", .switchField = kCfgFTPOn,
                                     .switchDefaultOf = nullptr, .record = kRecFTP, .listeners = kListeners,
                                     .listenerCount = 1, .factory = NewFTPSession, .settings = nullptr, .start = Start,
                                     .reload = nullptr, .stop = nullptr, .stopNeedsCoreSessions = false};
    return d;
}
