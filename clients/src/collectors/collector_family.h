#pragma once
// What the collectors' sources share: each family's names, tags and log module, and the pools of
// the request blocks.
#include <cstdint>

#include "clients/collectors.h"

struct CollectorFamily {
    const char* name;         // "POP3": in the log texts
    const char* retrieving;   // the line that starts a collection
    uint32_t schedulerTag;    // 'PCln'
    uint32_t workTag;         // 'PMsg'
    int logModule;            // the scheduler's log module
    int16_t timeoutField;     // form 81, minutes (0: none)
};

const CollectorFamily& FamilyOf(int family);

// Writes a line of the family's scheduler log module.
void CollectorLog(int family, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

// The request blocks: one pool for the account requests of the POP3, HTTP and IMAP collectors,
// one for feed requests (20 blocks a chunk). Null without memory.
ImportAccount* TakeAccountBlock();
void ReturnAccountBlock(ImportAccount* block);
RSSFeedRequest* TakeFeedBlock();
void ReturnFeedBlock(RSSFeedRequest* block);

// Frees the queued blocks of a collector.
void PurgeCollectorQueue(CollectorControl& c);

// Whether the gateway link is ready.
bool CollectorLinkReady();
