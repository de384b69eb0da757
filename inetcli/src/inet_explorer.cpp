// Explorer views over listings: sorted nodes of the visible entries, child explorers of expanded
// nodes, the pre-order walk, and the session operations that open a view and expand or collapse it
// along a path of entries.
#include "inetcli/inet_explorer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "data/object_types.h"
#include "inetcli/inet_client.h"
#include "zp/zp_clock.h"
#include "zp/zp_endian.h"
#include "zp/zp_wait.h"

namespace {

// The explorer whose nodes are being sorted: the comparison reaches it through this.
CInetExplorer* gSorting = nullptr;

constexpr uint32_t kSkipAll = 0xFFFF;

bool HomePage(const CInetObject* o) {
    return IsContainerType(o->fOwnItem.ObjType) &&
           (o->fOwnItem.SubType == kSubTypeUserHomePage || o->fOwnItem.SubType == kSubTypeSiteHomePage);
}

}  // namespace

// ---- nodes ---------------------------------------------------------------------------------------------

void CInetExplorerNode::Clear() {
    if (child) {
        CInetExplorer* c = child;
        child = nullptr;
        c->fParent = nullptr;  // torn down without calling back into its parent
        delete c;
    }
    row = -1;
    state = kInvalid;
}

ZPErr CInetExplorerNode::Acquire() { return child ? child->Acquire() : kInetErrNoCurrent; }
ZPErr CInetExplorerNode::Release(int32_t delay) { return child ? child->Release(delay) : kInetErrNoCurrent; }
bool CInetExplorerNode::IsShared() const { return child && child->Shared(); }

void DeleteExplorerRoot(CInetObject* object) {
    if (!object->ExplorerRoot) return;
    object->ExplorerRoot->Clear();
    delete object->ExplorerRoot;
    object->ExplorerRoot = nullptr;
}

// ---- life ------------------------------------------------------------------------------------------------

CInetExplorer::CInetExplorer(CInetObject* object, CInetClient* session) : fSession(session) {
    ViewFilter reset;
    Setup(object, &reset, true, kColumnNameAndObjType, true);
}

CInetExplorer::CInetExplorer(CInetObject* object, CInetClient* session, const ViewFilter* filter,
                             bool containersOnly, int32_t sortKey, bool defaultSort)
    : fSession(session) {
    Setup(object, filter, containersOnly, sortKey, defaultSort);
}

CInetExplorer::CInetExplorer(CInetExplorer* parent, uint8_t level, CInetObject* object, const ViewFilter* filter,
                             bool containersOnly, int32_t sortKey, bool defaultSort)
    : fSession(parent ? parent->fSession : nullptr), fParent(parent), fLevel(level), fCloseDelay(900) {
    // The child keeps its object open by a reference of its own.
    if (object && fSession && fSession->ShareObject(object)) fShared = true;
    Setup(object, filter, containersOnly, sortKey, defaultSort);
}

void CInetExplorer::Setup(CInetObject* object, const ViewFilter* filter, bool containersOnly, int32_t sortKey,
                          bool defaultSort) {
    if (object && object->AddListener(this) == 0) fObject = object;
    if (filter) fFilter.CopyFrom(*filter);
    fFilter.ShowFlags |= ViewFilter::kLinkKinds;
    fContainersOnly = containersOnly;
    fSortKey = sortKey;
    fDefaultSort = defaultSort;
    if (fObject && fObject->State.state == kObjReady) Fill();
}

CInetExplorer::~CInetExplorer() {
    fFilled = false;
    ClearNodes();
    if (fParent) fParent->ChildGone(this);
    fParent = nullptr;
    if (fObject) {
        fObject->RemoveListener(this);
        if (fShared) fObject->DoObjClose(0, 1);
    }
    fObject = nullptr;
    fActiveChild = nullptr;
    fCursor = -1;
}

void CInetExplorer::ClearNodes() {
    std::vector<CInetExplorerNode> nodes;
    nodes.swap(fNodes);
    for (auto& n : nodes) {
        if (n.child) n.child->fParent = nullptr;  // no call back into this explorer
        n.Clear();
    }
    fActiveChild = nullptr;
}

