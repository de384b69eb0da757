#pragma once
// The POP3 collector as a service of the program: its switch, its start and stop and the limits
// it takes from the local settings. (The HTTP, IMAP and feed collectors are declared by the
// service layer until their sessions exist.)
#include "svc/service.h"

const ServiceDescriptor& POP3CollectorService();
