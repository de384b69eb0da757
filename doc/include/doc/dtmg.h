// The translator of the system's own styled text. Reading side: a stored body (legacy StyleData,
// DocEditData and the text) is replayed as formatting events to the partner translator.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "doc/stylecodes.h"
#include "doc/styleddoc.h"
#include "doc/styledata.h"
#include "doc/translator.h"

class CDTMG : public CDocTranslator {
public:
    CDTMG();
    ~CDTMG() override = default;

    // (null, 0) ends the block; data without length or length without data is 4910.
    int32_t StyleData(const void* data, uint64_t len) override;
    int32_t DocEditData(const void* data, uint64_t len) override;
    // (null, 0) ends the body: the signature is added, then the partner's Body (null, 0).
    int32_t BodyData(const char* text, uint64_t len) override;

    // ---- writing side: formatting events build a styled document (dtmg_write.cpp) ----
    [[nodiscard]] int32_t IOutboundTranslator(CDocBuf* sink, DTLogProc log, DTProgressProc progress,
                                              void* user) override;
    bool SetDstCharSet(uint16_t cp) override;
    // Text into the document and the sink; (null, 0) ends the document and hands the stored form
    // to the sink.
    int32_t Body(const char* text, uint64_t len) override;
    void Font(const char* name) override;
    void Size(int16_t size) override;
    void Face(int16_t face) override;
    void Colour(uint16_t r, uint16_t g, uint16_t b) override;
    void BackgroundColour(uint16_t r, uint16_t g, uint16_t b) override;
    void Justification(int16_t j) override;
    void Margins(int16_t left, int16_t right) override;
    void Indents(int16_t first, int16_t left, int16_t right) override;
    void Tabstops(const int16_t* stops, int32_t count) override;
    void ParaSpacing(int16_t spacing) override;
    void LineSpacing(int16_t percent) override;
    void NumSpec(const tNumSpec& spec, const char* fontName, int32_t reserved) override;
    void DocProperties(const tDocProperties& props, const tObjectInfo* picture) override;
    int32_t Object(const tObjectInfo& obj) override;
    void Rule(int32_t runLength, int16_t thickness, int16_t topMargin, int16_t widthPercent, uint32_t colour,
              uint32_t background, int16_t visible) override;
    void PageBreak(int32_t runLength) override;
    void Link(int32_t runLength, const char* dest, const char* target, const char* title, int16_t flags) override;
    void Marker(int32_t runLength, const char* name) override;
    int32_t Table(int32_t runLength, const uint8_t* style, const uint8_t* tableRecord, int32_t name) override;
    void TableUpdate(int32_t runIndex, const uint8_t* tableRecord, uint32_t len, int32_t name,
                     const char* caption) override;
    void TableCaption(const char* caption) override { caption_ = caption ? caption : ""; }
    int32_t TableCell(int32_t runLength, const uint8_t* style, const uint8_t* cellRecord,
                      int32_t* objectIndex) override;
    int32_t InsertCell(int32_t runIndex, int32_t runLength, const uint8_t* style, const uint8_t* cellRecord) override;
    int32_t UpdateCell(int32_t runIndex, int32_t objectIndex, const uint8_t* cellRecord) override;
    void ImageRef(const char* src, int32_t width, int32_t height) override;
    void LinkRef(const char* href, const char* text) override;
    void HiddenText() override;
    void* GetStyledDoc() override { return &wdoc_; }
    tStyledDoc& Document() { return wdoc_; }

    // A try of one alternative: the state saved, then restored (the document as it was).
    void SaveCheckpoint();
    int64_t RestoreCheckpoint();
    int64_t CheckpointRunLength() const { return cpOpenRun_; }
    // The mark of a multipart/alternative: the body as it stands before the alternatives, to be
    // returned to when a better alternative replaces what an earlier one wrote. RewindToMark
    // returns the body length at the mark (0 without a mark: the body starts afresh);
    // GetMarkPosition is that length while a mark is set, else 0.
    void SetMark() {
        SaveCheckpoint();
        markSet_ = true;
    }
    int64_t RewindToMark();
    int64_t GetMarkPosition() const { return markSet_ ? cpWritten_ + cpOpenRun_ : 0; }

    // Counters of the writing side (tests and logs).
    int64_t OpenRunLength() const { return openRun_; }
    int64_t CharactersWritten() const { return written_; }
    int64_t ObjectTextPending() const { return objectText_; }
    int32_t WriteTableDepth() const { return wTableDepth_; }
    int16_t CurrentLineSpacing() const { return cur_.lineSpacing; }
    int32_t CurrentTabCount() const { return cur_.tabCount; }
    const int16_t* CurrentTabs() const { return cur_.tabs; }
    int16_t CurrentSection() const { return cur_.section; }
    bool BackgroundSet() const { return cur_.bgSet; }

    // Runs whose events have been sent so far (for tests and logs).
    int64_t RunsRead() const { return nextRun_; }
    // Tables opened and not yet closed by their last cell.
    int32_t TableDepth() const { return tableDepth_; }