void CInetExplorer::ChildGone(CInetExplorer* child) {
    for (auto& n : fNodes)
        if (n.child == child) {
            n.child = nullptr;
            n.state = CInetExplorerNode::kCollapsed;
        }
    if (fActiveChild == child) fActiveChild = nullptr;
}

void CInetExplorer::TellParent(uint8_t state) {
    if (fParent) fParent->ChildNodeState(this, state, true);
}

void CInetExplorer::ObjectGone() {
    fObject = nullptr;
    fShared = false;
    delete this;
}

bool CInetExplorer::Usable() const {
    if (!fObject || !fObject->ListingStore()) return false;
    return !fParent || fShared;
}

// ---- filling and sorting ---------------------------------------------------------------------------

void CInetExplorer::Fill() {
    if (fFilled) return;
    ClearNodes();
    fFilled = true;
    if (!fObject || !fObject->ListingStore()) return;
    bool home = HomePage(fObject);
    if (fDefaultSort) fSortKey = home ? 0x7FFFFFFF : kColumnNameAndObjType;
    if (fContainersOnly) {
        uint16_t old = fFilter.KindMask;
        fFilter.KindMask = fFilter.KindMask2 = 0;
        fFilter.ShowFlags |= ViewFilter::kKinds;
        fFilter.KindMask = home ? 0x0003 : uint16_t(0x000C | (old & 0x0400));
    }
    CRecordDataStore* store = fObject->ListingStore();
    try {
        for (int32_t r = 0; r < store->RowCount(); r++)
            if (IsRowVisible(r)) fNodes.push_back({r, CInetExplorerNode::kCollapsed, nullptr});
    } catch (const std::bad_alloc&) {
        fNodes.clear();
    }
    if (fNodes.empty()) {
        TellParent(CInetExplorerNode::kEmpty);
        return;
    }
    if (gSorting) {
        if (fObject->LogProc)
            fObject->LogProc(0, "Sanity Error: Attempt to do overlapping CInetExporeNode sorts (%p/%p)!!!",
                             static_cast<void*>(gSorting), static_cast<void*>(this));
        return;
    }
    gSorting = this;
    std::sort(fNodes.begin(), fNodes.end(), [](const CInetExplorerNode& a, const CInetExplorerNode& b) {
        return gSorting->CompareRows(a.row, b.row) < 0;
    });
    gSorting = nullptr;
}

int32_t CInetExplorer::CompareRows(int32_t a, int32_t b) {
    int32_t c = a < b ? -1 : a > b ? 1 : 0;
    CRecordDataStore* store = fObject ? fObject->ListingStore() : nullptr;
    if (store && fSortKey != -1 && fSortKey != 0x7FFFFFFF) {
        int32_t k = CompareListRows(store, a, b, fSortKey & 0x7FFFFFFF);
        if (k) c = k;
    }
    // A descending key reverses the values and the tie-break alike.
    return fSortKey < 0 ? -c : c;
}

bool CInetExplorer::ItemAt(int32_t row, MLItem** item) const {
    CRecordDataStore* store = fObject ? fObject->ListingStore() : nullptr;
    *item = store ? store->GetItem(row) : nullptr;
    return *item != nullptr;
}

bool CInetExplorer::IsRowVisible(int32_t row) {
    MLItem* item = nullptr;
    return ItemAt(row, &item) && fFilter.ShowsItem(item);
}

int32_t CInetExplorer::FindNode(int32_t row) {
    for (size_t i = 0; i < fNodes.size(); i++)
        if (fNodes[i].row == row) return static_cast<int32_t>(i);
    return -1;
}

int32_t CInetExplorer::GetNodeRow(int32_t position) {
    return position >= 0 && position < NodeCount() ? fNodes[size_t(position)].row : -1;
}

