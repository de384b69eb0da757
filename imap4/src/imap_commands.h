// The handler factories of the command table (one file per command).
#pragma once

#include <memory>

#include "imap4/imap_protocol.h"

std::unique_ptr<CIMAP4RequestHandler> NewIMAP4CapabilityHandler();
std::unique_ptr<CIMAP4RequestHandler> NewIMAP4IDHandler();
std::unique_ptr<CIMAP4RequestHandler> NewIMAP4NoopHandler();
std::unique_ptr<CIMAP4RequestHandler> NewIMAP4CheckHandler();
std::unique_ptr<CIMAP4RequestHandler> NewIMAP4NamespaceHandler();
std::unique_ptr<CIMAP4RequestHandler> NewIMAP4LogoutHandler();
