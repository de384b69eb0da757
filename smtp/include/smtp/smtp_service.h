// SMTP as a service of the program: the inbound listeners and the outbound queue.
#pragma once
#include "svc/service.h"

const ServiceDescriptor& SMTPService();
