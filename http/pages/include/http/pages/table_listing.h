// Table listings: the history of a message or document and the session monitor, each a page of
// three templates of the site (history -110 head, -111 a row per entry, -112 foot; the session
// monitor -120, -121, -122). The URL argument "Table" sorts the rows as a listing's does.
#pragma once

#include <cstdint>

#include "zp/zp_types.h"

class CICHTTP;
struct MLItem;

// The events of a table listing (request code 15): 26 sends the head for the object's own item,
// 12 a row for each entry and, at request step 6, the foot; a failed walk answers 500 (752116).
// The event's result.
ZPErr DoTableListing(CICHTTP& session, int32_t event, int32_t result, MLItem* item);

// Installs the table listing as the operation of request code 15, which the GET hands an opened
// history (object type 13) or session monitor (16).
void HTTPInstallTableListing();