CInetExplorerNode* CInetExplorer::GetNode(int32_t position) {
    return position >= 0 && position < NodeCount() ? &fNodes[size_t(position)] : nullptr;
}

int32_t CInetExplorer::OnRowChanged(int32_t row) {
    CRecordDataStore* store = fObject ? fObject->ListingStore() : nullptr;
    if (!fFilled || !store || row < 0 || row >= store->RowCount()) return 0;
    int32_t at = FindNode(row);
    bool visible = IsRowVisible(row);
    CInetExplorerNode node{row, CInetExplorerNode::kCollapsed, nullptr};
    if (at < 0) {
        if (!visible) return 1;
    } else {
        if (!visible) return RemoveNode(at), 1;
        bool before = at == 0 || CompareRows(fNodes[size_t(at - 1)].row, row) <= 0;
        bool after = at + 1 >= NodeCount() || CompareRows(fNodes[size_t(at + 1)].row, row) >= 0;
        if (before && after) return 1;
        // Out of order: taken out with its state and child, placed again.
        node = fNodes[size_t(at)];
        fNodes.erase(fNodes.begin() + at);
        if (fCursor > at) fCursor--;
    }
    size_t count = fNodes.size();
    size_t pos = 0;
    while (pos < count && CompareRows(fNodes[pos].row, row) <= 0) pos++;
    try {
        fNodes.insert(fNodes.begin() + static_cast<ptrdiff_t>(pos), node);
    } catch (const std::bad_alloc&) {
        if (node.child) {
            node.child->fParent = nullptr;
            node.Clear();
        }
        return 0;
    }
    if (static_cast<int32_t>(pos) == fCursor) fCursor++;
    if (count == 0) TellParent(CInetExplorerNode::kCollapsed);
    return 1;
}

int32_t CInetExplorer::RemoveNode(int32_t position) {
    if (position < 0 || position >= NodeCount()) return 0;
    if (position == fCursor) fCursor--;
    CInetExplorerNode n = fNodes[size_t(position)];
    fNodes.erase(fNodes.begin() + position);
    if (n.child) {
        if (fActiveChild == n.child) fActiveChild = nullptr;
        n.child->fParent = nullptr;
        n.Clear();
    }
    if (fNodes.empty()) TellParent(CInetExplorerNode::kEmpty);
    return 1;
}

void CInetExplorer::Configure(const ViewFilter* filter, bool containersOnly, int32_t sortKey, bool defaultSort) {
    if (containersOnly == fContainersOnly && sortKey == fSortKey && defaultSort == fDefaultSort && filter &&
        filter->Equals(fFilter))
        return;
    fContainersOnly = containersOnly;
    fSortKey = sortKey;
    fDefaultSort = defaultSort;
    if (filter) {
        fFilter.CopyFrom(*filter);
        fFilter.ShowFlags |= ViewFilter::kLinkKinds;
    }
}

uint8_t CInetExplorer::NodeState(int32_t row, uint8_t state, bool set) {
    if (!fObject || !fObject->ListingStore()) return CInetExplorerNode::kInvalid;
    int32_t at = FindNode(row);
    if (at < 0) return CInetExplorerNode::kInvalid;
    CInetExplorerNode& n = fNodes[size_t(at)];
    uint8_t old = n.state;
    if (set && !(state == CInetExplorerNode::kExpanded && !n.child)) n.state = state;
    return old;
}

uint8_t CInetExplorer::ChildNodeState(CInetExplorer* child, uint8_t state, bool set) {
    for (auto& n : fNodes)
        if (n.child == child) {
            uint8_t old = n.state;
            if (set) n.state = state;
            return old;
        }
    return CInetExplorerNode::kInvalid;
}

// ---- searches ---------------------------------------------------------------------------------------

bool CInetExplorer::FindByItemID(uint32_t itemID, int16_t* objID, int32_t* index, uint32_t skip) {
    return fObject && FindItemByIDs(fObject, objID, index, 0, skip, 0, 0, itemID, 0, 0);
}

