// The styled-text document model: the stored form (DocEditData) read into tables in machine order
// and written back, the record initialisers and the table-record helpers.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "doc/datapool.h"
#include "zp/zp_codepage.h"

// Status codes of the styled-text code.
enum : int32_t {
    kDocErrUnknownKind = 4900,  // no reader for the data kind
    kDocErrTooShort = 4911,     // styled-text data too short, or a count, offset or length runs past it
    kDocErrUnreadable = 4910,   // the reader of the kind refused the data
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

// Object and style kinds that readers without overlays know: 49, 52, 208, 209, 211, 212, 214.
bool IsBaseKind(int32_t kind);
// A style of a base kind carrying more than the main table shows older readers: any attribute
// above 0x3F, a style text, justification, a section or revision, a background, spacing or
// indents, tab stops other than one at 36, the face bits 0x70 of a text style, a hidden rule.
bool IsRichStyle(const uint8_t style[60], const char* styleText, const int16_t* tabs, int32_t tabCount);
// The plain form of a style for the main table (its text and tab stops named as none).
void SimplifyStyle(uint8_t style[60]);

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

// The usage mask (five 32-bit words and a 16-bit one, machine order) of a document: storing it
// sets the value 4 in its first word; nothing happens without a mask.
void SetUsageMask(tStyledDoc* doc, const uint8_t mask[22]);
void GetUsageMask(const tStyledDoc* doc, uint8_t mask[22]);
void ClearUsageMask(uint8_t mask[22]);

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
    // The object's name and comment (copied); null leaves a text absent.
    void SetObjectTexts(const char* name, const char* comment);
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
    uint16_t charset = kCPUTF8;  // code page of the text the set hands out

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

