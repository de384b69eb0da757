// The styled-text document model: the stored form (DocEditData) read into tables in machine order
// and written back, the record initialisers and the table-record helpers.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "doc/datapool.h"

// Status codes of the styled-text code.
enum : int32_t {
    kDocErrTooShort = 4911,  // styled-text data too short, or a count, offset or length runs past it
};

// Fixed sizes of the stored records.
constexpr uint32_t kDocHeaderSize = 48;
constexpr uint32_t kDocObjectSize = 34;
constexpr uint32_t kDocFontSize = 10;
constexpr uint32_t kDocRevisionSize = 16;
constexpr uint32_t kDocSectionSize = 6;
constexpr uint32_t kDocStyleSize = 60;
constexpr uint32_t kDocRunSize = 12;
constexpr uint32_t kDocOverlayObjectSize = 38;
constexpr uint32_t kDocOverlayStyleSize = 64;
constexpr uint32_t kDocPropertiesSize = 36;
constexpr uint32_t kDocLinkSize = 14;
constexpr uint32_t kDocNumSpecSize = 28;
constexpr uint32_t kDocChangeMaskSize = 22;

// A run: length in characters, style index and object index (-1 none).
struct tRunRecord {
    int32_t length;
    int32_t style;
    int32_t object;
};

// A fixed-size record kept in machine order: every field of the stored (big-endian) form is
// swapped on the way in and out.
template <uint32_t N>
struct tDocRecord {
    uint8_t b[N];
};

// Field accessors for records in machine order.
int32_t DocRecGet32(const uint8_t* rec, uint32_t offset);
int16_t DocRecGet16(const uint8_t* rec, uint32_t offset);
void DocRecSet32(uint8_t* rec, uint32_t offset, int32_t v);
void DocRecSet16(uint8_t* rec, uint32_t offset, int16_t v);

// Record initialisers (machine order, creation values).
void InitDocHeader(uint8_t header[48]);
void InitStyleRecord(uint8_t style[60]);
void InitObjectRecord(uint8_t object[34]);
void InitFontRecord(uint8_t font[10]);
void InitRunRecord(tRunRecord* run);
void InitDocProperties(uint8_t props[36]);
void InitNumSpecRecord(uint8_t numSpec[28]);
void InitLinkRecord(uint8_t link[14]);
void InitChangeMask(uint8_t mask[22]);

// The table format to use within a data record of *len bytes (stored, big-endian): null when it is
// shorter than 12 bytes or than 12 + 4 x its column count; the second copy when the record holds
// two (then *len becomes the size of one copy).
const uint8_t* PickTableFormat(const uint8_t* rec, uint32_t* len);
// True when the record may be sent. When a 16-bit width value is negative the record is replaced
// by one of twice the length: first the magnitudes, then the record unchanged.
bool SplitTableFormat(std::vector<uint8_t>* rec);

class tStyledDoc;
// The stored form. Data records (payloads) are kept in the pool in their stored byte order, so
// that readers of the stored form and of the document see the same bytes; the record tables, the
// header and the pool's length words are held in machine order. Texts named by records are held
// in the document's code page (TextCharset) and converted on the way in and out.
//
// Parses the document's source (the block and code page SetData was given) into its tables, pool,
// text and overlays; parts that do not fit are dropped. False when the block is shorter than its
// 48-byte header, the pool's length words do not walk to its size, memory runs out or progress stops it.
bool ReadDocEditData(tStyledDoc* doc);
// The document in stored form, texts converted from its code page to cp; the text part only with
// withText. False (out then unusable) when there is nothing to write (no run and no properties),
// memory runs out or progress stops it.
bool WriteDocEditData(const tStyledDoc* doc, std::vector<uint8_t>* out, uint16_t cp, bool withText);
bool WriteDocEditDataWithText(const tStyledDoc* doc, std::vector<uint8_t>* out, uint16_t cp);
// The byte length of the stored form held in data, -1 when a part does not fit; *textTotal (when
// given) gets the sum of the run lengths.
int64_t MeasureDocEditData(const uint8_t* data, uint64_t len, int64_t* textTotal);

