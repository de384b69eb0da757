// Evaluating list filters on items and on groups of rows, their copies and comparisons, and the
// callbacks through which a listing's view asks them. Evaluation reads only the filter and the
// item, so a row map may run it on a worker thread.
#include <cctype>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "data/ml_item.h"
#include "http/pages/list_filters.h"
#include "http/rules/rule_regex.h"
#include "list_filter_columns.h"
#include "zp/zp_endian.h"

namespace {

using listfilter::ItemValue;

// Also the verdict of a condition that has nothing to compare with: "not equal" and "not matches"
// then hold, the other operators fail.
bool NegatedOp(int32_t op) { return op == MLItemFilterNode::kNotEqual || op == MLItemFilterNode::kNotMatches; }

// The operator applied to the sign of (item value - condition value).
bool Holds(int32_t op, int c) {
    // With item value 5 and condition value 7, c is -1, so kLess, kLessEqual and kNotEqual hold.
    // Operators without a case are tested for equality.
    switch (op) {
        case MLItemFilterNode::kNotEqual:
        case MLItemFilterNode::kNotMatches: return c != 0;
        case MLItemFilterNode::kGreater: return c > 0;
        case MLItemFilterNode::kGreaterEqual: return c >= 0;
        case MLItemFilterNode::kLess: return c < 0;
        case MLItemFilterNode::kLessEqual: return c <= 0;
        default: return c == 0;
    }
}

// Compared rather than subtracted, since the difference of two 64-bit values can overflow.
int Sign(int64_t a, int64_t b) { return a < b ? -1 : a > b ? 1 : 0; }

// Bytes are compared as unsigned, so 0xE4 sorts after 'z', and toupper gets an argument in its
// valid range. Case is folded byte by byte. When one text begins the other, the shorter is less:
// "ab" comes before "abc".
int CompareTexts(std::string_view a, std::string_view b, bool ignoreCase) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; i++) {
        int x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (ignoreCase) {
            x = toupper(x);
            y = toupper(y);
        }
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// For the two match operators the node's text holds the pattern code handed to RuleRegex, not a
// text to compare.
bool SearchPattern(const MLItemFilterNode& n, std::string_view text) {
    const uint8_t* code = reinterpret_cast<const uint8_t*>(n.text.data());
    // The matcher stops at a NUL as at the end; an empty text is passed as one NUL, where only
    // anchors can match.
    static const char kNothing[1] = {0};
    // A default string_view has a null data pointer, so an empty text must not be passed on as it
    // is.
    const char* t = text.empty() ? kNothing : text.data();
    const size_t length = text.empty() ? 1 : text.size();
    const bool found = n.ignoreCase ? RuleRegex::RegSearchNoCaseN(t, length, code, nullptr) != nullptr
                                    : RuleRegex::RegSearchN(t, length, code, nullptr) != nullptr;
    return n.op == MLItemFilterNode::kNotMatches ? !found : found;
}

// Compares a two-part id with cached1 and cached2. Pairs have no order here: every operator but
// the two negated ones tests for equality.
bool PairCondition(const MLItemFilterNode& n, const MLItem* item) {
    if (!n.hasCached) return NegatedOp(n.op);
    uint64_t a = 0, b = 0;
    switch (n.fieldID) {
        case 4:
            // Both halves are sign-extended from 16 bits, so 0xFFFF becomes 64 one bits; the
            // cached values must be widened the same way or negative ids never match.
            a = uint64_t(int64_t(int16_t(ZPGetBE16(item->typeBlock + 10))));
            b = uint64_t(int64_t(int16_t(ZPGetBE16(item->typeBlock + 8))));
            break;
        case 11:
            a = MLItem::GetThreadIDHigh(item);
            b = MLItem::GetThreadID(item);
            break;
        default:
            a = MLItem::GetMessageIDHigh(item);
            b = MLItem::GetMessageID(item);
    }
    const bool equal = a == n.cached1 && int64_t(b) == n.cached2;
    return NegatedOp(n.op) ? !equal : equal;
}

// One condition on the item.
bool Condition(const MLItemFilterNode& n, const MLItem* item) {
    if (!n.hasText && !n.hasCached) return NegatedOp(n.op);
    // These ids must leave before ColumnValue, which has no case for them and would look for a
    // stored field of that number.
    if (n.fieldID == 4 || n.fieldID == 11 || n.fieldID == 12) return PairCondition(n, item);
    int32_t column = n.fieldID;
    bool textual = n.isText;
    // The title column is chosen anew for each item, so one condition may test the name of one row
    // and the subject of the next.
    if (column == 14) {
        column = listfilter::TitleColumn(item);
        textual = true;
    }
    ItemValue v;
    listfilter::ColumnValue(item, column, n.isDate || n.isNumber, textual, &v);
    if (v.kind == ItemValue::kAbsent) {
        // A field the item lacks: a value that reads wholly as a number compares with 0, any
        // other with the empty text.
        bool whole = false;
        // Only a condition whose kind is still undecided looks at its own text: "12" makes the
        // missing field the number 0, "12a" makes it an empty text.
        if (!n.isText && !n.isDate && !n.isNumber && n.hasText) listfilter::ReadNumber(n.text, false, &whole);
        v.kind = n.isDate || n.isNumber || whole ? ItemValue::kNumber : ItemValue::kText;
    }
    // The pattern operators come before the date and number branches; a numeric value is searched
    // as an empty text, not as its digits.
    if (n.op == MLItemFilterNode::kMatches || n.op == MLItemFilterNode::kNotMatches)
        return SearchPattern(n, v.kind == ItemValue::kText ? v.text : std::string_view());
    if (n.isDate) {
        // cached2 is the length of the date's unit and cached1 is already counted in it. With a
        // unit of 86400, the value 172900 gives 2 and equals a cached1 of 2, so all times within
        // one unit compare equal.
        const int64_t unit = n.cached2 > 0 ? n.cached2 : 1;
        return Holds(n.op, Sign(int64_t(uint32_t(v.number)) / unit, int64_t(n.cached1)));
    }
    if (v.kind == ItemValue::kNumber) {
        int64_t value = int64_t(n.cached1);
        // Without a cached number the text is read for each item, and reading stops at the first
        // non-digit: "12a" compares as 12, "abc" as 0.
        if (!n.hasCached) value = listfilter::ReadNumber(n.text, false);
        return Holds(n.op, Sign(v.number, value));
    }
    return Holds(n.op, CompareTexts(v.text, n.hasText ? std::string_view(n.text) : std::string_view(), n.ignoreCase));
}

// A part the filter lacks arrives as false. With a true expression and no id set, kFilterAnd gives
// false while the default, a plain "or", gives true.
bool Combine(int32_t mode, bool expression, bool ids) {
    switch (mode) {
        case kFilterAnd: return expression && ids;
        case kFilterXor: return expression != ids;
        case kFilterNeither: return !expression && !ids;
        case kFilterNotBoth: return !(expression && ids);
        case kFilterBothOrNeither: return expression == ids;
        case kFilterExpressionOnly: return expression;
        case kFilterIDsOnly: return ids;
        default: return expression || ids;
    }
}

// The number looked up as the client id in an MLItemIDSet.
int32_t Author(const MLItem* item) { return MLItem::GetFieldLong(item, 8098); }

// How far a group part has come: 1 no row matched yet, 2 every row so far matched, 3 some did
// and some did not.
struct GroupPart {
    int32_t state = 1;
    bool settled = false;
    // Takes the rows in order. The first row must be told apart because state 1 also means that
    // earlier rows failed: a match on a later row then gives 3, not 2.
    void Take(bool matched, bool firstRow, int32_t quantifier) {
        if (matched) {
            if (state == 1) state = firstRow ? 2 : 3;
            // One match decides "any row". Under "no row" a later match does not stop the walk,
            // but state 3 never goes back to 1, so the verdict holds.
            if (quantifier == kGroupAnyRow || (firstRow && quantifier == kGroupNoRow)) settled = true;
        } else {
            if (state != 1) state = 3;
            // One miss decides both "all rows" and "not all rows". Rows that match, match and miss
            // give states 2, 2 and 3, and "all rows" fails.
            if (quantifier == kGroupAllRows || quantifier == kGroupNotAllRows) settled = true;
        }
    }
    bool Satisfies(int32_t quantifier) const {
        switch (state) {
            // State 1 is also that of a group in which no row was taken, so "no row" and "not all
            // rows" hold for it.
            case 1: return quantifier == kGroupNoRow || quantifier == kGroupNotAllRows;
            case 2: return quantifier == kGroupAllRows || quantifier == kGroupAnyRow;
            default: return quantifier == kGroupAnyRow || quantifier == kGroupNotAllRows;
        }
    }
};

}  // namespace

