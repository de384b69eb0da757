// Stand-ins for the network services' text hooks.
#include "mgp/mgp_neighbours.h"

void MGPTextHookOut(uint8_t*) {}
void MGPTextHookIn(uint8_t*) {}
