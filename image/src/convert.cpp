// Pixel-type conversion and octree colour reduction of CDIBitmap.
#include "image/cdibmp.h"
#include "image/palette.h"

#include <cstring>
#include <new>

namespace {

// Converts a CDIBitmap between its pixel types and reduces 32-bit pixels to at most 256 colours
// with an octree. ConvertTo picks the routine from the present and the wanted type. MonoToGrey,
// PaletteToDirect and Quantize fill a separate work bitmap and hand it over with TakePixels as
// soon as every row is done. Quantize reads the pixels twice: the first pass grows and merges the
// tree, BuildPalette then numbers its leaves, and the second pass looks up those numbers, so this
// order must stay. CountColors grows the same tree but never merges it.
const uint8_t kLevelMask[8] = {128, 64, 32, 16, 8, 4, 2, 1};
constexpr int32_t kLeafLevel = 8;

// The sums of an inner node stay zero until Reduce merges its children into it. The index means
// something only for a leaf, and only after BuildPalette has run.
struct OctreeNode {
    uint32_t count;
    uint32_t red, green, blue;
    OctreeNode* child[8];
    OctreeNode* next;  // the level's reducible list
    uint32_t index;
    int32_t leaf;
};

// A tree with its leaf count and the reducible (inner) nodes of each level, newest first.
struct Octree {
    // The tree owns the nodes and the reducible lists merely point into it, so a node has to leave
    // its list before it is freed.
    OctreeNode* root = nullptr;
    int32_t leaves = 0;
    OctreeNode* reducible[kLeafLevel + 1] = {};

    ~Octree() { Free(root); }

    static void Free(OctreeNode* node) {
        if (!node) return;
        for (OctreeNode* c : node->child) Free(c);
        delete node;
    }

    // One bit of each channel selects the child, red weighing 4, green 2 and blue 1. Colour (200,
    // 100, 50) takes child 4 at level 0, where only red has bit 128, and child 6 at level 1, where
    // red and green have bit 64.
    static inline int32_t ChildIndex(uint8_t r, uint8_t g, uint8_t b, int32_t level) {
        uint8_t m = kLevelMask[level];
        return ((r & m) ? 4 : 0) | ((g & m) ? 2 : 0) | ((b & m) ? 1 : 0);
    }

    OctreeNode* NewNode(int32_t level) {
        OctreeNode* node = new (std::nothrow) OctreeNode{};
        if (!node) return nullptr;
        if (level == kLeafLevel) {
            node->leaf = 1;
            ++leaves;
        } else {
            node->next = reducible[level];
            reducible[level] = node;
        }
        return node;
    }

    // Adds one colour; an allocation failure leaves it out.
    void Insert(uint8_t r, uint8_t g, uint8_t b) {
        OctreeNode** ref = &root;
        for (int32_t level = 0;; ++level) {
            if (!*ref && !(*ref = NewNode(level))) return;
            OctreeNode* node = *ref;
            // A merged node ends the walk early: later colours below it join its sums instead of
            // growing new children.
            if (node->leaf) {
                ++node->count;
                node->red += r;
                node->green += g;
                node->blue += b;
                return;
            }
            ref = &node->child[ChildIndex(r, g, b, level)];
        }
    }

    // Merges the newest inner node of the deepest level that has one; false when none is left.
    bool Reduce() {
        // Going deepest first ensures that the children of the chosen node are all leaves. Leaves
        // are on no list, so freeing them leaves no stale pointer behind.
        int32_t level = kLeafLevel - 1;
        while (level > 0 && !reducible[level]) --level;
        OctreeNode* node = reducible[level];
        if (!node) return false;
        reducible[level] = node->next;
        node->next = nullptr;
        int32_t n = 0;
        for (OctreeNode*& c : node->child) {
            if (!c) continue;
            node->count += c->count;
            node->red += c->red;
            node->green += c->green;
            node->blue += c->blue;
            Free(c);
            c = nullptr;
            ++n;
        }
        node->leaf = 1;
        // The children vanish and the node itself becomes a leaf: merging 3 children takes 257
        // leaves to 255, merging a single child changes nothing.
        leaves += 1 - n;
        return true;
    }

    void BuildPalette(OctreeNode* node, CDIBitmap* bitmap, int32_t* next) {
        if (!node) return;
        if (node->leaf) {
            if (*next > 255) return;
            node->index = uint32_t(*next);
            // A leaf's palette colour is the average of the pixels it gathered; the 1 avoids a
            // division by zero.
            uint32_t c = node->count ? node->count : 1;
            bitmap->SetPaletteEntry(*next, uint8_t(node->red / c), uint8_t(node->green / c), uint8_t(node->blue / c));
            ++*next;
            return;
        }
        for (OctreeNode* c : node->child) BuildPalette(c, bitmap, next);
    }

    uint8_t Lookup(uint8_t r, uint8_t g, uint8_t b) const {
        const OctreeNode* node = root;
        for (int32_t level = 0; node && level < kLeafLevel; ++level) {
            if (node->leaf) return uint8_t(node->index);
            node = node->child[ChildIndex(r, g, b, level)];
        }
        return node && node->leaf ? uint8_t(node->index) : 0;
    }
};

}  // namespace