// Highest index a style can name in its 16-bit section and revision references.
constexpr int32_t kDocMaxStyleRef = 32767;

// Presence flags of the parts of a style set.
enum : uint16_t {
    kStyleSetStyle = 0x0001,
    kStyleSetObject = 0x0002,
    kStyleSetFont = 0x0010,
    kStyleSetText = 0x0020,
};

// The formatting of one run, with the records themselves in place of the indexes of the stored
// form (machine order): the style, the font the style names, the object, their texts and the run's
// text. Texts the set was lent stay the caller's; texts it took it frees.
class tStyleSet {
public:
    tStyleSet() { Init(); }
    ~tStyleSet() { Dispose(); }
    tStyleSet(const tStyleSet&) = delete;
    tStyleSet& operator=(const tStyleSet&) = delete;

    // Records with their creation values, nothing present, code page 65001, length 0.
    void Init();
    void Dispose() { Clear(); }
    // Nothing present, code page 65001, texts dropped; the records keep their bytes (absent without
    // their flags) and the length stays.
    void Clear();

    void SetStyle(const uint8_t style[60]);
    // False (nothing copied) when the part is absent or out is null.
    bool GetStyle(uint8_t out[60]) const;
    void SetFont(const uint8_t font[10]);
    bool GetFont(uint8_t out[10]) const;
    void SetObject(const uint8_t object[34]);
    bool GetObject(uint8_t out[34]) const;
    // A link's destination, target and title (copied); null leaves a text absent.
    void SetLink(const char* dest, const char* target, const char* title);
    // The object's data record (copied).
    void SetObjectData(const void* data, uint32_t len);
    // The face name of the font; the set does not own it.
    void SetFontName(const char* name);
    const char* FontName() const { return fontName_ ? fontName_ : ownFontName_.empty() ? nullptr : ownFontName_.c_str(); }
    // Tab stops (count 16-bit positions); the set does not own them.
    void SetTabs(const int16_t* tabs, int32_t count);
    const int16_t* Tabs(int32_t* count) const;
    // The run's text: a lent text must have bytes; a taken one of no bytes leaves the text absent.
    bool LendText(const uint8_t* text, uint64_t len);
    void TakeText(std::vector<uint8_t>&& text);
    const uint8_t* Text() const;
    // Bytes of the text held (a run may be longer than the text it has).
    uint64_t TextSize() const { return (flags & kStyleSetText) ? textSize_ : 0; }

    int64_t length = 0;
    uint16_t flags = 0;
    uint16_t charset = 65001;  // code page of the text the set hands out

private:
    friend class tStyledDoc;
    uint8_t style_[60];
    uint8_t font_[10];
    uint8_t object_[34];
    const char* fontName_ = nullptr;
    std::string ownFontName_;
    const int16_t* tabs_ = nullptr;
    std::vector<int16_t> ownTabs_;
    int32_t tabCount_ = 0;
    const uint8_t* text_ = nullptr;
    std::vector<uint8_t> ownText_;
    uint64_t textSize_ = 0;
    // Texts of the object: its name, comment and data, and a link's destination, target and title.
    std::string objectName_, objectComment_, linkDest_, linkTarget_, linkTitle_;
    bool hasName_ = false, hasComment_ = false, hasLink_ = false, hasTarget_ = false, hasTitle_ = false;
    std::vector<uint8_t> objectData_;
};

// The in-memory document.
class tStyledDoc {
public:
    tStyledDoc() { Init(); }
    ~tStyledDoc() { Dispose(); }
    tStyledDoc(const tStyledDoc&) = delete;
    tStyledDoc& operator=(const tStyledDoc&) = delete;
    void Init();
    void Dispose();
    // Empties the tables, the pool, the overlays and the text.
    void Reset(int32_t how);
    // Empties the tables, the pool and the overlays; the text stays.
    void ResetKeepText();