// The links are compared as indices, so two filters with the same meaning but their nodes stored
// in another order are unequal.
bool MLItemFilterNode::operator==(const MLItemFilterNode& o) const {
    return fieldID == o.fieldID && op == o.op && ignoreCase == o.ignoreCase && hasText == o.hasText &&
           (!hasText || text == o.text) && columnKind == o.columnKind && calendar == o.calendar &&
           isDate == o.isDate && isNumber == o.isNumber && isText == o.isText && hasCached == o.hasCached &&
           cached1 == o.cached1 && cached2 == o.cached2 && join == o.join && next == o.next &&
           firstChild == o.firstChild;
}

// Walks the tree without recursion: firstChild enters a group, next follows a chain, and a node's
// join (0 and, 1 or) ties it to what follows. There is no precedence: "A and B or C" is A and (B
// or C), false as soon as A is false. Only root is checked against the size, so the links must be
// negative or valid indices and must not form a cycle.
bool MLItemFilterNode::Evaluate(const std::vector<MLItemFilterNode>& nodes, int32_t root, const MLItem* item) {
    bool result = true;
    // Without an item or a valid root the verdict is true; MLItemFilter::Passes asks HasRoot
    // first, so that a missing expression counts as false there.
    if (!item || root < 0 || size_t(root) >= nodes.size()) return result;
    // The groups entered: a small array first, the heap only for deep nesting; a stack that
    // cannot grow ends the walk with the verdict so far.
    int32_t inlineStack[32];
    std::vector<int32_t> deep;
    size_t depth = 0;
    auto push = [&](int32_t n) {
        if (depth < 32) {
            inlineStack[depth] = n;
        } else if (depth - 32 < deep.size()) {
            // pop leaves the vector's size alone, so a slot from an earlier descent is reused here
            // and the vector grows only at a new greatest depth.
            deep[depth - 32] = n;
        } else {
            try {
                deep.push_back(n);
            } catch (const std::bad_alloc&) {
                return false;
            }
        }
        depth++;
        return true;
    };
    auto pop = [&]() -> int32_t {
        // The -1 of an empty stack ends both loops below.
        if (depth == 0) return -1;
        depth--;
        return depth < 32 ? inlineStack[depth] : deep[depth - 32];
    };
    int32_t cur = root;
    while (cur >= 0) {
        // Goes down to a leaf; a node with children is never tested itself, its result is that of
        // its chain.
        while (nodes[size_t(cur)].firstChild >= 0) {
            if (!push(cur)) return result;
            cur = nodes[size_t(cur)].firstChild;
        }
        result = Condition(nodes[size_t(cur)], item);
        // A chain stops where its join settles it; what follows in it is passed over.
        while (cur >= 0) {
            const MLItemFilterNode& n = nodes[size_t(cur)];
            // After a pop, cur is the group node, and its own join and next are judged with the
            // result of its contents. So one settled chain can close several groups in a row.
            if (n.next < 0 || (n.join == 0 && !result) || (n.join == 1 && result)) cur = pop();
            else break;
        }
        if (cur >= 0) cur = nodes[size_t(cur)].next;
    }
    return result;
}

