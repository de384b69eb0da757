// The configuration forms that the program reads from the core server, and the fields of them that
// the modules read (GetCfgShort, GetCfgString and the network layer's settings hook). A form field
// is named by its form and its number; both are written with these constants wherever they are
// read. Fields read only by the configuration loader itself stay in its own tables.
#pragma once

#include <cstdint>

// Forms.
enum : int16_t {
    kCfgFormMain = 80, // the gateway: services, names, defences
    kCfgFormMail = 81, // mail: message encoding, POP3, IMAP4, SMTP log
    kCfgFormLDAP = 82, // the directory service
    kCfgFormFTP = 84,  // the FTP service
    kCfgFormDNS = 85,  // the resolver
};

// Form 80 (kCfgFormMain).
enum : int16_t {
    kCfgSessionCount = 1002,         // session handler tasks
    kCfgProcessPriority = 1008,
    kCfgSMTPOn = 1013,               // service switches
    kCfgPOP3On = 1015,
    kCfgHTTPOn = 1016,
    kCfgPushOn = 1017,
    kCfgFTPOn = 1019,
    kCfgIMAP4On = 1023,
    kCfgLDAPOn = 1025,
    kCfgHTTPCollectorOn = 1026,
    kCfgPOP3CollectorOn = 1027,
    kCfgRefreshSeconds = 1032,       // configuration refresh period
    kCfgXMPPOn = 1033,
    kCfgProxyOn = 1035,
    kCfgIMAPCollectorOn = 1036,
    kCfgRSSCollectorOn = 1037,
    kCfgPOP3CollectorMessages = 1038,
    kCfgPOP3CollectorBytes = 1039,
    kCfgPOP3CollectorIOLimit = 1040,
    kCfgIMAPCollectorMessages = 1041,
    kCfgIMAPCollectorBytes = 1042,
    kCfgIMAPCollectorIOLimit = 1043,
    kCfgSMTPOutTasks = 1504,         // outbound SMTP delivery tasks
    kCfgConnectionType = 2300,       // kCfgFullTime or a dial-up connection
    kCfgFullTime = 2301,
    kCfgMailDomain = 1001,       // the primary mail domain
    kCfgSiteName = 1003,         // the site's name in message headers
    kCfgHostName = 1020,         // the gateway's host name (domain list)
    kCfgLDAPDomain = 1022,       // the directory's domain
    kCfgFTPHostName = 1024,      // the host name in the FTP greeting
    kCfgRBLOn = 2408,            // block-list lookups for connecting clients
    kCfgTempBlockLimit = 2470,   // blocks within the window that make a long block
    kCfgTempBlockWindow = 2471,  // seconds of that window
    kCfgTempBlockSeconds = 2472, // seconds of a long block
    kCfgBlackHoleSize = 2480,    // connections the black hole may hold (0: none)
    kCfgBlackHoleSeconds = 2481, // how long it holds one
    kCfgBlackHoleAbuse = 2482,   // send abuse-monitor blocks (kind 2) there
    kCfgBlackHoleKind3 = 2483,   // send kind-3 blocks there
    kCfgBlackHoleStrikes = 2484, // send strike and SMTP blocks (kinds 1 and 5) there
    kCfgBlackHoleListed = 2485,  // send listed addresses (kind 4) there
    kCfgStrikes = 2900,          // strikes of an address (0: strikes off); abuse observation
    kCfgAbuseWarning = 2901,
    kCfgAbuseDanger = 2902,
    kCfgAbuseBlock = 2903,
    kCfgAbuseIdleReset = 2913,
    kCfgAbuseBlockSeconds = 2914,
    kCfgRefuseClearLogins = 2940, // refuse logins in clear on plain connections
    kCfgProxyIdleMinutes = 3502,  // the MGP proxy's idle limit
    kCfgProxyServerRing = 3503,   // the MGP proxy's ring toward the core server (bytes, 0: default)
    kCfgProxyClientRing = 3504,   // its ring toward the client
    kCfgProxyAddresses = 3500,    // the MGP proxy listener's addresses
    kCfgProxyPort = 3501,         // and its port
};