    // Kind 13: the stored form, its texts in code page cp. The block is kept as the document's
    // source; the tables, pool and overlays are replaced, and the text when the block carries one
    // (a block without text formats the text the document held). 0 on success, kDocErrTooShort
    // when the block is shorter than its header or its pool is inconsistent; parts that do not fit are
    // dropped. Nothing is read past len.
    [[nodiscard]] int32_t SetData(const uint8_t* data, uint64_t len, int32_t kind, uint16_t cp);
    // Writes the stored form with its text in code page cp: the source unchanged while the
    // document was not edited and cp is 20000 or the source's page. False for a kind other than
    // 13 and when there is nothing to write.
    bool GetData(std::vector<uint8_t>* out, int32_t kind, uint16_t cp) const;
    // Forgets the loaded block: later writes write the document anew. Every edit drops it.
    void DropSource();
    bool HasSource() const { return hasSource_; }
    void GetHeader(uint8_t out[48]) const;
    // Code page of the text and of the texts in the pool (20000: bytes without conversion).
    uint16_t TextCharset() const { return textCharset_; }
    void SetTextCharset(uint16_t cp) { textCharset_ = cp; }

    int32_t RunCount() const { return int32_t(runs_.size()); }
    int32_t StyleCount() const { return int32_t(styles_.size()); }
    int32_t ObjectCount() const { return int32_t(objects_.size()); }
    int32_t FontCount() const { return int32_t(fonts_.size()); }
    int32_t RecordCount() const { return pool_.count; }
    int32_t RevisionCount() const { return int32_t(revisions_.size()); }
    int32_t SectionCount() const { return int32_t(sections_.size()); }
    const std::vector<uint8_t>& Text() const { return text_; }

    bool GetRunRecord(int32_t n, tRunRecord* out) const;
    int32_t AddRunRecord(const tRunRecord& run);
    int32_t InsertRunRecord(int32_t pos, const tRunRecord& run);
    bool SetRunStyleObject(int32_t n, int32_t style, int32_t object);
    // Returns the index of an equal style when there is one.
    int32_t AddStyle(const uint8_t style[60]);
    bool GetStyle(int32_t n, uint8_t out[60]) const;
    // An overlay object for n is returned first.
    bool GetObject(int32_t n, uint8_t out[34]) const;
    int32_t AddRecord(const void* bytes, uint32_t len);
    // A copy of the bytes of data record n (kept while the document lives), or null when n is out
    // of range.
    const std::vector<uint8_t>* Record(int32_t n) const;
    // The pool itself (read-only use).
    const tDataPool& Pool() const { return pool_; }
    int32_t AddFont(const uint8_t font[10], const char* name);
    bool GetFont(int32_t n, uint8_t out[10]) const;
    void AppendText(const void* bytes, uint32_t len);
    // Returns the index of an equal object when there is one.
    int32_t AddObjectRecord(const uint8_t object[34]);
    // A list-numbering record (28 bytes, machine order; the start number at 24 little-endian)
    // stored as a data record and named by a new section entry; returns the section index, that
    // of an equal one when there is one; -1 past the index a style can name.
    int32_t AddNumSpec(const uint8_t numSpec[28]);
    // A revision record (16 bytes, machine order); its index, -1 past the index a style can name.
    int32_t AddRevision(const uint8_t revision[16]);
    bool GetRevision(int32_t n, uint8_t out[16]) const;
    // The section's list-numbering record in machine order; false when there is none.
    bool GetNumSpec(int32_t section, uint8_t out[28]) const;
    // An object (34 bytes, machine order) with its texts and data: each given one becomes a data
    // record the object names; for a link (kind 50) the destination, target and title go into a
    // new link record instead of data. An equal object (same fields, equal texts and data) is
    // reused. The extra data are not kept by the stored form. Returns the index or -1.
    int32_t AddObject(const uint8_t object[34], const void* data, uint32_t dataLen, const char* name,
                      const char* comment, const char* linkDest, const char* linkTarget, const char* linkTitle,
                      const void* extra, uint32_t extraLen);
    // Replaces object n; texts and data not given (null) stay as they were. False when n is out of
    // range.
    bool UpdateObject(int32_t n, const uint8_t object[34], const void* data, uint32_t dataLen, const char* name,
                      const char* comment, const char* linkDest, const char* linkTarget, const char* linkTitle);
    // Stores the 36-byte document properties (machine order) as a data record named by the header.
    bool SetDocProperties(const uint8_t props[36]);
    // The document properties in machine order; false when the document has none.
    bool GetDocProperties(uint8_t out[36]) const;
    void GetChangeMask(uint8_t out[22]) const { std::memcpy(out, changeMask_, 22); }
    // Storing the mask also sets bit 0x4 of its first word.
    void SetChangeMask(const uint8_t mask[22]);
    // The overlay record that stands in for style or object n; false when there is none.
    bool GetOverlayStyle(int32_t n, uint8_t out[60]) const;
    bool GetOverlayObject(int32_t n, uint8_t out[34]) const;
    int32_t OverlayStyleCount() const { return int32_t(overlayStyles_.size()); }
    int32_t OverlayObjectCount() const { return int32_t(overlayObjects_.size()); }
    // False when the progress callback asks the running walk to stop.
    bool Progress() const { return !progress_ || progress_(progressUser_) != 0; }
    // Called per run by long walks; 0 from it stops the walk.
    void SetProgressCallback(int (*progress)(void*), void* user) {
        progress_ = progress;
        progressUser_ = user;
    }