    // Loads data of a kind in code page cp, kept as the document's source: 13 the stored form
    // (the tables, pool and overlays are replaced, and the text when the block carries one: a
    // block without text formats the text the document held); 5, 6 and 39 plain text; 15 a URL
    // list; 19 a link name (applied to the document as it is). Every other kind empties the
    // document and fails, as no converter for it exists. The kinds the document can then be
    // written as are recomputed in every case. 0 on success; kDocErrTooShort when a stored block is
    // shorter than its header or its pool is inconsistent (parts that do not fit are dropped),
    // kDocErrUnreadable when another reader refuses the data. Nothing is read past len.
    [[nodiscard]] int32_t SetData(const uint8_t* data, uint64_t len, int32_t kind, uint16_t cp);
    // The same, taking the caller's block over as the source instead of copying it (data is left
    // empty): a caller that builds a block only to load it saves a copy of its whole size.
    [[nodiscard]] int32_t SetData(std::vector<uint8_t>&& data, int32_t kind, uint16_t cp);
    // Writes the document as data of a kind: the source unchanged while the document was not
    // edited and kind and cp (or 20000) are those it was loaded with; else 13 the stored form with
    // its text in cp, 5 plain text in the resource page, 39 plain text in cp, 6 and 40 plain text
    // with CR LF in UTF-16, 15 the URL list, 19 the link name. With out null: whether the kind is
    // one the document offers (ComputeDataKinds). False for a kind no writer makes and when there
    // is nothing to write.
    bool GetData(std::vector<uint8_t>* out, int32_t kind, uint16_t cp) const;
    bool WriteData(std::vector<uint8_t>* out, int32_t kind, uint16_t cp) const;
    // The kinds the document offers, in the order they were found (a kind may appear twice).
    void ComputeDataKinds();
    bool HasDataKind(int32_t kind) const;
    const std::vector<int32_t>& DataKinds() const { return dataKinds_; }
    int32_t SourceKind() const { return sourceKind_; }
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
    // The style record itself appended to the main table (an exactly equal one reused); no
    // overlay, placeholder or simplified form.
    int32_t AddStyle(const uint8_t style[60]);
    bool GetStyle(int32_t n, uint8_t out[60]) const;
    // An overlay object for n is returned first.
    bool GetObject(int32_t n, uint8_t out[34]) const;
    // Object n of the main table, as readers without overlays see it.
    bool GetBaseObject(int32_t n, uint8_t out[34]) const;
    // The pool id of section n's list format; -1 when there is none.
    int32_t SectionFormat(int32_t n) const;
    int32_t AddRecord(const void* bytes, uint32_t len);
    // A copy of the bytes of data record n (kept while the document lives), or null when n is out
    // of range.
    const std::vector<uint8_t>* Record(int32_t n) const;
    // Picture n, named by its data record as the picture links written for it name it: when an
    // object of kind 49 (an overlay one in place of its placeholder) names record n as its data,
    // the record's bytes are copied into *out and their count returned; 0 (out emptied) when no
    // picture names it or it holds no bytes. The bytes are the picture file as stored: cp, the
    // code page of the caller's texts, does not apply to them.
    uint64_t GetPicture(int32_t n, std::vector<uint8_t>* out, uint16_t cp) const;
    // The pool itself (read-only use).
    const tDataPool& Pool() const { return pool_; }
    // An equal font (FindFont) is reused; else the font is appended naming the face name given.
    int32_t AddFont(const uint8_t font[10], const char* name);
    bool GetFont(int32_t n, uint8_t out[10]) const;
    void AppendText(const void* bytes, uint32_t len);
    // Returns the index of an equal object when there is one.
    int32_t AddObjectRecord(const uint8_t object[34]);
    // A list-numbering record (28 bytes, machine order; the start number at 24 little-endian):
    // AddSection.
    int32_t AddNumSpec(const uint8_t numSpec[28]) { return AddSection(numSpec); }
    // A revision record (16 bytes, machine order) appended as it is; its index, -1 past the index
    // a style can name.
    int32_t AddRevision(const uint8_t revision[16]);
    bool GetRevision(int32_t n, uint8_t out[16]) const;
    // The section's list-numbering record in machine order; false when there is none.
    bool GetNumSpec(int32_t section, uint8_t out[28]) const;
    // An object (34 bytes, machine order) with its texts and payload (stored order): each given
    // text becomes a pool record the object names; a picture (kind 49) names the image given, any
    // other kind the data given; a link (kind 50) names its payload (a new one when none is given)
    // holding the ids of its destination, target and title. An equal object (FindObject) is
    // reused. Returns the index or -1.
    int32_t AddObject(const uint8_t object[34], const void* data, uint32_t dataLen, const char* name,
                      const char* comment, const char* linkDest, const char* linkTarget, const char* linkTitle,
                      const void* image, uint32_t imageLen);
    // Updates object n (its overlay entry when it has one) from an object of the same kind: type,
    // size, attachment id and reserved word, the texts given, and the payload (a picture's only
    // when an image is given; a link's keeps the texts not given). False, nothing changed, when n
    // is out of range or the kinds differ.
    bool UpdateObject(int32_t n, const uint8_t object[34], const void* data, uint32_t dataLen, const char* name,
                      const char* comment, const char* linkDest, const char* linkTarget, const char* linkTitle,
                      const void* image = nullptr, uint32_t imageLen = 0);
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
    // Called per record by long walks and searches; 0 from it stops the walk. Returns the user
    // value.
    void* SetProgressCallback(int (*progress)(void*), void* user) {
        progress_ = progress;
        progressUser_ = user;
        return user;
    }

