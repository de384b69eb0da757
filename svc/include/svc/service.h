// The services of the gateway as declared modules. Each protocol folder declares one descriptor:
// its name, its switch, its listeners with their configuration fields, its session factory, and
// the calls that hand it its settings, start it, apply a later configuration and stop it. The
// program keeps the list of descriptors and applies the configuration by walking it: a new
// service is its folder and its descriptor in that list.
//
// The listeners of every service, the web server's per-site listeners too, open through
// OpenServiceListener: an open listener on the address and port is kept (a changed certificate
// replaces it), else a new one opens.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "svc/local_settings.h"
#include "tcpconn/inet_svc.h"
#include "zp/zp_types.h"

// ---- Status words and the monitor's service records ---------------------------------------------
enum : uint16_t { kStatusOff = 2025, kStatusOK = 2026, kStatusBusy = 2027, kStatusError = 2028 };
enum : int { kRecSMTP = 0, kRecPOP3 = 2, kRecHTTP = 3, kRecLDAP = 4, kRecPush = 8, kRecIMAP4 = 9,
             kRecFTP = 12, kRecXMPP = 14, kRecProxy = 15, kRecSubmission = 16, kRecSMTPSecure = 19,
             kServiceRecords = 20 };
// The status word of a record (null for a record outside the table).
uint16_t* ServiceStatus(int record);

// ---- Descriptors -------------------------------------------------------------------------------
// The numbers of the fields, on the listener's form, that configure one listener; 0 where the
// listener has no such field (its default stays).
struct ServiceListenerFields {
    int16_t mode = 0;  // 0 plain only, 1 TLS only, 2 both
    int16_t plainAddress = 0, plainPort = 0;
    int16_t secureAddress = 0, securePort = 0;
    int16_t certificate = 0;
    int16_t tlsOff[5] = {};  // the protocols the TLS side refuses, one switch a bit
};

// One listener of a service: a plain side, a TLS side, or both as its mode field says.
struct ServiceListener {
    const char* name;  // "SMTP Submission": its console messages
    int record;        // its status record
    int16_t form;      // the configuration form of its fields
    uint32_t plainTag, secureTag;
    uint16_t plainPort, securePort;  // the ports when no field names others
    int32_t mode;                    // the mode when no field names it
    uint16_t tlsOff;                 // the protocol-off bits when no field names them
    // A switch of its own on a form, besides the service's (0: it opens whenever the service is on).
    int16_t switchForm, switchField;
    ServiceListenerFields fields;
    // Opened by the service's own start (the web server's sites), through OpenServiceListener
    // too; its fields are those of its default site.
    bool openedByService = false;
};

// What a service gets when the configuration is applied.
struct ServiceContext {
    int32_t sessions;            // the session handler count
    const char* connectionFile;  // "zaruvevu.mg"
    const LocalSettings* local;  // the local settings file's record
};

struct ServiceDescriptor {
    const char* name;        // "XMPP": the name the program, its tests and the harness use
    const char* moduleName;  // its console lines ("Outbound SMTP module started"); null: none
    int16_t switchField;     // its switch on the gateway's form (kCfgFormMain)
    // The service whose switch is this one's default when the form does not hold the field.
    const char* switchDefaultOf;
    int record;  // its status record (each listener keeps its own too)
    const ServiceListener* listeners;
    size_t listenerCount;
    InetSvcFactory factory;  // the sessions of its listeners
    // Hands the local settings to the service's own settings record: every time the
    // configuration is applied, on or off.
    void (*settings)(const ServiceContext&);
    // Starts the service when it is switched on: before its listeners open. 0, or the code of the
    // failure, which marks its record as failed.
    ZPErr (*start)(const ServiceContext&);
    // Applies a later configuration to the running service (null: start again).
    ZPErr (*reload)(const ServiceContext&);
    // Stops the service (switched off, or the program stops; force: the program's stop time is
    // up): true once stopped, called again until then.
    bool (*stop)(bool force);
    // Its stop needs the core-server sessions: the program calls it only until they end.
    bool stopNeedsCoreSessions;
    // It works on tasks of its own (the push agents) rather than on sessions of a factory: without
    // a factory it is no stand-in.
    bool ownTasks = false;
};

// ---- Listeners ---------------------------------------------------------------------------------
// The program's configuration as the listeners read it: installed by the program.
struct ServiceConfig {
    virtual bool Number(int16_t form, int16_t field, int32_t* out) = 0;
    virtual bool Text(int16_t form, int16_t field, char* out, size_t size) = 0;
    // True when the configuration holds the named certificate.
    virtual bool HasCertificate(const char* name) = 0;

  protected:
    ~ServiceConfig() = default;
};
void SetServiceConfig(ServiceConfig* config);

// One listener to open, or to keep when it is already open on its address and port.
struct ServiceListenerOpening {
    InetSvcFactory factory;
    const char* bindAddress;  // null: the default addresses; "": all
    uint16_t port;
    uint32_t tag;
    int32_t sessions;
    const char* certificate;  // null or empty: a plain listener
    uint16_t tlsOff;
};
// 0 when the listener is open (kept, or new), else the code of the failure: kInetErrOtherService
// when another service's listener holds the address and port. One of the same service with
// another certificate, or plain where TLS is asked or the other way round, is replaced.
ZPErr OpenServiceListener(const ServiceListenerOpening& o);

// The gateway's own port base (its local settings' "SET_PortBase"): when set, the
// listeners' ports are it and the places after it (MGP proxy base, SMTP base + 1, POP3 + 2 and its
// TLS side + 3, IMAP4 + 4 and + 5, LDAP + 6 and + 7, FTP + 8, SMTP submission + 9, SMTP with
// implicit TLS + 10, HTTP + 11, HTTPS + 12, XMPP + 13 and + 14) in place of the core server's
// configuration, so that gateways sharing a core server do not ask for the same ports. 0: not set
// (a base whose last place would pass port 65535 is not taken).
void SetServicePortBase(int32_t base);
int32_t ServicePortBase();
// The port of a listener's port field: its place after the port base when one is set and the
// field has a place, else the configured port.
uint16_t ServicePortOf(int16_t field, uint16_t configured);

// Opens the plain and TLS sides of one listener of a service as its fields say (each address of
// the field's ';' list, "*" all) and sets its status record: OK, Busy when some address failed,
// Error when none opened or the certificate is missing.
void SetupServiceListener(const ServiceListener& l, InetSvcFactory factory, int32_t sessions);
// Whether the listener's own switch (if it has one) is on.
bool ServiceListenerSwitchedOn(const ServiceListener& l);

// The TLS settings of a listener as the configuration holds them now: its certificate name and
// the protocols its TLS side refuses (switch i of the five, bit i: SSL 2, SSL 3, TLS 1.0, 1.1,
// 1.2), the listener's defaults where its form has no field. The TLS side opens with them, and a
// session on the plain side that starts TLS uses the same.
struct ServiceListenerTLS {
    char certificate[64] = {};
    uint16_t tlsOff = 0;
    bool disable[5] = {};  // the same switches, one a flag, as CTCPConn::AcceptTLS takes them
};
ServiceListenerTLS ReadServiceListenerTLS(const ServiceListener& l);