    // Fills set with run n: its length and text, its style with the style's font and tab stops,
    // its object with the object's texts and data. Parts the run does not have are left as they
    // were. *textPos (when given) gets the run's offset in the text. False when the run does not
    // exist or a record it names cannot be read (the parts read before stay in the set).
    bool GetRunFormat(int32_t n, tStyleSet* set, int64_t* textPos, uint16_t cp) const;
    // Adds a run of the set's length at the end: its text, style (with its font and tab stops) and
    // object become records of this document, equal ones reused. A set without a style lengthens
    // a last text run instead. False when the set is missing or a record cannot be added.
    bool AppendRun(const tStyleSet& set);

private:
    friend bool ReadDocEditData(tStyledDoc* doc);
    friend bool WriteDocEditData(const tStyledDoc* doc, std::vector<uint8_t>* out, uint16_t cp, bool withText);
    void ClearTables();
    uint8_t header_[48];
    std::vector<tDocRecord<34>> objects_;
    std::vector<tDocRecord<10>> fonts_;
    std::vector<tDocRecord<16>> revisions_;  // not interpreted; kept as stored
    std::vector<tDocRecord<6>> sections_;
    std::vector<tDocRecord<60>> styles_;
    std::vector<tRunRecord> runs_;
    mutable tDataPool pool_;
    mutable std::vector<std::unique_ptr<std::vector<uint8_t>>> recordCopies_;  // Record()'s copies
    std::vector<uint8_t> text_;
    uint16_t textCharset_ = 20000;
    // Sorted by index, at most one entry per index.
    std::vector<tDocRecord<38>> overlayObjects_;
    std::vector<tDocRecord<64>> overlayStyles_;
    // The block last loaded, while the document is unedited.
    std::vector<uint8_t> source_;
    bool hasSource_ = false;
    uint16_t sourceCharset_ = 20000;
    uint8_t changeMask_[24] = {0};   // the 22-byte change mask in its slot; not part of the stored form
    int (*progress_)(void*) = nullptr;
    void* progressUser_ = nullptr;
    bool SameRecordText(int32_t record, const void* bytes, uint32_t len) const;
    // Record n's bytes; false when it is missing.
    bool RecordBytes(int32_t n, std::vector<uint8_t>* out) const;
    int32_t AddString(const char* s);
};
