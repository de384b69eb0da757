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
    uint16_t status = 0;
    uint64_t size = 0;
};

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
    std::vector<Token> fTokens;
    std::vector<Node> fNodes;
    int fRoot = -1;
};
