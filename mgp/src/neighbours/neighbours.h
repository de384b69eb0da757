// Stand-ins for what the MGP stack takes from two neighbours that are not built yet: the text hooks
// of the network services and a small message-list item of the container-data layer. They are kept
// to the least the codec and the cipher set-up use; the real subsystems replace this folder.
#pragma once

#include "mgp/mgp_neighbours.h"
