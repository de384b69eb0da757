// The ETRN request of dial-up runs (RFC 1985): once the batch connection is up, the remote
// server that queued mail for this gateway's domain while the line was down is asked, when its
// EHLO reply offers ETRN, to start delivering that mail.
#pragma once

#include <cstdint>

#include "zp/zp_types.h"

// Connects to the host (its own port after a last ':' wins over port; 0 means 25), says EHLO
// with the gateway's host name, sends "ETRN <domain>" only when the reply lists ETRN, then QUIT,
// and reads until the server closes. Runs on the calling task until the exchange is over (a
// silent server ends it at the stream's time limit); the last status of the exchange.
ZPErr SendETRN(const char* host, uint16_t port);

// Runs SendETRN on a task of its own, so that the caller (the gateway link, whose keep-alive
// must go on) does not wait for a slow or silent server. False when no task could be made or
// an exchange is still under way.
bool StartETRN(const char* host, uint16_t port);
bool ETRNRunning();

// Time limits in seconds; 0 takes the configuration's (form 81: the reply limit, 3 minutes, and
// the connect limit, 5 minutes). Tests shorten them.
struct ETRNTimings {
    uint32_t replySeconds = 0;
    uint32_t connectSeconds = 0;
};
void SetETRNTimings(const ETRNTimings& timings);
