// What the rows of the listing a page shows add up to, for the columns that look past their own
// row (the latest post of a listing, the number of items of a thread). It is taken once per
// request and grows with the rows that arrive later, so that a page of n rows reads the listing
// once rather than n times.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

class CICHTTP;
class CRecordDataStore;

// The answers to next and previous in thread for every row of one object's listing, asked of the
// session in one walk of its views, once a request and again when the listing or its views change.
struct HTTPThreadNeighbours {
    int16_t objID = -1;
    int64_t request = -1;
    int32_t rows = -1, mapRows = -1, map2Rows = -1;  // the listing and its two views when asked
    int32_t status = 0;                                // the session's answer when it could not tell
    std::vector<int32_t> next, prev;                   // by listing row
};

struct HTTPListingSummary {
    const CRecordDataStore* store = nullptr;  // the listing summed
    int64_t request = -1;                     // the request it was summed for
    int32_t rows = 0;                         // rows summed so far
    uint32_t lastPost = 0;                    // the latest modification date (unsigned)
    std::unordered_map<uint64_t, uint32_t> threads;  // items per ThreadID (high half, low half)
    HTTPThreadNeighbours neighbours;

    // Brings the summary up to store's present rows: a null store, another listing or another
    // request starts it over; rows added since the last call are summed, earlier ones not again.
    void Update(CRecordDataStore* listing, int64_t requestID);
    uint32_t ThreadCount(uint32_t high, uint32_t low) const;
};

// The summary kept with a connection's tags.
HTTPListingSummary& TagListingSummary(CICHTTP& session);
