// The saveback of outbound responses: each request with a save URL has its response body stored
// on this site as a file of a folder or an attachment of an item.
#pragma once

#include <cstdint>

#include "http/forms/form_records.h"

class CICHTTP;
class CHTTPClient;

// Every request of the run client with a save URL, in order; each outcome (0 with the stored
// file's URL, or the status: 1081 an invalid URL, 1030 no rights, the core server's code) goes to
// the request's results. The connection's URL arguments are put aside meanwhile.
void HTTPClientSaveBack(CICHTTP& s, CHTTPClient* client, HTTPClientOpRequest* requests, int32_t count);