bool CDIBitmap::ConvertTo(uint32_t type) {
    if (iType == kDIBMono && type == kDIBIndexed) return MonoToGrey();
    if (iType == type) return true;
    if (iType == kDIBDirect) return Quantize();
    return PaletteToDirect();
}

bool CDIBitmap::MonoToGrey() {
    if (iType != kDIBMono || !pPixels) return false;
    CDIBitmap work;
    if (!work.Create(iWidth, iHeight, kDIBIndexed)) return false;
    for (int32_t y = 0; y < iHeight; ++y) {
        const uint8_t* src = GetRow(y);
        uint8_t* dst = work.GetRow(y);
        // The leftmost pixel is the top bit of its byte: pixel 10 is tested in byte 1 with mask
        // 32.
        for (int32_t x = 0; x < iWidth; ++x) dst[x] = (src[x >> 3] & kLevelMask[x & 7]) ? 254 : 0;
        // Stopping here discards the work bitmap and leaves this one with its old pixels and type.
        if (ProgressStop(uint64_t(y))) return false;
    }
    TakePixels(work);
    SetGreyPalette(this, 8);
    bGrey = 1;
    ResetReadCursor();
    return true;
}

bool CDIBitmap::PaletteToDirect() {
    if (iType != kDIBIndexed || !pPixels) return false;
    CDIBitmap work;
    if (!work.Create(iWidth, iHeight, kDIBDirect)) return false;
    for (int32_t y = 0; y < iHeight; ++y) {
        const uint8_t* src = GetRow(y);
        uint8_t* dst = work.GetRow(y);
        for (int32_t x = 0; x < iWidth; ++x, dst += 4) {
            const uint8_t* e = aPalette[src[x]];
            // Palette entries run red, green, blue while direct pixels run blue, green, red,
            // alpha, hence the reversed copy.
            dst[0] = e[2];
            dst[1] = e[1];
            dst[2] = e[0];
            dst[3] = 0;
        }
        if (ProgressStop(uint64_t(y))) return false;
    }
    TakePixels(work);
    // Direct pixels have no index to compare, so the transparent entry is kept as a colour, which
    // Overlay matches against.
    if (iTransparent >= 0 && iTransparent <= 255) std::memcpy(rgbTransparent, aPalette[iTransparent], 3);
    iNumColors = 0;
    ResetReadCursor();
    return true;
}

bool CDIBitmap::Quantize() {
    if (iType != kDIBDirect || !pPixels) return false;
    // Half of the alpha range: 8 bits give 128 and 1 bit gives 1. Any other depth gives 0, and
    // then no pixel counts as transparent.
    uint32_t threshold = iAlphaBits > 0 && iAlphaBits <= 8 ? 1u << (iAlphaBits - 1) : 0;
    Octree tree;
    bool transparent = false;
    int32_t most = 256;
    for (int32_t y = 0; y < iHeight; ++y) {
        const uint8_t* p = GetRow(y);
        for (int32_t x = 0; x < iWidth; ++x, p += 4) {
            if (p[3] < threshold) {
                if (!transparent) {
                    transparent = true;
                    // Entry 0 is now reserved for transparent pixels, so a tree already holding
                    // 256 leaves must shrink at once.
                    most = 255;
                    while (tree.leaves > most && tree.Reduce()) {
                    }
                }
                continue;
            }
            tree.Insert(p[2], p[1], p[0]);
            // A loop, because merging a node with one child does not lower the leaf count.
            while (tree.leaves > most && tree.Reduce()) {
            }
        }
    }
    iNumColors = 0;
    int32_t next = 0;
    if (transparent) {
        SetPaletteEntry(0, 255, 255, 255);
        next = 1;
        iTransparent = 0;
    } else {
        iTransparent = -1;
    }
    tree.BuildPalette(tree.root, this, &next);
    CDIBitmap work;
    if (!work.Create(iWidth, iHeight, kDIBIndexed)) return false;
    for (int32_t y = 0; y < iHeight; ++y) {
        const uint8_t* p = GetRow(y);
        uint8_t* dst = work.GetRow(y);
        for (int32_t x = 0; x < iWidth; ++x, p += 4)
            dst[x] = p[3] < threshold ? 0 : tree.Lookup(p[2], p[1], p[0]);
    }
    TakePixels(work);
    return true;
}

int32_t CDIBitmap::CountColors(int32_t limit) const {
    if (iType != kDIBDirect || !pPixels) return 1;
    Octree tree;
    // Unmerged leaves lie at level 8, where all 24 colour bits have been used, so each stands for
    // one exact colour. Alpha is ignored, and counting stops once the limit is reached.
    for (int32_t y = 0; y < iHeight && tree.leaves < limit; ++y) {
        const uint8_t* p = GetRow(y);
        for (int32_t x = 0; x < iWidth && tree.leaves < limit; ++x, p += 4) tree.Insert(p[2], p[1], p[0]);
    }
    return tree.leaves;
}