// Form 81 (kCfgFormMail).
enum : int16_t {
    kCfgIMAP4ShowSent = 1073,        // IMAP4 shows the sent items
    kCfgSMTPPort = 1500,             // SMTP listener's port (25)
    kCfgSubmissionOn = 1540,         // SMTP submission listener (587)
    kCfgSMTPSOn = 1555,              // SMTP implicit-TLS listener (465)
    kCfgSMTPAddresses = 1552,        // the SMTP listener's addresses
    kCfgSubmissionAddresses = 1553,  // the submission listener's addresses
    kCfgSubmissionPort = 1541,       // and its port
    kCfgSMTPSAddresses = 1557,       // the implicit-TLS listener's addresses
    kCfgSMTPSPort = 1556,            // and its port
    kCfgPOP3Port = 1400,             // the POP3 listeners: plain port, TLS port, addresses of each
    kCfgPOP3SecurePort = 1407,
    kCfgPOP3Addresses = 1412,
    kCfgPOP3SecureAddresses = 1413,
    kCfgPOP3IdleMinutes = 1402,
    kCfgPOP3LoginMinutes = 1403,
    kCfgPOP3TLSMode = 1405, // 2: TLS offered
    kCfgPOP3Certificate = 1406,
    kCfgPOP3TLSDisable = 1408, // five switches: 1408, 1409, 1410, 1414, 1415
    kCfgPOP3NoSSL2 = 1408,     // the five: SSL 2, SSL 3, TLS 1.0, TLS 1.1, TLS 1.2 off
    kCfgPOP3NoSSL3 = 1409,
    kCfgPOP3NoTLS10 = 1410,
    kCfgPOP3NoTLS11 = 1414,
    kCfgPOP3NoTLS12 = 1415,
    kCfgMailFont = 1600,       // colour, font choice, face, size: 1600 to 1603
    kCfgQuoteFont = 1604,      // the same four for quoted text: 1604 to 1607
    kCfgMailFontName = 1608,
    kCfgQuoteFontName = 1609,
    kCfgMsgWrapColumn = 1700, // plain-text line width; encoder option of the same number
    kCfgMsgQuoteChar = 1701,
    kCfgMsgMIME = 1702,
    kCfgMsgExtendedCommands = 1703, // extended text/enriched commands
    kCfgMsgTextFormat = 1704,
    kCfgMsgMacEncoding = 1706,
    kCfgMsgPCEncoding = 1707,
    kCfgMsgTextQP = 1708,
    kCfgMsgTrailer = 1720,
    kCfgMsgDetectURLs = 1722,
    kCfgIMAP4IdleMinutes = 1801,
    kCfgIMAP4TLSMode = 1802, // 2: TLS offered
    kCfgIMAP4Certificate = 1803,
    kCfgIMAP4TLSDisable = 1805, // five switches: 1805, 1806, 1807, 1811, 1812
    kCfgIMAP4NoSSL2 = 1805,     // the five: SSL 2, SSL 3, TLS 1.0, TLS 1.1, TLS 1.2 off
    kCfgIMAP4NoSSL3 = 1806,
    kCfgIMAP4NoTLS10 = 1807,
    kCfgIMAP4NoTLS11 = 1811,
    kCfgIMAP4NoTLS12 = 1812,
    kCfgIMAP4Port = 1800,       // the IMAP4 listeners: plain port, TLS port, addresses of each
    kCfgIMAP4SecurePort = 1804,
    kCfgIMAP4Addresses = 1809,
    kCfgIMAP4SecureAddresses = 1810,
};

// The five protocol-version switches of a TLS set-up, in the order the sessions read them.
inline constexpr int16_t kCfgPOP3TLSDisableFields[5] = {kCfgPOP3NoSSL2, kCfgPOP3NoSSL3, kCfgPOP3NoTLS10,
                                                         kCfgPOP3NoTLS11, kCfgPOP3NoTLS12};
inline constexpr int16_t kCfgIMAP4TLSDisableFields[5] = {kCfgIMAP4NoSSL2, kCfgIMAP4NoSSL3, kCfgIMAP4NoTLS10,
                                                          kCfgIMAP4NoTLS11, kCfgIMAP4NoTLS12};

// Form 82 (kCfgFormLDAP).
enum : int16_t {
    kCfgLDAPAliasMode = 1102,
    kCfgLDAPCountry = 1303,
    kCfgLDAPOrganization = 1304,
    kCfgLDAPOrgUnit = 1305,
    kCfgLDAPMailMode = 1309, // 0 to 3
    kCfgLDAPOtherMail = 1310,
    kCfgLDAPUserInfoMode = 1316,
    kCfgLDAPIdleMinutes = 1901,
    kCfgLDAPTLSMode = 1306,         // the LDAP listeners: mode (0 plain, 1 TLS, 2 both), certificate,
    kCfgLDAPCertificate = 1307,     // ports and addresses of each side
    kCfgLDAPSecurePort = 1308,
    kCfgLDAPAddresses = 1314,
    kCfgLDAPSecureAddresses = 1315,
    kCfgLDAPPort = 1900,
    kCfgLDAPNoSSL2 = 1311,          // the five: SSL 2, SSL 3, TLS 1.0, TLS 1.1, TLS 1.2 off
    kCfgLDAPNoSSL3 = 1312,
    kCfgLDAPNoTLS10 = 1313,
    kCfgLDAPNoTLS11 = 1317,
    kCfgLDAPNoTLS12 = 1318,
};

// Form 84 (kCfgFormFTP).
enum : int16_t {
    kCfgFTPIdleMinutes = 2201,
    kCfgFTPAnonymous = 2202,
    kCfgFTPPassiveAddresses = 2203,  // also the addresses the listener binds to
    kCfgFTPPassiveFirstPort = 2204,
    kCfgFTPPassiveLastPort = 2205,
    kCfgFTPTLSMode = 2206,
    kCfgFTPCertificate = 2207,
    kCfgFTPPort = 2200,
    // The HTTP listener's ports sit on this form too.
    kCfgHTTPPort = 2000,
    kCfgHTTPSecurePort = 2014,
};

// Form 46 (kCfgFormChat): the XMPP service.
enum : int16_t {
    kCfgFormChat = 46,
};
enum : int16_t {
    kCfgXMPPAddresses = 3400,  // the XMPP listeners: addresses and port of each side, mode, certificate
    kCfgXMPPPort = 3401,
    kCfgXMPPTLSMode = 3402,
    kCfgXMPPSecureAddresses = 3403,
    kCfgXMPPSecurePort = 3404,
    kCfgXMPPCertificate = 3405,
    kCfgXMPPNoSSL2 = 3406,     // the five: SSL 2, SSL 3, TLS 1.0, TLS 1.1, TLS 1.2 off
    kCfgXMPPNoSSL3 = 3407,
    kCfgXMPPNoTLS10 = 3408,
    kCfgXMPPNoTLS11 = 3411,
    kCfgXMPPNoTLS12 = 3412,
};
