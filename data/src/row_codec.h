// The compact form in which a record store keeps a listing's rows: each row written as what sets it
// apart from the listing's other rows.
//
// A listing's rows are much alike (the same container, type, form and field kinds; ids, dates and
// names that differ in a few bytes), so a row is kept as its differences from a base: the fixed
// part of the first row the codec wrote, and for each field shape (id, kind, record form) the first
// value of that shape it saw. A fixed member equal to the base's is left out; a field value is kept
// as the length of the prefix and of the suffix it shares with its shape's first value, and the
// bytes between. The form loses nothing: a decoded row is the row as it was written, byte for byte,
// except for what a field filter leaves out (KeepFields).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "data/ml_item.h"

class CRowCodec {
public:
    CRowCodec();
    ~CRowCodec();
    CRowCodec(const CRowCodec&) = delete;
    CRowCodec& operator=(const CRowCodec&) = delete;

    // Appends the compact form of item to out. False when out of memory (out as it was).
    bool Encode(const MLItem* item, std::string* out);
    // Sets item to the row of the compact form [data, data + size) (its field index built). False
    // when the form is bad or the field data cannot be kept (the item then holds no row).
    bool Decode(const uint8_t* data, size_t size, MLItem* item) const;
    // Only the fixed part of the row (no field data; no name when the row keeps it as its field
    // 8010), for looks at its flags, type and numbers. False when the form is bad.
    bool DecodeFixedOnly(const uint8_t* data, size_t size, MLItem* item) const;

    // Message rows (object types 3, 4 and 12) written from now on keep only the field records whose
    // ids are listed (sorted or not) and their name only when 8010 is among them; an empty list
    // keeps no field at all. Other rows keep everything. KeepAll lifts the filter.
    void KeepFields(const uint16_t* ids, size_t count);
    void KeepAll();
    bool Filtering() const { return fFiltering; }
    // Whether the row keeps the field (and for 8010 its name).
    bool Keeps(const MLItem* item, uint16_t fieldID) const;

    // The item as the filter keeps it, copied into out (the item itself without a filter). Null when
    // out of memory.
    const MLItem* Filter(const MLItem* item, MLItem* out) const;

    // Forgets the base and the shapes (the next row written is the new base).
    void Reset();

private:
    struct Shape {
        uint16_t id;
        uint16_t kind;
        bool longForm;
        std::string first;  // the first value of this shape the codec wrote
    };
    int32_t ShapeOf(uint16_t id, uint16_t kind, bool longForm, const uint8_t* value, size_t length);

    bool fHaveBase = false;
    MLItemFixed fBase;
    std::vector<Shape> fShapes;
    // Shape numbers by (id, kind, form), for the encoder.
    std::vector<std::pair<uint64_t, int32_t>> fShapeIndex;
    bool fFiltering = false;
    std::vector<uint16_t> fKept;  // sorted
};
