// What the links of this folder share.
#pragma once

#include <cstdint>

// A word that always reads zero: the transport state of a link without a transport.
extern int16_t gMGPNoTransportState;
