// Directory connections that found every handler task busy: held for a moment and handed to the
// next free handler, or answered "busy" in LDAP when none frees up in time.
#pragma once

#include <cstddef>
#include <string>

// Registers (true) or removes (false) the directory service's overflow procedure.
void LDAPSetOverflow(bool on);
// Connections held now (waiting for a handler or being answered busy).
size_t LDAPHeldConnections();
// The unsolicited notice of disconnection (RFC 4511, 4.4.1) with a result code and a text of at
// most 80 bytes: the last message a client gets before the server closes its connection.
std::string LDAPNoticeOfDisconnection(int resultCode, const char* text);