bool CInetExplorer::FindByMessageID(uint32_t low, uint32_t high, int16_t* objID, int32_t* index, uint32_t skip) {
    if (!fObject) return false;
    MLItem* m = FindItemByMessageIDPtr(fObject, low, high, skip);
    if (!m) return false;
    *objID = fObject->ObjID;
    *index = m == &fObject->fOwnItem ? -1 : MLItem::GetMGPIndex(m);
    return true;
}

bool CInetExplorer::FindByIDs(uint32_t itemID, uint32_t low, uint32_t high, int16_t* objID, int32_t* index,
                              int kind, uint32_t skip) {
    return fObject && FindItemByIDs(fObject, objID, index, kind, skip, high, low, itemID, 0, 0);
}

bool CInetExplorer::FindByName(const uint8_t* name, int16_t* objID, int32_t* index, uint32_t skip) {
    return fObject && FindItemByName(fObject, name, objID, index, skip, false, false);
}

ZPErr CInetExplorer::GetChildObjID(int32_t row, int16_t* objID) {
    int32_t at = FindNode(row);
    if (at < 0) return kInetErrOpenFailed;
    CInetExplorer* c = fNodes[size_t(at)].child;
    *objID = c && c->fObject ? c->fObject->ObjID : -1;
    return 0;
}

// ---- sharing and expanding ------------------------------------------------------------------------------

ZPErr CInetExplorer::Acquire() {
    if (!fObject) return kInetErrNoCurrent;
    if (!fParent || fShared) return 0;
    if (fSession && fSession->ShareObject(fObject)) {
        fShared = true;
        return 0;
    }
    fObject->RemoveListener(this);
    fObject = nullptr;
    return kInetErrNoCurrent;
}

ZPErr CInetExplorer::Release(int32_t delay) {
    if (!fObject || (fParent && !fShared)) return kInetErrNoCurrent;
    fShared = false;
    for (auto& n : fNodes)
        if (n.child) n.child->Release(delay);
    if (fParent) fObject->DoObjClose(delay == -1 ? fCloseDelay : delay, 1);
    return 0;
}

ZPErr CInetExplorer::ExpandNode(int32_t row, CInetObject* object, const uint16_t* kindOverride, int32_t selector) {
    if (fParent && !fShared) return 1008;
    if (!fObject || !fObject->ListingStore()) return kInetErrOpenFailed;
    int32_t at = FindNode(row);
    if (row < 0 || row >= fObject->ListingStore()->RowCount() || at < 0) return kInetErrOpenFailed;
    if (CInetExplorerNode& n = fNodes[size_t(at)]; n.child) {
        if (fActiveChild == n.child) fActiveChild = nullptr;
        CInetExplorer* old = n.child;
        n.child = nullptr;
        old->fParent = nullptr;
        delete old;
        n.state = CInetExplorerNode::kCollapsed;
    }
    if (!object) return 0;
    ViewFilter f;
    f.CopyFrom(fFilter);
    if (kindOverride) f.KindMask = f.KindMask2 = *kindOverride;
    if (selector != -1) {
        f.ShowFlags |= ViewFilter::kRowMapNumber | ViewFilter::kViewKind2;
        f.ViewKindParam = selector;
    }
    auto* child = new (std::nothrow)
        CInetExplorer(this, uint8_t(fLevel + 1), object, &f, fContainersOnly, fSortKey, fDefaultSort);
    if (!child) return kInetErrNoMemory2;
    // The child may have told this explorer about an empty fill already: find the node again.
    at = FindNode(row);
    if (at < 0) {
        child->fParent = nullptr;
        delete child;
        return kInetErrOpenFailed;
    }
    fNodes[size_t(at)].child = child;
    fNodes[size_t(at)].state = child->fFilled && child->fNodes.empty() ? CInetExplorerNode::kEmpty
                                                                       : CInetExplorerNode::kExpanded;
    return 0;
}

// ---- walking ----------------------------------------------------------------------------------------------

void CInetExplorer::RewindFirst(int32_t delay) {
    fActiveChild = nullptr;
    fCursor = -1;
    fCloseDelay = delay;
}

