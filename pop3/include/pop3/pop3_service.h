// The POP3 server as a service of the program.
#pragma once
#include "svc/service.h"

const ServiceDescriptor& POP3Service();
