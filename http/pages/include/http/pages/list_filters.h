// List item filters: the texts a request narrows a listing with, read into filters that the
// listing's view asks about every item (the item filter) and every group of rows (the group
// filter).
//
// The expression text is a chain of conditions "field_op(value)" or "field_op[pattern]", joined by
// '*' (and) or '|' (or) and grouped by parentheses; joins have no precedence (a chain groups to the
// right). The id text is a ';'-separated set of client ids ("Me", "MyPeople", numbers; '!' before
// one excludes it, '~' before the set negates it) matched against an item's author (field 8098).
// With both texts, a prefix of the expression says how the two verdicts combine; a group filter's
// texts begin with a quantifier (all, none, any, not all rows).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

class CICHTTP;
struct HTTPPaneState;
struct MLItem;
struct ViewFilter;

// One node of a filter's expression. The nodes of a filter live in one array in the order they
// were read (a group before what it holds), linked by their positions: a chain of siblings by
// next, a group's chain by firstChild (-1: none).
struct MLItemFilterNode {
    enum : int32_t { kEqual = 0, kNotEqual, kGreater, kGreaterEqual, kLess, kLessEqual, kMatches, kNotMatches, kGroup };
    int32_t fieldID = -1;
    int32_t op = kEqual;
    bool ignoreCase = false;
    // The value as written (for kMatches and kNotMatches the compiled pattern); dropped once it
    // has become a cached value.
    bool hasText = false;
    std::string text;
    int16_t columnKind = -1;  // the column's kind in the container's schema; -1 unknown
    bool calendar = false;    // the open container was a calendar when the node was read
    bool isDate = false, isNumber = false, isText = false;
    bool hasCached = false;
    uint64_t cached1 = 0;  // number; date in units; first part of a pair
    int64_t cached2 = 0;   // the unit of a date in seconds (1, 60, 86400); second part of a pair
    int32_t join = 0;      // how the node joins its next sibling: 0 and, 1 or
    int32_t next = -1, firstChild = -1;

    bool operator==(const MLItemFilterNode& o) const;
    // The verdict of the expression whose root is nodes[root] on the item, walked without
    // recursion.
    static bool Evaluate(const std::vector<MLItemFilterNode>& nodes, int32_t root, const MLItem* item);
};

// A set of client ids; an excluded entry answers like an absent one, and a negated set inverts
// every answer.
struct MLItemIDSet {
    std::unordered_map<int32_t, bool> entries;  // id: excluded
    bool negated = false;

    // Adds the id, replacing an entry of the same id; false when out of memory.
    bool Add(int32_t clientID, bool excluded);
    bool Contains(int32_t clientID) const;
    bool Equals(const MLItemIDSet& other) const;
    void CopyFrom(const MLItemIDSet& other) { *this = other; }
    int32_t Count() const { return int32_t(entries.size()); }
    void SetNegated(bool on) { negated = on; }
};

// How an expression verdict and an id verdict combine.
enum : int32_t {
    kFilterAnd = 0, kFilterOr = 1, kFilterXor = 2, kFilterNeither = 3, kFilterNotBoth = 4, kFilterBothOrNeither = 5,
    kFilterExpressionOnly = 6, kFilterIDsOnly = 7
};

struct MLItemFilter {
    std::vector<MLItemFilterNode> nodes;  // nodes[0] is the root when there is one
    std::unique_ptr<MLItemIDSet> ids;
    int32_t mode = kFilterOr;

    bool HasRoot() const { return !nodes.empty(); }
    bool Equals(const MLItemFilter& other) const;
    bool CopyFrom(const MLItemFilter& other);
    void MoveFrom(MLItemFilter& other);
    void Destroy();
    // Both verdicts on the item, combined by the mode.
    bool Passes(const MLItem* item) const;
};

// Quantifiers of a group filter's parts.
enum : int32_t { kGroupNoRow = 1, kGroupAllRows = 2, kGroupAnyRow = 3, kGroupNotAllRows = 4 };

struct MLItemGroupFilter {
    MLItemFilter filter;  // its own mode takes part only in comparisons
    int32_t expressionQuantifier = kGroupAnyRow;
    int32_t idQuantifier = kGroupAnyRow;
    int32_t mode = kFilterOr;

    bool Equals(const MLItemGroupFilter& other) const;
    bool CopyFrom(const MLItemGroupFilter& other);
    void Destroy() { filter.Destroy(); }
    // The verdict on a group of rows (rows without an item are passed over).
    bool Passes(const MLItem* const* items, int32_t count) const;
};

// What reading a filter asks of the session: the open container's kind and schema, the user and
// the people on the user's desktop, and the local server's id. The session's own by default
// (HTTPSessionFilterContext); a test or a fuzz target brings its own.
class HTTPFilterContext {
  public:
    virtual ~HTTPFilterContext() = default;
    virtual bool CalendarOpen() = 0;
    // The kind of the field's column in the open container's schema (a default column added for a
    // field the schema lacks); -1 when there is none.
    virtual int16_t ColumnKind(int32_t fieldID) = 0;
    virtual int32_t UserCID() = 0;
    // The client ids of the people on the user's desktop; false when the desktop cannot be read.
    virtual bool PeopleCIDs(std::vector<int32_t>* out) = 0;
    virtual uint32_t LocalServerID() = 0;
};
std::unique_ptr<HTTPFilterContext> HTTPSessionFilterContext(CICHTTP& session);

// The item filter of an expression text and an id text (either may be null): true with a new
// filter in *out when the texts give a condition or an id, true with *out unchanged when they give
// neither (an empty text gives no filter); false for an invalid text, with nothing made.
bool BuildItemFilter(HTTPFilterContext& context, std::unique_ptr<MLItemFilter>* out, const char* expression,
                     const char* ids);
bool BuildItemFilter(CICHTTP& session, std::unique_ptr<MLItemFilter>* out, const char* expression, const char* ids);
// The group filter of the two texts, each after its quantifier: true with a new filter; false for
// an invalid text or when the texts give no filter.
bool BuildGroupFilter(HTTPFilterContext& context, std::unique_ptr<MLItemGroupFilter>* out, const char* expression,
                      const char* ids);
bool BuildGroupFilter(CICHTTP& session, std::unique_ptr<MLItemGroupFilter>* out, const char* expression,
                      const char* ids);

// The view filter's callbacks (data/view_filter.h): *data is the filter the view owns. Operation
// 0 the verdict on the item or the group, 1 destroys the filter and clears *data, 2 compares it
// with *other, 3 stores a deep copy in *other. 0 (false) without a filter.
int32_t ItemFilterCallback(const MLItem* item, void** data, int32_t op, void** other);
int32_t GroupFilterCallback(const MLItem* const* items, int32_t count, void** data, int32_t op, void** other);

// The pane's filters put into a listing's view (the server's pane filter installer): its column
// and author filters as the item filter, its group filters as the group filter, each only when
// one of its texts is set; false when a text does not read (its filter is then not installed).
bool HTTPInstallPaneFilters(CICHTTP& session, const HTTPPaneState& pane, ViewFilter* view);

// Fixed limits of the language: the longest pattern, and the room its compiled code takes while
// it is compiled.
constexpr size_t kFilterPatternMax = 2047;
constexpr size_t kFilterPatternCodeRoom = 4096;