void CInetExplorer::RewindLast(int32_t delay) {
    fActiveChild = nullptr;
    fCursor = NodeCount();
    fCloseDelay = delay;
}

int32_t CInetExplorer::HandOut(int32_t position, MLItem* out) {
    CInetExplorerNode& n = fNodes[size_t(position)];
    MLItem* item = nullptr;
    if (!ItemAt(n.row, &item)) return 1;
    MLItem::CopyFrom(out, item);
    MLItem::SetFieldLong(out, 35, int32_t(fLevel) * 65536 + n.state);
    return 0;
}

int32_t CInetExplorer::CurrentItem(MLItem* out) {
    if (!out || !Usable()) return 1;
    if (!fFilled) return 2;
    if (fActiveChild) return fActiveChild->CurrentItem(out);
    if (fCursor < 0 || fCursor >= NodeCount()) return 3;
    return HandOut(fCursor, out);
}

int32_t CInetExplorer::NextItem(MLItem* out) {
    if (!out || !Usable()) return 1;
    if (!fFilled) return 2;
    if (fNodes.empty()) return 3;
    while (fCursor < NodeCount()) {
        if (fActiveChild) {
            int32_t r = fActiveChild->NextItem(out);
            if (r != 3) return r;
            fActiveChild = nullptr;
        }
        if (++fCursor >= NodeCount()) return 3;
        CInetExplorerNode& n = fNodes[size_t(fCursor)];
        MLItem* item = nullptr;
        if (n.row == -1 || !ItemAt(n.row, &item)) continue;
        int32_t r = HandOut(fCursor, out);
        if (n.state == CInetExplorerNode::kExpanded && n.child && n.child->Acquire() == 0) {
            fActiveChild = n.child;
            fActiveChild->RewindFirst(fCloseDelay);
        }
        return r;
    }
    return 3;
}

int32_t CInetExplorer::PrevItem(MLItem* out) {
    if (!out || !Usable()) return 1;
    if (!fFilled) return 2;
    if (fNodes.empty()) return 3;
    for (;;) {
        if (fActiveChild) {
            int32_t r = fActiveChild->PrevItem(out);
            if (r != 3) return r;
            // The branch is done: its own node comes after it.
            fActiveChild = nullptr;
            if (fCursor >= 0 && fCursor < NodeCount()) return HandOut(fCursor, out);
        }
        if (fCursor <= 0) {
            fCursor = -1;
            return 3;
        }
        fCursor--;
        CInetExplorerNode& n = fNodes[size_t(fCursor)];
        if (n.row == -1) continue;
        if (n.state == CInetExplorerNode::kExpanded && n.child && n.child->Acquire() == 0) {
            fActiveChild = n.child;
            fActiveChild->RewindLast(fCloseDelay);
            continue;
        }
        return HandOut(fCursor, out);
    }
}

// ---- session operations ---------------------------------------------------------------------------------

