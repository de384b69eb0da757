// Directory connections that found every handler task busy: held for a moment and handed to the
// next free handler, or answered "busy" in LDAP when none frees up in time.
#pragma once

#include <cstddef>

// Registers (true) or removes (false) the directory service's overflow procedure.
void LDAPSetOverflow(bool on);
// Connections held now (waiting for a handler or being answered busy).
size_t LDAPHeldConnections();