bool MLItemIDSet::Add(int32_t clientID, bool excluded) {
    try {
        // Adding an id again replaces its excluded mark; the last call counts.
        entries[clientID] = excluded;
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// An excluded entry counts as not in the set, and negated turns the answer round: with 5 excluded
// in a negated set, Contains(5) is true.
bool MLItemIDSet::Contains(int32_t clientID) const {
    auto it = entries.find(clientID);
    const bool in = it != entries.end() && !it->second;
    return negated ? !in : in;
}

// Stricter than asking whether the answers agree: a set that holds 5 as excluded differs from an
// empty one, though both answer alike.
bool MLItemIDSet::Equals(const MLItemIDSet& o) const { return negated == o.negated && entries == o.entries; }

bool MLItemFilter::Equals(const MLItemFilter& o) const {
    if (mode != o.mode || nodes != o.nodes || bool(ids) != bool(o.ids)) return false;
    return !ids || ids->Equals(*o.ids);
}

// The id set is duplicated, so each filter owns its own. When memory runs out the filter is left
// empty, not half copied, and keeps its former mode.
bool MLItemFilter::CopyFrom(const MLItemFilter& o) {
    try {
        nodes = o.nodes;
        ids.reset(o.ids ? new MLItemIDSet(*o.ids) : nullptr);
    } catch (const std::bad_alloc&) {
        Destroy();
        return false;
    }
    mode = o.mode;
    return true;
}

void MLItemFilter::MoveFrom(MLItemFilter& o) {
    nodes = std::move(o.nodes);
    // A moved-from vector has no guaranteed content, so it is cleared to leave the source without
    // nodes.
    o.nodes.clear();
    ids = std::move(o.ids);
    mode = o.mode;
}

void MLItemFilter::Destroy() {
    nodes.clear();
    nodes.shrink_to_fit();
    ids.reset();
}

// A filter with neither part gives Combine two falses: it passes nothing under the default mode,
// and every item under kFilterNeither, kFilterNotBoth and kFilterBothOrNeither.
bool MLItemFilter::Passes(const MLItem* item) const {
    const bool byIDs = ids ? ids->Contains(Author(item)) : false;
    const bool byExpression = HasRoot() ? MLItemFilterNode::Evaluate(nodes, 0, item) : false;
    return Combine(mode, byExpression, byIDs);
}

bool MLItemGroupFilter::Equals(const MLItemGroupFilter& o) const {
    return expressionQuantifier == o.expressionQuantifier && idQuantifier == o.idQuantifier && mode == o.mode &&
           filter.Equals(o.filter);
}

// The quantifiers and the mode are set before the copy that can fail, so after false they are
// already those of the source while the filter is empty.
bool MLItemGroupFilter::CopyFrom(const MLItemGroupFilter& o) {
    expressionQuantifier = o.expressionQuantifier;
    idQuantifier = o.idQuantifier;
    mode = o.mode;
    return filter.CopyFrom(o.filter);
}

// Judges the expression and the ids over the rows separately, each by its own quantifier, then
// joins the two verdicts.
bool MLItemGroupFilter::Passes(const MLItem* const* items, int32_t count) const {
    const bool hasExpression = filter.HasRoot(), hasIDs = filter.ids != nullptr;
    GroupPart expression, ids;
    bool first = true;
    for (int32_t i = 0; i < count; i++) {
        const MLItem* item = items[i];
        // Null rows are skipped before first is cleared, so the first real row still counts as the
        // first.
        if (!item) continue;
        if (hasExpression && !expression.settled)
            expression.Take(MLItemFilterNode::Evaluate(filter.nodes, 0, item), first, expressionQuantifier);
        if (hasIDs && !ids.settled) ids.Take(filter.ids->Contains(Author(item)), first, idQuantifier);
        first = false;
        // Stops once each part present is settled; the remaining rows cannot change the verdict.
        if ((!hasExpression || expression.settled) && (!hasIDs || ids.settled)) break;
    }
    const bool e = hasExpression && expression.Satisfies(expressionQuantifier);
    const bool d = hasIDs && ids.Satisfies(idQuantifier);
    // The group's own mode joins the parts; the mode of the inner filter is not used here.
    return Combine(mode, e, d);
}

namespace {

// Operations 1 to 3 of a view's callback on the filter it owns: destroy it and clear the view's
// pointer, compare it with another, store a deep copy in *other.
template <typename Filter>
int32_t OwnedFilterOp(Filter* f, void** data, int32_t op, void** other) {
    switch (op) {
        case 1:
            delete f;
            *data = nullptr;
            return 1;
        case 2: {
            // The cast cannot check the type, so *other must hold a filter of the same type as f.
            const Filter* g = other ? static_cast<const Filter*>(*other) : nullptr;
            return g && f->Equals(*g) ? 1 : 0;
        }
        case 3: {
            if (!other) return 0;
            // Neither this allocation nor CopyFrom lets bad_alloc out, so running short of memory
            // reaches the caller as 0 and a null *other. On success the caller owns the copy.
            Filter* copy = new (std::nothrow) Filter;
            if (!copy || !copy->CopyFrom(*f)) {
                delete copy;
                *other = nullptr;
                return 0;
            }
            *other = copy;
            return 1;
        }
        default: return 0;
    }
}

}  // namespace

// Operation 0 tests the item. After operation 1 the view's pointer is null, so later calls return
// 0 and cannot delete the filter twice.
int32_t ItemFilterCallback(const MLItem* item, void** data, int32_t op, void** other) {
    MLItemFilter* f = data ? static_cast<MLItemFilter*>(*data) : nullptr;
    if (!f) return 0;
    if (op == 0) return item && f->Passes(item) ? 1 : 0;
    return OwnedFilterOp(f, data, op, other);
}

int32_t GroupFilterCallback(const MLItem* const* items, int32_t count, void** data, int32_t op, void** other) {
    MLItemGroupFilter* f = data ? static_cast<MLItemGroupFilter*>(*data) : nullptr;
    if (!f) return 0;
    // A group without rows is refused here, even under kGroupNoRow, which an untouched GroupPart
    // would satisfy.
    if (op == 0) return items && count > 0 && f->Passes(items, count) ? 1 : 0;
    return OwnedFilterOp(f, data, op, other);
}
