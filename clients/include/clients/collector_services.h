#pragma once
// The collectors as services of the program: their switches, their starts and stops and the
// limits they take from the local settings.
#include "svc/service.h"

const ServiceDescriptor& POP3CollectorService();
const ServiceDescriptor& IMAPCollectorService();
const ServiceDescriptor& HTTPCollectorService();
const ServiceDescriptor& RSSCollectorService();
