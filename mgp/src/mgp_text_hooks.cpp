// Stand-ins for the network services' text hooks.
#include "mgp/mgp_neighbours.h"

void MGPTextHookOut(uint8_t*) {}
void MGPTextHookIn(uint8_t*) {}

void ClearKey16(void* p) {
    volatile uint8_t* b = static_cast<volatile uint8_t*>(p);
    for (int i = 0; i < 16; ++i) b[i] = 0;
}
