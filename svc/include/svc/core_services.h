// The services declared in this layer: the MGP proxy (its sessions are the network layer's relay),
// and the HTTP, IMAP and feed collectors and push notifications, which hold no sessions yet and
// only report their switches (the POP3 collector is declared by the collectors' folder).
#pragma once
#include <string>

#include "svc/service.h"

const ServiceDescriptor& ProxyService();
const ServiceDescriptor& IMAPCollectorService();
const ServiceDescriptor& HTTPCollectorService();
const ServiceDescriptor& RSSCollectorService();
const ServiceDescriptor& PushService();

// The services' fields as one JSON object (name: switch, listeners with their forms, tags,
// default ports and field numbers), which the program prints for its test harness.
std::string ServiceTableJSON(const ServiceDescriptor* const* list, size_t count);
