// Shared by the TLS session and the TLS transport.
#pragma once

#include <openssl/bio.h>

#include <cstdint>

// One pass of a wait for the socket: on the kernel thread the first five passes yield once, the
// sixth sleeps a microsecond waking on events, later ones sleep one millisecond more each pass
// up to 10 ms; other threads give up their time slice, then sleep a millisecond.
void SSLWaitPass(int* pass);
// A BIO over the transport with that key (its socket operations: MGPSocket_recv/send/close).
BIO* NewTransportBIO(uint32_t key);
