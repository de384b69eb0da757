// The handler factories of the command table (one file per command).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "imap4/imap_protocol.h"

std::unique_ptr<CIMAP4RequestHandler> NewIMAP4CapabilityHandler();
std::unique_ptr<CIMAP4RequestHandler> NewIMAP4IDHandler();
std::unique_ptr<CIMAP4RequestHandler> NewIMAP4NoopHandler();
std::unique_ptr<CIMAP4RequestHandler> NewIMAP4CheckHandler();
std::unique_ptr<CIMAP4RequestHandler> NewIMAP4NamespaceHandler();
std::unique_ptr<CIMAP4RequestHandler> NewIMAP4LogoutHandler();
std::unique_ptr<CIMAP4RequestHandler> NewIMAP4ListHandler();
std::unique_ptr<CIMAP4RequestHandler> NewIMAP4LsubHandler();
std::unique_ptr<CIMAP4RequestHandler> NewIMAP4CreateHandler();
std::unique_ptr<CIMAP4RequestHandler> NewIMAP4DeleteHandler();
std::unique_ptr<CIMAP4RequestHandler> NewIMAP4RenameHandler();
std::unique_ptr<CIMAP4RequestHandler> NewIMAP4SubscribeHandler();
std::unique_ptr<CIMAP4RequestHandler> NewIMAP4UnsubscribeHandler();
std::unique_ptr<CIMAP4RequestHandler> NewIMAP4StatusHandler();
std::unique_ptr<CIMAP4RequestHandler> NewIMAP4GetACLHandler();
std::unique_ptr<CIMAP4RequestHandler> NewIMAP4SetACLHandler();
std::unique_ptr<CIMAP4RequestHandler> NewIMAP4DeleteACLHandler();
std::unique_ptr<CIMAP4RequestHandler> NewIMAP4ListRightsHandler();
std::unique_ptr<CIMAP4RequestHandler> NewIMAP4MyRightsHandler();
// The IMAP rights letters of a core-server rights word.
std::string IMAP4RightsLetters(uint32_t word);
std::unique_ptr<CIMAP4RequestHandler> NewIMAP4SearchHandler();
std::unique_ptr<CIMAP4RequestHandler> NewIMAP4UIDSearchHandler();
std::unique_ptr<CIMAP4RequestHandler> NewIMAP4IdleHandler();
std::unique_ptr<CIMAP4RequestHandler> NewIMAP4AppendHandler();