    // ---- records added with reuse ----
    //
    // Each Add first looks for an equal record (Find, from index 0 up; progress is asked after
    // every unequal candidate and 0 from it ends the search, so that a new record is added) and
    // returns its index; else it adds the record and returns the new index; -1 on failure. Texts
    // are stored with their NUL, payloads as given (tab stops, list formats and payloads in the
    // stored byte order, as the pool holds them). A record of an extended kind (any but 49, 52,
    // 208, 209, 211, 212 and 214) goes to an overlay table under the index of a placeholder added
    // to the main table, so that readers that know only the main tables see a plainer document.
    //
    // A style of a base kind that carries more than a plain one (IsRichStyle) is stored in full as
    // an overlay and in its simplified form (SimplifyStyle) in the main table.
    int32_t FindStyle(const uint8_t style[60], const char* styleText, const int16_t* tabs, int32_t tabCount) const;
    int32_t AddStyle(const uint8_t style[60], const char* styleText, const int16_t* tabs, int32_t tabCount);
    // Equal fonts have the same charset, direction, reserved word and face name (none equals none).
    int32_t FindFont(const uint8_t font[10], const char* faceName) const;
    // A list format (28 bytes, machine order) named by a section; sections whose formats differ
    // only in bytes 20 to 27 are equal. -1 past the index a style can name.
    int32_t FindSection(const uint8_t listFormat[28]) const;
    int32_t AddSection(const uint8_t listFormat[28]);
    // A new section for the list format, whether or not an equal one exists (-1 on failure).
    int32_t AppendSection(const uint8_t listFormat[28]);
    // A revision with its first, second and third text; -1 past the index a style can name.
    int32_t FindRevision(const uint8_t revision[16], const char* first, const char* second, const char* third) const;
    int32_t AddRevision(const uint8_t revision[16], const char* first, const char* second, const char* third);
    int32_t FindObject(const uint8_t object[34], const void* data, uint32_t dataLen, const char* name,
                       const char* comment, const char* linkDest, const char* linkTarget, const char* linkTitle,
                       const void* image, uint32_t imageLen) const;
    // Stores the entry for index n in the overlay table (replaced when there is one, else inserted
    // in index order), the texts and payloads given added to the pool. False when n is negative,
    // the record is missing or memory runs out.
    bool PutOverlayStyle(int32_t n, const uint8_t style[60], const char* styleText, const int16_t* tabs,
                         int32_t tabCount);
    // For a link (kind 50) the destination, target and title given are added to the pool and their
    // ids written into a copy of the link payload (a new one when none is given).
    bool PutOverlayObject(int32_t n, const uint8_t object[34], const void* data, uint32_t dataLen, const char* name,
                          const char* comment, const char* linkDest, const char* linkTarget, const char* linkTitle,
                          const void* image, uint32_t imageLen);
    // A new text style (kind 208, one tab stop of 36, a default section, revision and font) or a
    // new object of kind 52, appended without looking for an equal one.
    int32_t AddPlaceholderStyle();
    int32_t AddPlaceholderObject();
    int32_t OverlayStyleIndex(int32_t pos) const;
    int32_t OverlayObjectIndex(int32_t pos) const;

    // Fills set with run n: its length and text, its style with the style's font and tab stops,
    // its object with the object's texts and data. Parts the run does not have are left as they
    // were. *textPos (when given) gets the run's offset in the text. False when the run does not
    // exist or a record it names cannot be read (the parts read before stay in the set).
    bool GetRunFormat(int32_t n, tStyleSet* set, int64_t* textPos, uint16_t cp) const;
    // Inserts a run of the set's length at run position n (negative: at the end): its text is
    // written at the run's offset, its style (with its font and tab stops) and object become
    // records of this document through AddStyle and AddObject, equal ones reused. A set without a
    // style lengthens a last run whose main-table style is a text style instead. The usage mask
    // records what the run carried. False when a record cannot be added or progress stops it.
    bool InsertRun(int32_t n, const tStyleSet& set);
    bool AppendRun(const tStyleSet& set) { return InsertRun(-1, set); }

private:
    friend bool ReadDocEditData(tStyledDoc* doc);
    // The steps of the read: the overlays after the text, and every record to machine order.
    friend struct DocEditDataRead;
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
    int32_t sourceKind_ = 0;
    std::vector<int32_t> dataKinds_;
    // Completed once per document (until a reset) by AddPlaceholderStyle.
    uint8_t placeholderStyle_[60];
    bool placeholderStyleReady_ = false;
    uint8_t changeMask_[24] = {0};   // the 22-byte change mask in its slot; not part of the stored form
    int (*progress_)(void*) = nullptr;
    void* progressUser_ = nullptr;
    bool SameRecordText(int32_t record, const void* bytes, uint32_t len) const;
    // Record n's bytes; false when it is missing.
    bool RecordBytes(int32_t n, std::vector<uint8_t>* out) const;
    int32_t AddString(const char* s);
    // The text as a pool record with its NUL; -1 when none is given; -2 when the pool refuses it.
    int32_t AddText(const char* s);
    int32_t AddTabs(const int16_t* tabs, int32_t count);
    bool TabsEqual(int32_t id, const int16_t* tabs, int32_t count) const;
    bool TextEquals(int32_t id, const char* text) const { return PoolStringEquals(id, text, &pool_); }
    // A link payload (stored order) naming the texts given; base is the payload to start from.
    bool LinkPayload(const void* base, uint32_t baseLen, const char* dest, const char* target, const char* title,
                     std::vector<uint8_t>* out);
    template <class Rec>
    bool PutOverlay(std::vector<Rec>* table, int32_t n, const uint8_t* record, uint32_t size);
};
