// The room's own view of an index operation under way: what the request named, the item found,
// and the table of operations that change it (index_op_rows.cpp).
#pragma once

#include <cstdint>

#include "http/pages/index_operations.h"

class CICHTTP;
struct MLItem;

// The error pages that travel with an answer (list × 100 + item of the language resources).
enum : int32_t {
    kPageOperationFailed = 750006,
    kPageNeighbourFailed = 750009,
    kPageDeleteFailed = 750011,
    kPageUndeleteFailed = 750012,
    kPageUnsendFailed = 750013,
    kPageLoginRequired = 751701,
    kPageForbidden = 751801,
    kPageValidationKey = 751805,
    kPageNotFound = 751902,
};

// Status codes of the core server and of this room.
enum : int32_t {
    kStatusNotLoggedIn = 1010,
    kStatusNoCurrent = 1015,
    kStatusNotSupported = 1017,
    kStatusAdminFolder = 1029,  // an administrator's object, asked for by another user
    kStatusForbidden = 1030,
    kStatusNoNeighbour = 1062,
    kStatusNotFound = 1081,
    kStatusNoValidationKey = 7201,
};

struct IndexCall {
    IndexCall(CICHTTP& session, HTTPItemStore& itemStore) : s(session), store(itemStore) {}
    CICHTTP& s;
    HTTPItemStore& store;
    uint32_t code = 0;
    const char* value = nullptr;  // the argument's value; null without one
    int32_t first = 0, second = 0;
    int16_t objID = -1;
    int32_t index = -1;
    MLItem* item = nullptr;
    int32_t errorPage = kPageOperationFailed;
    bool skipClose = false;  // the operation keeps the container open (reordering)
    bool showItem = false;   // success shows the item instead of answering 204 (unsending)
    bool answered = false;   // the operation answered the request itself
};

// One index operation: its code, the argument name it is known by (null: by its code alone), what
// it does, the error page of its failures, and whether it works on the container's deleted items.
struct IndexOperationRow {
    uint32_t code;
    const char* name;
    ZPErr (*run)(IndexCall& call);
    int32_t errorPage;
    bool deletedItems;
};
const IndexOperationRow* FindIndexOperation(uint32_t code);

// The decimal numbers of an argument's value: the first (0 without one) and, when text follows,
// after skipping one character, the second.
void ReadIndexNumbers(const char* value, int32_t* first, int32_t* second);

// Step 1 of an index operation: a read-only site, an anonymous session and a request without its
// validation key are refused before anything is opened (the refusal; *errorPage becomes the
// validation key's page where that is the reason). An accepted key serves this one operation.
ZPErr IndexRequestRefusal(CICHTTP& s, int32_t* errorPage);
// The answer of an index operation's status: 204 for 0, else the refusal or failure with the page.
void AnswerIndexStatus(CICHTTP& s, ZPErr status, int32_t errorPage);

// The operations that have a file of their own.
ZPErr ReorderIndexItem(IndexCall& call);
ZPErr RunRulesOnItem(IndexCall& call);

// The path segments that name a form operation and not an item, as they may trail the item's path.
bool IsTrailingOpSegment(const char* segment, int32_t urlSpaceVersion);