ZPErr CInetClient::OpenExplorerView(const uint16_t* kindOverride, int32_t selector) {
    if (!IsConnValid()) {
        Log(1, "OpenExplorerView: Invalid conn obj");
        return kInetErrConnGone;
    }
    CInetObject* o = GetInetObject(-1);
    if (!o) return kInetErrNoCurrent;
    ViewFilter f;
    const ViewFilter& s = fViewFilter;
    for (uint16_t bit : {uint16_t(0x0004), uint16_t(0x0008), uint16_t(0x0010), uint16_t(0x0020), uint16_t(0x0040),
                         uint16_t(0x8000)})
        if (s.ShowFlags & bit) f.ShowFlags |= bit;
    f.ShowFlags |= ViewFilter::kKinds;
    bool containersOnly = false;
    if (kindOverride) {
        f.KindMask = f.KindMask2 = *kindOverride;
    } else if (s.ShowFlags & ViewFilter::kKinds) {
        f.KindMask = s.KindMask;
        f.KindMask2 = s.KindMask2;
    } else {
        containersOnly = true;
        f.KindMask = uint16_t(0x000C | (s.KindMask & 0x0400));
    }
    if (selector != -1) {
        f.ShowFlags |= ViewFilter::kRowMapNumber | ViewFilter::kViewKind2;
        f.ViewKindParam = selector;
    }
    int32_t sortKey = kColumnNameAndObjType;
    bool defaultSort = true;
    if (s.ShowFlags & ViewFilter::kRowMapView) {
        sortKey = s.SortColumn;
        if (!(s.ShowFlags & ViewFilter::kAscending)) sortKey |= int32_t(0x80000000u);
        defaultSort = false;
    }
    if (!o->ExplorerRoot) {
        o->ExplorerRoot = new (std::nothrow) CInetExplorerNode;
        if (!o->ExplorerRoot) return kInetErrNoMemory2;
        o->ExplorerRoot->Init(-1, CInetExplorerNode::kExpanded, nullptr);
    }
    if (CInetExplorer* root = o->ExplorerRoot->child) {
        root->Configure(&f, containersOnly, sortKey, defaultSort);
        return 0;
    }
    o->ExplorerRoot->child = new (std::nothrow) CInetExplorer(o, this, &f, containersOnly, sortKey, defaultSort);
    return o->ExplorerRoot->child ? 0 : kInetErrNoMemory2;
}

namespace {

// One path element: hexadecimal numbers separated by ':' to the end of text; false when it does not parse.
bool HexList(const std::string& text, std::vector<uint32_t>* out) {
    out->clear();
    size_t i = 0;
    while (i <= text.size()) {
        size_t j = text.find(':', i);
        if (j == std::string::npos) j = text.size();
        if (j == i || j - i > 8) return false;
        uint32_t v = 0;
        for (size_t k = i; k < j; k++) {
            char c = text[k];
            int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (d < 0) return false;
            v = v << 4 | uint32_t(d);
        }
        out->push_back(v);
        i = j + 1;
    }
    return true;
}

}  // namespace

// Searches one path element in the explorer's listing; false when nothing matches.
static bool FindElement(CInetExplorer* e, CICMGConnObject* conn, const std::string& text, int16_t* objID,
                        int32_t* index) {
    *objID = -1;
    *index = -1;
    std::vector<uint32_t> v;
    if (text.size() > 1 && text[0] == '@') {
        char* end = nullptr;
        long n = strtol(text.c_str() + 1, &end, 10);
        if (end && !*end && n >= 0 && n <= INT32_MAX) {
            *objID = e->Object()->ObjID;
            *index = int32_t(n);
            return true;
        }
    } else if (text.size() > 1 && text[0] == '#' && HexList(text.substr(1), &v) && v.size() == 1) {
        return e->FindByItemID(v[0], objID, index, kSkipAll);
    } else if (text.compare(0, 3, "&V:") == 0) {
        std::string rest = text.substr(3);
        int kind = 0;
        size_t second = rest.find(':');
        size_t third = second == std::string::npos ? second : rest.find(':', second + 1);
        if (third != std::string::npos) {
            kind = atoi(rest.c_str() + third + 1);
            rest.resize(third);
        }
        if (HexList(rest, &v) && v.size() == 2) return e->FindByIDs(0, v[1], v[0] | 0x80000000u, objID, index, kind, kSkipAll);
    } else if (text.compare(0, 3, "&S:") == 0 && HexList(text.substr(3), &v) && (v.size() == 1 || v.size() == 2)) {
        uint32_t high = conn ? ZPLoad32(conn->fLoginReply + 42) : 0;
        if (v.size() == 1) return e->FindByMessageID(v[0], high, objID, index, kSkipAll);
        return e->FindByIDs(v[1], v[0], high, objID, index, 0, kSkipAll);
    } else if (text.size() > 1 && text[0] == '&' && HexList(text.substr(1), &v) && (v.size() == 2 || v.size() == 3)) {
        if (v.size() == 2) return e->FindByMessageID(v[1], v[0], objID, index, kSkipAll);
        return e->FindByIDs(v[2], v[1], v[0], objID, index, 0, kSkipAll);
    }
    uint8_t name[256];
    name[0] = uint8_t(std::min<size_t>(text.size(), 255));
    memcpy(name + 1, text.data(), name[0]);
    return e->FindByName(name, objID, index, kSkipAll);
}

