// Search requests on a view filter: field records {id, length, type, value} (big-endian) that a
// client attaches to an open, so that the listing holds only the items that match. The terms form
// a boolean expression: records one after the other (or joined by 1013) must all hold, 1014 between
// two terms gives either, 1015 before a term negates it; 1012 (value 1) opens the request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// What a search looks at in one item.
struct CoreSearchItem {
    std::string subject, from, to, cc, bcc, body, headers;
    uint32_t date = 0;  // Unix seconds; 0 when the item has none
    // The day its Date header names, as written there (days since 1970-01-01, time and zone left
    // aside as RFC 3501's sent-date keys ask); -1 when it has none, and the date's UTC day serves.
    int64_t sentDay = -1;
    // Without either, the sent-date keys read the day of the item's row date (its arrival, else
    // its last change; Unix seconds, 0 when unknown), which is the Date a client sees written.
    uint32_t rowDate = 0;
    uint16_t status = 0;
    uint64_t size = 0;
};

// The day the Date field of a message header names (days since 1970-01-01), read from its
// "[weekday,] day month year" words; -1 when the header has no Date field that reads so.
int64_t CoreHeaderDateDay(const std::string& header);

class CoreSearch {
public:
    static constexpr size_t kMaxBytes = 1052;

    // Reads a request; false with *why set when it is malformed or longer than kMaxBytes.
    bool Parse(const uint8_t* bytes, size_t length, std::string* why);
    bool Matches(const CoreSearchItem& item) const;
    bool Empty() const { return fRoot < 0; }

private:
    struct Node {
        uint16_t op = 0;  // a field id 1016-1033, or 1013 (and), 1014 (or), 1015 (not)
        std::string text;
        uint32_t number = 0;
        int left = -1, right = -1;
    };
    struct Token {
        uint16_t id;
        std::string text;
        uint32_t number;
    };
    int ParseAnd(size_t* at, std::string* why, int depth);
    int ParseOr(size_t* at, std::string* why, int depth);
    int ParseUnary(size_t* at, std::string* why, int depth);
    bool Eval(int node, const CoreSearchItem& item) const;
    static int64_t SentDay(const CoreSearchItem& item);
    std::vector<Token> fTokens;
    std::vector<Node> fNodes;
    int fRoot = -1;
};
