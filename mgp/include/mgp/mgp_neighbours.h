// What the MGP stack asks of its neighbours: the text conversion hooks. The
// container data (list items, record stores, row maps) is data/'s.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mgp/mgp_prims.h"

// Conversion hooks for every text that leaves or arrives in an MGP message (length-prefixed string);
// both leave the text unchanged.
void MGPTextHookOut(uint8_t* pstring);
void MGPTextHookIn(uint8_t* pstring);