ZPErr CInetClient::WalkExplorerPath(const char* who, const uint8_t* path, bool close, int32_t delay,
                                    const uint16_t* kindOverride, int32_t selector) {
    if (!IsConnValid()) {
        Log(1, "%s: Invalid conn obj", who);
        return kInetErrConnGone;
    }
    CInetObject* o = GetInetObject(-1);
    if (!o) return kInetErrNoCurrent;
    if (!o->ExplorerRoot || !o->ExplorerRoot->child) {
        ZPErr r = close ? OpenExplorerView(nullptr, 0) : OpenExplorerView(kindOverride, selector);
        if (r) return r;
    }
    CInetExplorerNode* rootNode = o->ExplorerRoot;
    CInetExplorer* e = rootNode->child;
    if (!path || !path[0]) {
        if (close) {
            e->Release(delay);
            rootNode->state = CInetExplorerNode::kCollapsed;
        } else {
            rootNode->state = CInetExplorerNode::kExpanded;
        }
        return 0;
    }
    const uint8_t* p = path;
    ZPErr result = 0;
    while (p[0] && e) {
        std::string text(reinterpret_cast<const char*>(p + 1), p[0]);
        p += p[0] + 2;
        bool last = p[0] == 0;
        // The explorer fills when its object's listing is complete.
        if (ZPErr r = ZPWaitUntil([e] { return e->Filled(); },
                                  [this](uint32_t pass) -> ZPErr {
                                      if (ZPErr b = BackoffPass(pass)) return b;
                                      return IsConnValid() ? 0 : kInetErrConnGone;
                                  },
                                  ZPWaitLimit{.millis = uint64_t(InetClientReplyTimeout()) * 1000,
                                              .code = kInetErrConnGone}))
            return r;
        int16_t objID = -1;
        int32_t index = -1;
        if (!FindElement(e, fConn, text, &objID, &index)) return kInetErrOpenFailed;
        if (index == -1) continue;  // the container itself: passed over
        int32_t at = e->FindNode(index);
        if (at < 0) return kInetErrOpenFailed;
        CInetExplorerNode* node = e->GetNode(at);
        if (close && last) {
            node->state = CInetExplorerNode::kCollapsed;
            if (node->child) node->child->Release(delay);
            return 0;
        }
        if (node->child && node->child->Acquire() == 0) {
            node->state = CInetExplorerNode::kExpanded;
        } else {
            result = OpenObject(objID, int16_t(index), false);
            if (result) return result;
            CInetObject* opened = GetInetObject(-1);
            bool lastOpen = last && !close;
            result = e->ExpandNode(index, opened, lastOpen ? kindOverride : nullptr, lastOpen ? selector : close ? 0 : -1);
            // The child explorer holds its own reference: the session's goes after a second.
            CloseObject(1);
            if (result) return result;
            at = e->FindNode(index);
            node = at >= 0 ? e->GetNode(at) : nullptr;
            if (!node) return kInetErrOpenFailed;
        }
        e = node->child;
    }
    return result;
}

ZPErr CInetClient::OpenExplorerPath(const uint8_t* path, const uint16_t* kindOverride, int32_t selector) {
    return WalkExplorerPath("OpenExplorerPath", path, false, 0, kindOverride, selector);
}

ZPErr CInetClient::CloseExplorerPath(const uint8_t* path, int32_t delay) {
    return WalkExplorerPath("CloseExplorerPath", path, true, delay, nullptr, 0);
}

CInetExplorer* CInetClient::RootExplorer() {
    CInetObject* o = GetInetObject(-1);
    return o && o->ExplorerRoot ? o->ExplorerRoot->child : nullptr;
}
