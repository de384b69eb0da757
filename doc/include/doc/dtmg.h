// The translator of the system's own styled text. Reading side: a stored body (legacy StyleData,
// DocEditData and the text) is replayed as formatting events to the partner translator.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "doc/styledata.h"
#include "doc/translator.h"

class CDTMG : public CDocTranslator {
public:
    CDTMG() = default;
    ~CDTMG() override = default;

    // (null, 0) ends the block; data without length or length without data is 4910.
    int32_t StyleData(const void* data, uint64_t len) override;
    int32_t DocEditData(const void* data, uint64_t len) override;
    // (null, 0) ends the body: the signature is added, then the partner's Body (null, 0).
    int32_t BodyData(const char* text, uint64_t len) override;

    // The writing side is not part of this class yet.
    int32_t Body(const char*, uint64_t) override { return kDTErrNotSupported; }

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
    struct Rec {
        uint64_t off;  // from the start of the body, after the length word
        uint32_t len;
    };
    void Log(int32_t level, const char* fmt, ...) const;
    bool Progress() const { return !progress_ || progress_(progressUser_) != 0; }

    int32_t EndStyleData();
    int32_t NextStyleDataRun();
    int32_t LoadTables();
    int64_t PNMGS();
    int32_t FindSelectedPage();
    int32_t MergeSignature(const std::vector<uint8_t>& sigDoc, std::vector<char>* sigText);
    int32_t PassStretch(const char* p, uint64_t n);

    // Stored-form access, all bounds-checked against the body.
    const uint8_t* Table(int which, int32_t i, uint32_t size) const;
    const uint8_t* FindStyleRecord(int32_t i) const;
    const uint8_t* FindObjectRecord(int32_t i, bool overlays) const;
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
    uint64_t tableOff_[6] = {0};   // objects, fonts, revisions, sections, styles, runs
    int32_t tableCount_[6] = {0};  // entries actually present
    std::vector<Rec> records_;
    std::vector<const uint8_t*> overlayObjects_, overlayStyles_;  // sorted by key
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