    // Data records of the stored body, once its tables are loaded (at the first text): a copy of
    // record i and its length, or -1 and no copy when the record is not wholly inside the body.
    int64_t CopyRecord(int32_t i, std::vector<uint8_t>* out) const;
    // As CopyRecord, with a terminating zero added when the last stored byte is not one; the
    // length includes it.
    int64_t CopyRecordString(int32_t i, std::vector<uint8_t>* out) const;
    // Object i of the object table (overlays aside): its name into name (at most size - 1 bytes,
    // terminated; emptied when the object has no name but an attachment), its type code and
    // attachment id into info, whose name then points at the buffer. False without a buffer, for
    // index -1 or an index outside the table.
    bool GetObjectInfo(int32_t i, tObjectInfo* info, char* name, uint32_t size) const;

private:
    // Writing side
    struct Format {
        int16_t font = 0, face = 0, size = 0, just = 0, marginL = 0, marginR = 0;
        int16_t first = 0, left = 0, right = 0, spaceBefore = 0, lineSpacing = 0;
        int16_t tabs[20] = {0};
        int32_t tabCount = 0;
        int16_t section = 0;
        uint8_t fg[3] = {0, 0, 0}, bg[3] = {0, 0, 0};
        bool bgSet = false;
    };
    void SetDefaultFormat();
    int32_t FlushBOMBytes();
    int32_t StyleChange();
    int32_t FlushCarry();
    int64_t CountChars(const char* p, uint64_t n) const;
    void BeforeChange() {
        (void)FlushBOMBytes();
        (void)FlushCarry();
        (void)StyleChange();
    }
    int32_t AppendText(const char* text, uint64_t len);
    int32_t ConvertStretch(const uint8_t* p, uint64_t n, bool final);
    int32_t EmitConverted(const char* p, uint64_t n);
    int32_t WriteText(const char* text, uint64_t len);
    void TrackIso2022(const uint8_t* p, uint64_t n);
    int32_t EndDocument();
    void SetRunChangeMask();
    int32_t StyleFlagsCommon() const;
    void WLog(int32_t level, const char* fmt, ...) const __attribute__((format(printf, 3, 4)));

    tStyledDoc wdoc_;
    tStyleSet set_;
    tFontNameList fontNames_;
    Format cur_;
    int64_t openRun_ = 0;
    int64_t written_ = 0;
    int64_t objectText_ = 0;
    int32_t wTableDepth_ = 0;
    std::string caption_;  // for the next table
    char tbuf_[100];
    uint32_t tfill_ = 0;
    char scratch_[1024];
    std::vector<uint8_t> held_;  // source text inside an ISO-2022 double-byte segment
    bool inSegment_ = false;
    uint8_t escBuf_[8];
    int32_t escLen_ = -1;        // bytes of an escape sequence being collected; -1 none
    bool escWatchOff_ = false;
    uint8_t carry_[8];           // the start of a character cut at the end of a piece
    uint32_t carryLen_ = 0;
    bool mbDst_ = false;
    bool ended_ = false;
    int64_t cpOpenRun_ = 0, cpWritten_ = 0;
    uint32_t cpFill_ = 0;
    std::vector<uint8_t> cpDoc_;
    bool cpHasDoc_ = false;
    bool markSet_ = false;

    void Log(int32_t level, const char* fmt, ...) const;
    bool Progress() const { return !progress_ || progress_(progressUser_) != 0; }

    int32_t EndStyleData();
    int32_t NextStyleDataRun();
    int32_t LoadTables();
    int64_t PNMGS();
    int32_t FindSelectedPage();
    int32_t MergeSignature(const std::vector<uint8_t>& sigDoc, std::vector<char>* sigText);
    int32_t PassStretch(const char* p, uint64_t n);

    // A pool record of the loaded body (stored order) and its length; null when it is missing.
    const uint8_t* FindRecord(int32_t i, uint32_t* len) const;
    std::string RecordString(int32_t i, size_t max = 1024) const;
    std::string FontName(int32_t fontIndex) const;
    void SendParagraph(const uint8_t* style);
    void SendNumSpec(const uint8_t* style);
    void SendObject(const uint8_t* style, const uint8_t* obj, int32_t objIndex, int32_t runLen);
    void SendLinkOrMarker(const uint8_t* obj, int32_t runLen);
    void SendTableOrCell(const uint8_t* style, const uint8_t* obj, int32_t runLen);

    // Legacy block
    bool haveStyleData_ = false;
    std::vector<uint8_t> styleBlock_;  // whole block, header included
    tStyleData legacy_;
    uint64_t legacyRuns_ = 0;

    // DocEditData
    bool haveDocEdit_ = false;
    int32_t hdr_[13] = {0};  // header fields: version, 9 counts/sizes, reserved, reserved, doc props
    std::vector<uint8_t> body_;
    bool loaded_ = false;
    bool loadFailed_ = false;
    tStyledDoc rdoc_;  // the body, read by the document model (its records in machine order)
    int32_t backgroundPicture_ = -1;
    int32_t tableDepth_ = 0;

    int64_t runCount_ = 0;  // -1 after a failed block
    // The run index is as wide as the run count: every run keeps its formatting.
    int64_t nextRun_ = 0;
    int64_t runBase_ = 0;
    int64_t nextRunStart_ = 0;
    int64_t passed_ = 0;
    bool emit_ = true;
    int64_t pageFirstRun_ = 0;
    bool signatureAdded_ = false;
};
