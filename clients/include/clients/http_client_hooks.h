// The outbound HTTP client as the web server reaches it: the operations of http/http_client_hook.h
// over CHTTPClient, which the program installs at start-up.
#pragma once

#include "http/http_client_hook.h"

// The operations over the client and the session's registry of finished clients.
HTTPClientHooks HTTPClientOperations();
// Installs them for the web server.
void InstallHTTPClientHooks();
