// The service declared in this layer: the MGP proxy (its sessions are the network layer's relay).
// The collectors and push notifications are declared by their own folder, clients/.
#pragma once
#include <string>

#include "svc/service.h"

const ServiceDescriptor& ProxyService();

// The services' fields as one JSON object (name: switch, listeners with their forms, tags,
// default ports and field numbers), which the program prints for its test harness.
std::string ServiceTableJSON(const ServiceDescriptor* const* list, size_t count);
