// Explorer views: a container shown as a tree. The visible entries of a listing become sorted
// nodes; a node expands into a child explorer over the entry's own object, or collapses. Every
// explorer listens to its object, so the tree follows the listing as the core server changes it,
// and a walk hands out the entries in pre-order with their level and node state.
#pragma once

#include <cstdint>
#include <vector>

#include "inetcli/inet_object.h"

class CInetClient;
class CInetExplorer;

// One node: a listing row (the entry's Index), its state and the explorer of its expansion.
struct CInetExplorerNode {
    enum : uint8_t { kEmpty = 0, kCollapsed = 1, kExpanded = 2, kInvalid = 4 };
    int32_t row = -1;
    uint8_t state = kInvalid;
    CInetExplorer* child = nullptr;  // owned

    void Init(int32_t r, uint8_t s, CInetExplorer* c) {
        row = r;
        state = s;
        child = c;
    }
    // Deletes the child explorer (after it forgot this parent), then row -1 and state 4.
    void Clear();
    ZPErr Acquire();
    ZPErr Release(int32_t delay);
    bool IsShared() const;
};

class CInetExplorer : public CInetListener {
public:
    // A root explorer: containers only, sorted on names (the default sort).
    CInetExplorer(CInetObject* object, CInetClient* session);
    CInetExplorer(CInetObject* object, CInetClient* session, const ViewFilter* filter, bool containersOnly,
                  int32_t sortKey, bool defaultSort);
    // A child explorer under parent, holding its own reference on object.
    CInetExplorer(CInetExplorer* parent, uint8_t level, CInetObject* object, const ViewFilter* filter,
                  bool containersOnly, int32_t sortKey, bool defaultSort);
    ~CInetExplorer() override;
    CInetExplorer(const CInetExplorer&) = delete;
    CInetExplorer& operator=(const CInetExplorer&) = delete;

    // Listener operations.
    void ObjectGone() override;
    void Fill() override;
    bool IsRowVisible(int32_t row) override;
    int32_t OnRowChanged(int32_t row) override;
    int32_t RemoveNode(int32_t position) override;
    int32_t FindNode(int32_t row) override;
    int32_t GetNodeRow(int32_t position) override;

    void Configure(const ViewFilter* filter, bool containersOnly, int32_t sortKey, bool defaultSort);
    // Old state of the row's node (4 when none); replaced when set (2 only with a child explorer).
    uint8_t NodeState(int32_t row, uint8_t state, bool set);
    uint8_t ChildNodeState(CInetExplorer* child, uint8_t state, bool set);
    int32_t CompareRows(int32_t a, int32_t b);

    // Searches of the explorer's listing (skip flags as the finders take them): the ObjID of the
    // explorer's object and the entry's Index (-1: the container itself).
    bool FindByItemID(uint32_t itemID, int16_t* objID, int32_t* index, uint32_t skip);
    bool FindByMessageID(uint32_t low, uint32_t high, int16_t* objID, int32_t* index, uint32_t skip);
    bool FindByIDs(uint32_t itemID, uint32_t low, uint32_t high, int16_t* objID, int32_t* index, int kind,
                   uint32_t skip);
    bool FindByName(const uint8_t* name, int16_t* objID, int32_t* index, uint32_t skip);
    ZPErr GetChildObjID(int32_t row, int16_t* objID);

    ZPErr Acquire();
    ZPErr Release(int32_t delay);
    // 0; 1008 for an unshared child, 1081 without listing or node, 1002 out of memory.
    ZPErr ExpandNode(int32_t row, CInetObject* object, const uint16_t* kindOverride, int32_t selector);

    // The pre-order walk: 0 an item (a copy with field 35 = level x 65536 + node state), 1 failure,
    // 2 not filled yet, 3 the end.
    void RewindFirst(int32_t delay);
    void RewindLast(int32_t delay);
    int32_t CurrentItem(MLItem* out);
    int32_t NextItem(MLItem* out);
    int32_t PrevItem(MLItem* out);
    CInetExplorerNode* GetNode(int32_t position);

    CInetObject* Object() const { return fObject; }
    CInetExplorer* Parent() const { return fParent; }
    bool Filled() const { return fFilled; }
    int32_t NodeCount() const { return static_cast<int32_t>(fNodes.size()); }
    uint8_t Level() const { return fLevel; }
    bool Shared() const { return fShared; }
    int32_t SortKey() const { return fSortKey; }
    const ViewFilter& Filter() const { return fFilter; }

private:
    friend struct CInetExplorerNode;
    void Setup(CInetObject* object, const ViewFilter* filter, bool containersOnly, int32_t sortKey, bool defaultSort);
    void ClearNodes();
    void ChildGone(CInetExplorer* child);
    void TellParent(uint8_t state);
    bool Usable() const;
    int32_t HandOut(int32_t position, MLItem* out);
    bool ItemAt(int32_t row, MLItem** item) const;

    CInetObject* fObject = nullptr;
    CInetClient* fSession = nullptr;
    CInetExplorer* fParent = nullptr;
    CInetExplorer* fActiveChild = nullptr;
    bool fFilled = false;
    std::vector<CInetExplorerNode> fNodes;
    ViewFilter fFilter;
    bool fContainersOnly = true;
    uint8_t fLevel = 1;
    int32_t fSortKey = kColumnNameAndObjType;
    bool fDefaultSort = true;
    bool fShared = false;
    int32_t fCursor = -1;
    int32_t fCloseDelay = 0;
};
