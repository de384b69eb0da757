// Searches from a page: a path ending in "__Search" shows the container's search form (form 8000)
// or, with a query or a posted body, fills the form from them (the text "srch", "Options" as
// hexadecimal bits, "MaxPeople", "MaxContainers", "MaxDocuments", "Clear"), runs the search on the
// core server, takes over the hit list it opens and shows it: with the site's hit templates (-300
// head, -302 before the hits of each folder, -301 each hit, -303 foot; the scope searched in the
// variable SEARCH_SCOPE) or, without them or with a "Table" sort, as a listing of the hit list.
// A hit list that does not come within the search deadline answers 504.
#pragma once

#include <cstdint>

#include "zp/zp_types.h"

class CICHTTP;
struct MLItem;

// The events of the search form (request code 21) and of the hit list (25).
ZPErr DoWebSearch(CICHTTP& session, int32_t event, int32_t result, MLItem* item);
ZPErr DoWebSearchResults(CICHTTP& session, int32_t event, int32_t result, MLItem* item);

// Installs the search as the operation of request codes 21 and 25.
void HTTPInstallWebSearch();
