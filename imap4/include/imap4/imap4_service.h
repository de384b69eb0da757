// The IMAP4 server as a service of the program.
#pragma once
#include "svc/service.h"

const ServiceDescriptor& IMAP4Service();
