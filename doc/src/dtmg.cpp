// Styled-text translator, reading side: stored bodies replayed as formatting events.
#include "doc/dtmg.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

#include "charset/charset.h"
#include "doc/stylecodes.h"
#include "doc/styleddoc.h"
#include "zp/zp_codepage.h"

namespace {

// Each byte is widened to unsigned before the shift, since shifting a signed value into the top
// bit would not be portable. Four FF bytes come out as -1, the value used in these records for "no
// record".
int32_t BE32(const uint8_t* p) {
    return int32_t(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]);
}
int16_t BE16(const uint8_t* p) { return int16_t(uint16_t(p[0] << 8 | p[1])); }

// Cuts s back so that it does not end inside a UTF-8 sequence.
void TrimToCharacter(std::string* s) {
    // i walks back over at most three continuation bytes and stops just behind the byte that
    // should lead them. For 61 E2 82, n is 3 and i ends at 2, so the lead is E2.
    size_t n = s->size(), i = n;
    while (i > 0 && (uint8_t((*s)[i - 1]) & 0xC0) == 0x80 && n - i < 3) --i;
    // An empty string, or one made up of nothing but a few continuation bytes, has no lead byte to
    // judge by and stays as it is.
    if (i == 0) return;
    const uint8_t lead = uint8_t((*s)[i - 1]);
    if (lead < 0xC0) return;  // plain byte (or a stray continuation run): nothing to trim
    const size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    // The lead byte tells how long its sequence must be. In 61 E2 82 the lead E2 needs three bytes
    // and only two are there, so the string is cut to 61. A complete sequence at the end is kept.
    if (n - (i - 1) < need) s->resize(i - 1);
}

}  // namespace

// Formats into a fixed buffer, so a message longer than 511 characters is cut off. The finished
// line is handed on through "%s", so percent signs from document strings are not taken for format
// directives a second time.
void CDTMG::Log(int32_t level, const char* fmt, ...) const {
    if (!LogWanted(level)) return;
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    log_(level, "%s", line);
}

// ---- collecting the blocks ----

int32_t CDTMG::StyleData(const void* data, uint64_t len) {
    // Data and length must be given together or left out together. Null with zero length is the
    // mark for the end of the block; any other mix is a caller's error.
    if ((data == nullptr) != (len == 0)) return kDTErrBadArgument;
    if (!data) return haveStyleData_ ? EndStyleData() : 0;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    if (!haveStyleData_) {
        // The ten header bytes must arrive whole in the first piece; later pieces may have any
        // length. A refused first piece sets runCount_ to -1, and that value makes the following
        // calls fail too, so the middle of a block is never taken for its start.
        if (len < 10 || runCount_ == -1) {
            runCount_ = -1;
            return kDTErrTooShort;
        }
        haveStyleData_ = true;
        runCount_ = uint16_t(p[6] << 8 | p[7]);
        Log(5, "CDTMG::StyleData: font=%ld, run=%ld, style=%ld", long(p[4]), long(runCount_),
            long(uint16_t(p[8] << 8 | p[9])));
    }
    styleBlock_.insert(styleBlock_.end(), p, p + len);
    return 0;
}

// Collects the stored document piece by piece. The header is decoded into hdr_ and left out of
// body_; LoadTables puts the two together again. Nothing is parsed here: that waits until PNMGS is
// called for the first run.
int32_t CDTMG::DocEditData(const void* data, uint64_t len) {
    if ((data == nullptr) != (len == 0)) return kDTErrBadArgument;
    // With a stored document the end mark has nothing to do. Without one, legacy style data that
    // has been gathered is parsed now, so either call can close it.
    if (!data) {
        if (haveDocEdit_) return 0;
        return haveStyleData_ ? EndStyleData() : 0;
    }
    const uint8_t* p = static_cast<const uint8_t*>(data);
    if (!haveDocEdit_) {
        if (len < kDocHeaderSize || runCount_ == -1) {
            runCount_ = -1;
            return kDTErrTooShort;
        }
        // Fields 0 and 10 take two bytes and the other eleven take four, 48 bytes in all. Field 5,
        // the run count, therefore starts at byte 18. LoadTables and MergeSignature write the
        // header back with the same table, so the three must stay alike.
        static constexpr uint8_t kWidths[13] = {2, 4, 4, 4, 4, 4, 4, 4, 4, 4, 2, 4, 4};
        uint32_t off = 0;
        for (int i = 0; i < 13; ++i) {
            hdr_[i] = kWidths[i] == 2 ? BE16(p + off) : BE32(p + off);
            off += kWidths[i];
        }
        haveDocEdit_ = true;
        // These resets matter when a second document replaces the first: MergeSignature clears
        // haveDocEdit_ and comes through here again with the joined document.
        loaded_ = loadFailed_ = false;
        body_.clear();
        // A negative count becomes 0, because -1 in runCount_ means refused data. The number is
        // provisional in any case: LoadTables replaces it with the count of runs really read.
        runCount_ = hdr_[5] < 0 ? 0 : hdr_[5];
        Log(5, "CDTMG::DocEditData: obj=%ld, font=%ld, rev=%ld, sect=%ld, run=%ld, style=%ld, rec=%ld, dp=%ld",
            long(hdr_[1]), long(hdr_[2]), long(hdr_[3]), long(hdr_[4]), long(hdr_[5]), long(hdr_[6]), long(hdr_[7]),
            long(hdr_[12]));
        p += kDocHeaderSize;
        len -= kDocHeaderSize;
    }
    body_.insert(body_.end(), p, p + len);
    return 0;
}

// ---- legacy runs ----

int32_t CDTMG::EndStyleData() {
    // The raw block is parsed in one go and then released, whether or not the parse succeeds. On
    // failure runCount_ becomes -1, so StyleData refuses further pieces.
    int32_t rc = ReadStyleData(styleBlock_.data(), styleBlock_.size(), &legacy_);
    styleBlock_.clear();
    styleBlock_.shrink_to_fit();
    if (rc != 0) {
        runCount_ = -1;
        haveStyleData_ = false;
        return rc;
    }
    legacyRuns_ = legacy_.runs.size();
    // The first run's formatting goes out at once, before any text. That leaves nextRun_ at 1, and
    // BodyData looks for run boundaries only once nextRun_ is no longer 0.
    partner_->Begin();
    nextRun_ = 0;
    return legacyRuns_ ? NextStyleDataRun() : 0;
}

// Sends the formatting of legacy run nextRun_, then notes where the run after it starts. Past the
// last run it returns a nonzero code, which BodyData takes as the end of the runs.
int32_t CDTMG::NextStyleDataRun() {
    if (uint64_t(nextRun_) >= legacyRuns_) return 4913;
    const tStyleDataRun& run = legacy_.runs[size_t(nextRun_)];
    if (run.style >= legacy_.styles.size()) return kDTErrTooShort;
    const tStyleDataStyle& st = legacy_.styles[run.style];
    std::string name;
    // Font numbers below 16 are built in; the rest index the block's own names from 16 up, so 17
    // is fontNames[1]. A number found in neither place still sends an empty name.
    if (st.font < 16) {
        if (const char* b = BuiltInFontName(st.font)) name = b;
    } else if (size_t(st.font - 16) < legacy_.fontNames.size()) {
        name = legacy_.fontNames[size_t(st.font - 16)].substr(0, 255);
    }
    // The low six bits pass unchanged and 0x40 is sent as 0x08, so a stored 0x41 becomes 0x09.
    int16_t face = int16_t(st.face & 0x3F);
    if (st.face & 0x40) face |= 0x08;
    partner_->Font(name.c_str());
    partner_->Face(face);
    partner_->Size(st.size);
    partner_->Colour(st.red, st.green, st.blue);
    ++nextRun_;
    // After the last run the start is -1. Character positions are never negative, so BodyData
    // finds no further boundary.
    nextRunStart_ = uint64_t(nextRun_) < legacyRuns_ ? int64_t(legacy_.runs[size_t(nextRun_)].start) : -1;
    return 0;
}

// ---- the stored form ----

int32_t CDTMG::LoadTables() {
    // Set before the work starts, so a load that fails is not tried again at the next run.
    loaded_ = true;
    // The document model reads the stored form: the header as it came, then the body.
    std::vector<uint8_t> stored;
    stored.reserve(kDocHeaderSize + body_.size());
    static constexpr uint8_t kWidths[13] = {2, 4, 4, 4, 4, 4, 4, 4, 4, 4, 2, 4, 4};
    // Writes each field high byte first, the order DocEditData read it in. Two-byte fields were
    // sign-extended to 32 bits; only their low two bytes are written, so the header comes out byte
    // for byte as it arrived.
    for (int i = 0; i < 13; ++i)
        for (int b = kWidths[i] - 1; b >= 0; --b) stored.push_back(uint8_t(uint32_t(hdr_[i]) >> (8 * b)));
    stored.insert(stored.end(), body_.begin(), body_.end());
    rdoc_.Init();
    rdoc_.SetProgressCallback(progress_, progressUser_);
    // The size is taken now because the vector is moved into the model on the next line, and the
    // log message below still needs it.
    const size_t storedSize = stored.size();
    const int32_t rc = rdoc_.SetData(std::move(stored), 13, 20000);
    rdoc_.SetProgressCallback(nullptr, nullptr);
    if (rc != 0) {
        Log(1, "CDTMG::PNMGS: new style list too short (%zu)", storedSize);
        runCount_ = 0;
        // A load can fail because the data is bad or because the user stopped it. Asking
        // Progress() again tells the two apart for the return code.
        return Progress() ? kDTErrTooShort : kDTErrStopped;
    }
    runCount_ = rdoc_.RunCount();

    backgroundPicture_ = -1;
    uint32_t dpLen = 0;
    // Each property is read only if the record is long enough to hold it, and the rest keep their
    // defaults. A 12-byte record gives value0, value2, flags and background, but neither a picture
    // nor margins.
    if (const uint8_t* dp = FindRecord(hdr_[12], &dpLen)) {
        tDocProperties props;
        if (dpLen >= 2) props.value0 = BE16(dp);
        if (dpLen >= 4) props.value2 = BE16(dp + 2);
        if (dpLen >= 6) props.flags = uint16_t(BE16(dp + 4));
        if (dpLen >= 10) props.background = uint32_t(BE32(dp + 6));
        if (dpLen >= 14) props.backgroundPicture = BE32(dp + 10);
        if (dpLen >= 16) props.value14 = BE16(dp + 14);
        int16_t* margins[4] = {&props.top, &props.left, &props.bottom, &props.right};
        // The margins lie at bytes 16, 18, 20 and 22 in the order top, left, bottom, right. A
        // 22-byte record sets the first three and leaves the right one at its default.
        for (int i = 0; i < 4; ++i)
            if (dpLen >= uint32_t(18 + 2 * i)) *margins[i] = BE16(dp + 16 + 2 * i);
        // Kept beyond this call so that SendObject can leave this picture out when a run refers to
        // it; the partner learns of it here instead.
        backgroundPicture_ = props.backgroundPicture;
        tObjectInfo info;
        // info.name points into this string, so it is declared outside the block below and lives
        // until the DocProperties call has returned.
        std::string name;
        uint8_t obj[34];
        if (backgroundPicture_ != -1 && rdoc_.GetBaseObject(backgroundPicture_, obj)) {
            name = RecordString(DocRecGet32(obj, 26));
            info.objectIndex = backgroundPicture_;
            info.dataId = DocRecGet32(obj, 6);
            info.name = name.c_str();
            info.typeCode = TypeIndexToCode(DocRecGet16(obj, 4));
            info.attachmentId = DocRecGet32(obj, 22);
            info.height = DocRecGet32(obj, 14);
            info.width = DocRecGet32(obj, 18);
        }
        partner_->DocProperties(props, &info);
    }
    return 0;
}

// Null means there is no such record; a non-null pointer with length 0 means an empty one. Callers
// rely on that difference. len is not written when the record is missing, so callers set it to 0
// beforehand. The pointer refers to the model's own bytes and must not be kept across a change to
// the model.
const uint8_t* CDTMG::FindRecord(int32_t i, uint32_t* len) const {
    const std::vector<uint8_t>* r = rdoc_.Record(i);
    if (!r) return nullptr;
    *len = uint32_t(r->size());
    // An empty record still has a place.
    static const uint8_t kEmpty = 0;
    return r->empty() ? &kEmpty : r->data();
}

// A string record up to its terminator; without one, up to the record's end. Never more than
// max bytes, and never a UTF-8 character cut in two.
std::string CDTMG::RecordString(int32_t i, size_t max) const {
    uint32_t len = 0;
    const uint8_t* r = FindRecord(i, &len);
    if (!r) return std::string();
    const void* z = std::memchr(r, 0, len);
    size_t n = z ? size_t(static_cast<const uint8_t*>(z) - r) : len;
    std::string s(reinterpret_cast<const char*>(r), std::min(n, max));
    // Trimmed only when max cut the string. A string that fits is returned with its bytes as
    // stored, even if it ends in a broken sequence.
    if (n > max) TrimToCharacter(&s);
    return s;
}

// Goes from font to name in two steps: the font's record holds, at byte 6, the number of the
// record with the name. An unknown font or a missing name gives an empty string.
std::string CDTMG::FontName(int32_t fontIndex) const {
    uint8_t f[10];
    return rdoc_.GetFont(fontIndex, f) ? RecordString(DocRecGet32(f, 6)) : std::string();
}

// ---- per run ----
//
// Records come from the document in machine order; the payloads they name (tab stops, list
// formats, links, tables, cells, page formats, properties) are held in stored order.

void CDTMG::SendNumSpec(const uint8_t* style) {
    // A negative section means the run is in no list. A default spec is still sent, so that a list
    // from the run before does not carry on.
    const int16_t section = DocRecGet16(style, 18);
    if (section < 0) {
        partner_->NumSpec(tNumSpec(), "", 0);
        return;
    }
    const int32_t format = rdoc_.SectionFormat(section);
    uint32_t len = 0;
    const uint8_t* r = format >= 0 ? FindRecord(format, &len) : nullptr;
    // A section whose format record is missing or empty sends nothing, so the partner stays with
    // the list state it had.
    if (!r || len == 0) return;
    len = std::min<uint32_t>(len, kDocNumSpecSize);
    tNumSpec spec;
    spec.value6 = 10;  // the stored record's creation value
    int32_t font = -1;
    // The record opens with six two-byte fields. The fifth is the bullet, which is unsigned, so
    // its slot is null and the loop below stores it separately.
    int16_t* f16[6] = {&spec.listType, &spec.styleFlags, &spec.value3, &spec.indent, nullptr, &spec.value6};
    for (uint32_t i = 0; i < 6; ++i)
        if (len >= 2 * i + 2) {
            if (f16[i]) *f16[i] = BE16(r + 2 * i);
            else spec.bullet = uint16_t(BE16(r + 2 * i));
        }
    if (len >= 16) spec.value32 = BE32(r + 12);
    if (len >= 20) font = BE32(r + 16);
    // This field is stored low byte first, unlike the rest of the record: 05 00 00 00 is 5.
    // Reading it with BE32 would give a huge number.
    if (len >= 28) spec.start = int32_t(uint32_t(r[24]) | uint32_t(r[25]) << 8 | uint32_t(r[26]) << 16 |
                                        uint32_t(r[27]) << 24);
    const std::string name = FontName(font);
    partner_->NumSpec(spec, name.c_str(), 0);
}

namespace {

// The red, green and blue bytes of a colour word (0xRRGGBB00) held in machine order.
void ColourBytes(const uint8_t* rec, uint32_t off, uint8_t rgb[3]) {
    const uint32_t v = uint32_t(DocRecGet32(rec, off));
    // 0xFF800000 gives 255, 128, 0. The lowest byte is not part of the colour and is dropped.
    rgb[0] = uint8_t(v >> 24);
    rgb[1] = uint8_t(v >> 16);
    rgb[2] = uint8_t(v >> 8);
}

}  // namespace

// Sends the paragraph settings in full for every run whose style is not of kind 219. Background
// and tab stops are sent even when the style has none, so that nothing is left over from the run
// before.
void CDTMG::SendParagraph(const uint8_t* style) {
    const int32_t flags = DocRecGet32(style, 4);
    uint8_t bg[3];
    ColourBytes(style, 26, bg);
    // Bit 0x200 says whether the style has a background at all. Without it 65535 is sent, a value
    // no colour byte can reach, so it cannot be mistaken for a real colour such as white or black.
    if (flags & 0x200) partner_->BackgroundColour(bg[0], bg[1], bg[2]);
    else partner_->BackgroundColour(65535, 65535, 65535);
    partner_->Justification(DocRecGet16(style, 16));
    // The offsets are not in rising order: the field at 36 goes first, then those at 32 and 34.
    partner_->Indents(DocRecGet16(style, 36), DocRecGet16(style, 32), DocRecGet16(style, 34));
    uint32_t len = 0;
    const uint8_t* tabs = FindRecord(DocRecGet32(style, 38), &len);
    // Each stop takes two bytes and an odd last byte is ignored, so five bytes give two stops.
    // With no usable record, an empty list clears the earlier stops.
    if (tabs && len >= 2) {
        std::vector<int16_t> pos(len / 2);
        for (size_t i = 0; i < pos.size(); ++i) pos[i] = BE16(tabs + 2 * i);
        partner_->Tabstops(pos.data(), int32_t(pos.size()));
    } else {
        partner_->Tabstops(nullptr, 0);
    }
    partner_->ParaSpacing(DocRecGet16(style, 30));
}

void CDTMG::SendObject(const uint8_t* style, const uint8_t* obj, int32_t objIndex, int32_t runLen) {
    // The background picture has already been sent with the document properties; sending it again
    // would put it into the text as well.
    if (!obj || objIndex == backgroundPicture_) return;
    const std::string name = RecordString(DocRecGet32(obj, 26));
    uint32_t commentLen = 0;
    // Tells a missing comment record from an empty one, which RecordString alone cannot do: the
    // first is sent as a null title, the second as an empty one.
    const bool hasComment = FindRecord(DocRecGet32(obj, 10), &commentLen) != nullptr;
    const std::string comment = RecordString(DocRecGet32(obj, 10));
    uint32_t dataLen = 0;
    const uint8_t* data = FindRecord(DocRecGet32(obj, 6), &dataLen);
    // The partner is given a copy of the image bytes, not the model's record. Without a record
    // both iterators are null and the copy is empty. The copy and the strings above back the
    // pointers in info, so they must outlive the Object call.
    const std::vector<uint8_t> copy(data, data ? data + dataLen : data);
    tObjectInfo info;
    info.runLength = runLen;
    info.objectIndex = objIndex;
    info.dataId = DocRecGet32(obj, 6);
    info.name = name.c_str();
    info.title = hasComment ? comment.c_str() : nullptr;
    const int16_t type = DocRecGet16(obj, 4);
    // Type numbers outside 1 to 41 are reported as 0 instead of being looked up.
    info.typeCode = type >= 1 && type <= 41 ? TypeIndexToCode(type) : 0;
    info.attachmentId = DocRecGet32(obj, 22);
    info.width = DocRecGet32(obj, 18);
    info.height = DocRecGet32(obj, 14);
    info.hSpace = DocRecGet16(style, 56);
    info.noSize = (DocRecGet32(style, 4) & 0x800) ? 1 : 0;
    info.alignment = uint32_t(uint16_t(DocRecGet16(style, 54)));
    info.data = copy.empty() ? nullptr : copy.data();
    info.dataLen = copy.size();
    (void)partner_->Object(info);
}

// Objects of kind 50 are links and those of kind 51 are markers. Both name their payload at byte
// 6: a marker's record is the name itself, while a link's holds three further record numbers and a
// two-byte value. Incomplete ones are logged and skipped, and the text goes on without them.
void CDTMG::SendLinkOrMarker(const uint8_t* obj, int32_t runLen) {
    Log(5, "CDTMG::PNMGS: Marker");
    if (!obj) {
        Log(5, "CDTMG::PNMGs: Marker style missing object");
        return;
    }
    const int32_t kind = DocRecGet32(obj, 0);
    uint32_t len = 0;
    const uint8_t* r = FindRecord(DocRecGet32(obj, 6), &len);
    if (kind == 50) {
        if (DocRecGet32(obj, 6) == -1) {
            Log(5, "CDTMG::PNMGs: Link missing object data");
            return;
        }
        if (!r || len < kDocLinkSize) {
            Log(5, "CDTMG::PNMGs: Link missing bin data");
            return;
        }
        const int32_t ids[3] = {BE32(r), BE32(r + 4), BE32(r + 8)};
        std::string s[3];
        bool has[3];
        for (int i = 0; i < 3; ++i) {
            uint32_t l = 0;
            // Keeps "absent" apart from "empty": an absent target or title reaches the partner as
            // null, an empty one as an empty string.
            has[i] = ids[i] != -1 && FindRecord(ids[i], &l) != nullptr;
            if (has[i]) s[i] = RecordString(ids[i]);
        }
        Log(5, "CDTMG::PNMGS: pObj: pDest=%s, pTarget=%s, pTitle=%s", has[0] ? s[0].c_str() : "NULL",
            has[1] ? s[1].c_str() : "NULL", has[2] ? s[2].c_str() : "NULL");
        // A link without a destination is not sent at all, even if it has a target or a title.
        if (has[0])
            partner_->Link(runLen, s[0].c_str(), has[1] ? s[1].c_str() : nullptr, has[2] ? s[2].c_str() : nullptr,
                           BE16(r + 12));
    } else if (kind == 51) {
        if (!r) {
            Log(5, "CDTMG::PNMGs: Marker missing object data");
            return;
        }
        partner_->Marker(runLen, RecordString(DocRecGet32(obj, 6)).c_str());
    }
}

// Table styles and the records of tables and cells go to the partner in machine order.
void CDTMG::SendTableOrCell(const uint8_t* style, const uint8_t* obj, int32_t runLen) {
    if (!obj) return;
    uint8_t st[kDocStyleSize];
    // The partner gets its own copy of the style record, so the one PNMGS is working with stays as
    // it was read.
    std::memcpy(st, style, kDocStyleSize);
    uint32_t len = 0;
    const uint8_t* r = FindRecord(DocRecGet32(obj, 6), &len);
    if (!r) return;
    const int32_t kind = DocRecGet32(obj, 0);
    if (kind == 220) {
        // The chosen format replaces the whole record from here on, and len is passed along to go
        // with it; rec below is sized by that new length.
        const uint8_t* t = PickTableFormat(r, &len);
        if (!t) return;
        std::vector<uint8_t> rec(len);
        // Converts whole four-byte words only. With a length of 10, bytes 0 to 7 are converted and
        // the last two stay zero.
        for (uint32_t i = 0; i + 4 <= len; i += 4) DocRecSet32(rec.data(), i, BE32(t + i));
        // The caption must come before the Table call it belongs to, and only a caption whose
        // record exists is sent.
        if (const int32_t caption = DocRecGet32(obj, 26); caption != -1) {
            uint32_t n = 0;
            if (FindRecord(caption, &n)) partner_->TableCaption(RecordString(caption).c_str());
        }
        (void)partner_->Table(runLen, st, rec.data(), 0);
        ++tableDepth_;
    } else if (kind == 221 && len >= 6) {
        uint8_t cell[6];
        for (uint32_t i = 0; i < 6; i += 2) DocRecSet16(cell, i, BE16(r + i));
        (void)partner_->TableCell(runLen, st, cell, nullptr);
        // Bit 0x40 in a cell's first word closes the innermost open table. The check keeps the
        // depth from going below zero when a document has more closing cells than tables.
        if ((DocRecGet16(cell, 0) & 0x40) && tableDepth_ > 0) --tableDepth_;
    }
}

// Takes one step through the stored runs: sends the formatting of run nextRun_ and sets
// nextRunStart_ to the character where the run after it begins. The first call also loads the
// tables. Returns the run's length, 0 for an empty or hidden run, and -1 when there is nothing
// more to send. BodyData calls it just before the run's first character.
int64_t CDTMG::PNMGS() {
    Log(5, "CDTMG::PNMGS: nextStyle=%ld, nRuns=%ld", long(nextRun_), long(runCount_));
    // A document without runs ends here, except on the very first call: a zero then comes from the
    // header alone, and the tables may still hold runs.
    if (runCount_ == 0 && !(nextRun_ == 0 && !loaded_)) {
        ++nextRun_;
        return -1;
    }
    if (nextRun_ == 0 && !loaded_) {
        int32_t rc = LoadTables();
        if (rc == 0 && selectedPage_ >= 0) rc = FindSelectedPage();
        // On failure the partner is still started, and loadFailed_ makes later calls return -1, so
        // the text can go through without stored formatting.
        if (rc != 0) {
            loadFailed_ = true;
            partner_->Begin();
        }
        if (runCount_ == 0) {
            ++nextRun_;
            return 0;
        }
    }
    if (loadFailed_ || nextRun_ >= runCount_ || rdoc_.RunCount() == 0 || rdoc_.StyleCount() == 0) return -1;
    const int64_t r = nextRun_++;
    tRunRecord run;
    if (!rdoc_.GetRunRecord(int32_t(r), &run)) return -1;
    // A negative length counts as 0, so positions never run backwards. Lengths 5 and 3 put
    // nextRunStart_ at 5 after the first call and at 8 after the second.
    const int32_t runLen = std::max<int32_t>(0, run.length);
    runBase_ += runLen;
    nextRunStart_ = runBase_;

    if (selectedPage_ >= 0) {
        const uint32_t p = uint32_t(selectedPage_);
        bool shown;
        // A counter above the chosen page means that the page's closing break has been passed, so
        // the remaining runs stay hidden. Before that, runs are hidden up to pageFirstRun_ and
        // shown from there on. Hidden runs still advance the positions above, which keeps later
        // runs in step with the text.
        if (pageCounter_ > p) shown = false;
        else if (r == pageFirstRun_) {
            pageCounter_ = p;
            shown = true;
        } else shown = r > pageFirstRun_;
        emit_ = shown;
        if (!shown) return 0;
    }
    Log(5, "CDTMG::PNMGS: nextStartChar=%ld, pRun->Length=%ld", long(nextRunStart_), long(runLen));
    const int32_t styleIndex = run.style;
    // A run without a style still has its length; its text goes out in the formatting already in
    // force.
    if (styleIndex == -1) return runLen;
    uint8_t style[60];
    if (!rdoc_.GetStyle(styleIndex, style)) return -1;
    Log(5, "CDTMG::PNMGS: pStyle=%08lx", static_cast<unsigned long>(uint32_t(styleIndex)));
    SendNumSpec(style);
    const int32_t kind = DocRecGet32(style, 0);
    if (kind != 219) SendParagraph(style);
    const int32_t objIndex = run.object;
    uint8_t obj[34];
    // Pictures are read from the main table; links, markers, tables and cells from the overlays.
    auto object = [&](bool overlays) -> const uint8_t* {
        // The lookups fill the one obj buffer, so a second call overwrites the result of the
        // first. Null means that the run has no such object.
        return (overlays ? rdoc_.GetObject(objIndex, obj) : rdoc_.GetBaseObject(objIndex, obj)) ? obj : nullptr;
    };
    switch (kind) {
        case 205: Log(5, "CDTMG::PNMGS: ColourDef"); break;
        case 206: Log(5, "CDTMG::PNMGS: NumSpec"); break;
        case 213: Log(5, "CDTMG::PNMGS: BodyQuote"); break;
        case 214: Log(5, "CDTMG::PNMGS: BodyPageBreak"); break;
        case 208: {
            const uint16_t f = uint16_t(DocRecGet16(style, 42));
            const int32_t flags = DocRecGet32(style, 4);
            // The low three bits of the stored word pass unchanged; the other bits and the style
            // flags are moved to the partner's places. A word of 0x11 with flag 0x010 gives 0x01,
            // 0x200 and 0x08, together 0x209.
            uint16_t face = f & 0x07;
            if (f & 0x10) face |= 0x200;
            if (f & 0x20) face |= 0x80;
            if (f & 0x40) face |= 0x100;
            if (flags & 0x401) face |= 0x1000;
            if (flags & 0x002) face |= 0x20;
            if (flags & 0x004) face |= 0x4000;
            if (flags & 0x008) face |= 0x8000;
            if (flags & 0x010) face |= 0x08;
            if (flags & 0x040) face |= 0x2000;
            Log(5, "CDTMG::PNMGS: Face=%04x, Attributes=%08lx: face=%04x", unsigned(f),
                static_cast<unsigned long>(uint32_t(flags)), unsigned(face));
            uint8_t font[10];
            uint32_t l = 0;
            // The font is sent only if both its record and its name record exist; otherwise the
            // partner keeps the font it had.
            if (rdoc_.GetFont(DocRecGet32(style, 44), font) && FindRecord(DocRecGet32(font, 6), &l))
                partner_->Font(RecordString(DocRecGet32(font, 6)).c_str());
            partner_->Face(int16_t(face));
            partner_->Size(DocRecGet16(style, 48));
            uint8_t fg[3];
            ColourBytes(style, 22, fg);
            partner_->Colour(fg[0], fg[1], fg[2]);
            partner_->LineSpacing(DocRecGet16(style, 56));
            break;
        }
        case 209: SendObject(style, object(false), objIndex, runLen); break;
        case 210: SendLinkOrMarker(object(true), runLen); break;
        case 211:
            // The value at byte 52 is divided by ten and the remainder dropped, so 125 is sent as
            // 12.
            partner_->Rule(runLen, DocRecGet16(style, 50), DocRecGet16(style, 30),
                           int16_t(DocRecGet16(style, 52) / 10), uint32_t(DocRecGet32(style, 22)),
                           uint32_t(DocRecGet32(style, 26)), DocRecGet16(style, 58));
            break;
        case 212:
            // For a whole document the break is sent and counted. With a chosen page, a break that
            // gets this far is the one that ends it, since hidden runs returned earlier. For page
            // 2 the counter becomes 3, which hides all later runs, and clearing emit_ also holds
            // back the break's own character.
            if (selectedPage_ < 0) {
                partner_->PageBreak(runLen);
                ++pageCounter_;
            } else {
                pageCounter_ = uint32_t(selectedPage_) + 1;
                emit_ = false;
            }
            break;
        case 219: Log(5, "CDTMG::PNMGS: TableStyle"); SendTableOrCell(style, object(true), runLen); break;
        default: break;
    }
    return runLen;
}

// Finds the run at which the chosen page starts by counting the page breaks in front of it. Page 0
// starts at run 0. With breaks at runs 4 and 9, page 2 starts at run 10. The properties of the
// page found are sent on the way.
int32_t CDTMG::FindSelectedPage() {
    pageFirstRun_ = 0;
    if (selectedPage_ <= 0) return 0;
    int32_t count = 0;
    for (int32_t j = 0; j < rdoc_.RunCount(); ++j) {
        tRunRecord run;
        uint8_t style[60];
        // The order of the tests matters: count goes up only after the run has proved to be a page
        // break.
        if (rdoc_.GetRunRecord(j, &run) && rdoc_.GetStyle(run.style, style) && DocRecGet32(style, 0) == 212 &&
            ++count == selectedPage_) {
            pageFirstRun_ = j + 1;
            uint8_t obj[34];
            uint32_t len = 0;
            // The break that opens a page carries that page's properties in an object of kind 214.
            // As with the document properties, each field is read only as far as the record
            // reaches.
            const uint8_t* r = rdoc_.GetBaseObject(run.object, obj) && DocRecGet32(obj, 0) == 214
                                   ? FindRecord(DocRecGet32(obj, 6), &len)
                                   : nullptr;
            if (r) {
                tPageProperties pp;
                if (len >= 2) pp.value0 = BE16(r);
                if (len >= 4) pp.value1 = BE16(r + 2);
                if (len >= 8) pp.colour1 = uint32_t(BE32(r + 4));
                if (len >= 12) pp.colour2 = uint32_t(BE32(r + 8));
                if (len >= 16) pp.backgroundPicture = BE32(r + 12);
                for (uint32_t i = 0; i < 4; ++i)
                    if (len >= 18 + 2 * i) pp.v100[i] = BE16(r + 16 + 2 * i);
                if (len >= 26) pp.last = BE16(r + 24);
                tObjectInfo info;
                std::string name;
                uint8_t pic[34];
                if (pp.backgroundPicture != -1 && rdoc_.GetBaseObject(pp.backgroundPicture, pic)) {
                    name = RecordString(DocRecGet32(pic, 26));
                    info.objectIndex = pp.backgroundPicture;
                    info.dataId = DocRecGet32(pic, 6);
                    info.name = name.c_str();
                }
                partner_->PageProperties(pp, &info);
            }
            return Progress() ? 0 : kDTErrStopped;
        }
        if (!Progress()) return kDTErrStopped;
    }
    // There are fewer breaks than asked for. The run count is an index no run can have, so PNMGS
    // shows nothing.
    pageFirstRun_ = rdoc_.RunCount();
    return 0;
}

// ---- the text ----

int32_t CDTMG::PassStretch(const char* p, uint64_t n) {
    // With a chosen page, emit_ still describes the run the stretch belongs to, because BodyData
    // passes the stretch on before it moves to the next run.
    if (n == 0 || (selectedPage_ >= 0 && !emit_)) return 0;
    return partner_->Body(p, n);
}

// Splits the incoming text at run boundaries, so that the partner gets each stretch after its
// formatting. A null call ends the text and adds the signature. The first error is kept and
// returned, but the text is still passed to its end, so the positions stay right.
int32_t CDTMG::BodyData(const char* text, uint64_t len) {
    if ((text == nullptr) != (len == 0)) return kDTErrBadArgument;
    if (!partner_) return kDTErrBadArgument;
    if (text) {
        // The first text triggers the load and sends the first run. The result is ignored on
        // purpose: a document whose styles cannot be read still shows its text.
        if (nextRun_ == 0 && haveDocEdit_ && !loaded_) (void)PNMGS();
        // Run lengths count characters: in UTF-8 a continuation byte is part of the character before.
        const bool utf8 = srcCS_ == kCPUTF8;
        const char* start = text;
        int64_t pending = 0;
        int32_t rc = 0;
        for (uint64_t i = 0; i < len; ++i) {
            const bool lead = !utf8 || (uint8_t(text[i]) & 0xC0) != 0x80;
            if (!lead) continue;
            // With runs of 3 and 4 characters and the text abcdefg, the boundary is met at d: abc
            // is passed on, passed_ becomes 3, and only then is the second run's formatting sent.
            // It is a loop because runs of length 0 share a position and must all be sent before
            // the next character.
            while (nextRun_ != 0 && nextRunStart_ == passed_ + pending) {
                if (int32_t s = PassStretch(start, uint64_t(text + i - start)); s != 0 && rc == 0) rc = s;
                passed_ += pending;
                pending = 0;
                start = text + i;
                const int64_t r = haveDocEdit_ ? PNMGS() : (NextStyleDataRun() == 0 ? 1 : -1);
                if (r != 0) break;
            }
            ++pending;
        }
        // Sends what is left of this piece. A run that starts exactly at its end waits for the
        // first character of the next piece. Continuation bytes that open a piece are passed on
        // uncounted, so a character split between two calls counts once.
        if (int32_t s = PassStretch(start, uint64_t(text + len - start)); s != 0 && rc == 0) rc = s;
        passed_ += pending;
        return rc;
    }

    int32_t rc = 0;
    if (sigText_ && !signatureSuppressed_ && !signatureAdded_) {
        // Set before anything is sent, so a repeated end call does not add the signature twice.
        signatureAdded_ = true;
        const uint64_t sigLen = ZPGetHandleSize64(sigText_);
        // Text and styles are copied out of their handles, because MergeSignature may swap the
        // text for a converted one.
        std::vector<char> sig(sigLen);
        std::vector<uint8_t> sigDoc(ZPGetHandleSize64(sigDocEdit_));
        if (const void* s = ZPLockHandle(sigText_)) {
            std::memcpy(sig.data(), s, sig.size());
            ZPUnlockHandle(sigText_);
        }
        if (const void* s = ZPLockHandle(sigDocEdit_)) {
            std::memcpy(sigDoc.data(), s, sigDoc.size());
            ZPUnlockHandle(sigDocEdit_);
        }
        // If there was neither a stored document nor any text, the signature becomes the document,
        // with its own styles and character set. Otherwise it follows the body: plainly when the
        // body has no usable styles, or after MergeSignature has joined the two. If the merge
        // fails, the signature is left out and the error returned.
        if (!haveDocEdit_ && passed_ == 0) {
            rc = DocEditData(sigDoc.data(), sigDoc.size());
            if (rc == 0) {
                if (sigCS_ != 0) SetSrcCharSet(sigCS_);
                if (!sig.empty()) rc = BodyData(sig.data(), sig.size());
            }
        } else if (!haveDocEdit_ || loadFailed_ || (rc = MergeSignature(sigDoc, &sig)) == 0) {
            // These two characters fill the two-character run that MergeSignature puts in front of
            // the signature's runs. Changing the number in one place alone would shift all of the
            // signature's formatting.
            rc = BodyData("\r\r", 2);
            if (rc == 0 && !sig.empty()) rc = BodyData(sig.data(), sig.size());
        }
    }
    // The end is reported to the partner even after an error, so that it can finish its output.
    if (int32_t s = partner_->Body(nullptr, 0); s != 0 && rc == 0) rc = s;
    body_.clear();
    legacy_ = tStyleData();
    return rc;
}

namespace {

// A picture of the signature, copied with its name, title and image into the document the
// signature joins, so that the partner shows it as it shows the body's pictures. -1 for any
// other object.
int32_t CarrySignaturePicture(const tStyledDoc& from, int32_t index, tStyledDoc* to) {
    uint8_t ob[34];
    if (!from.GetBaseObject(index, ob) || DocRecGet32(ob, 0) != 49) return -1;
    auto text = [&](uint32_t offset, std::string* out) {
        const std::vector<uint8_t>* r = from.Record(DocRecGet32(ob, offset));
        if (!r) return false;
        out->assign(r->begin(), r->end());
        // Cuts the string at its first zero byte, if it has one.
        out->resize(strnlen(out->c_str(), out->size()));
        return true;
    };
    std::string name, title;
    const bool hasName = text(26, &name), hasTitle = text(10, &title);
    const std::vector<uint8_t>* image = from.Record(DocRecGet32(ob, 6));
    // These three numbers refer to records of the signature's document and mean nothing in the
    // other one. AddObject gets the contents themselves instead.
    for (uint32_t offset : {6u, 10u, 26u}) DocRecSet32(ob, offset, -1);
    return to->AddObject(ob, nullptr, 0, hasName ? name.c_str() : nullptr, hasTitle ? title.c_str() : nullptr, nullptr,
                         nullptr, nullptr, image && !image->empty() ? image->data() : nullptr,
                         image ? uint32_t(image->size()) : 0);
}

}  // namespace

// Appends the signature's runs to the loaded document after a two-character run in the style of
// the body's last text run, and reloads the tables. sigChars: characters of the signature text.
int32_t CDTMG::MergeSignature(const std::vector<uint8_t>& sigDoc, std::vector<char>* sigText) {
    // The stored form of the current document: the body was never changed, only the header needs
    // writing back.
    std::vector<uint8_t> stored;
    static constexpr uint8_t kWidths[13] = {2, 4, 4, 4, 4, 4, 4, 4, 4, 4, 2, 4, 4};
    for (int i = 0; i < 13; ++i)
        for (int b = kWidths[i] - 1; b >= 0; --b) stored.push_back(uint8_t(uint32_t(hdr_[i]) >> (8 * b)));
    stored.insert(stored.end(), body_.begin(), body_.end());
    tStyledDoc a, b;
    // Both documents are rebuilt as local copies, a for the body and b for the signature. rdoc_
    // stays untouched until the joined document is complete, so a failure up to there leaves the
    // loaded tables as they were.
    if (a.SetData(std::move(stored), 13, 20000) != 0 ||
        b.SetData(sigDoc.data(), sigDoc.size(), 13, 20000) != 0)
        return kDTErrTooShort;

    uint8_t st[60];
    bool added = false;
    for (int32_t r = a.RunCount() - 1; r >= 0 && !added; --r) {
        tRunRecord run;
        if (!a.GetRunRecord(r, &run) || !a.GetStyle(run.style, st) || DocRecGet32(st, 0) != 208) continue;
        // Strips the copied style down to plain text: no flags, no list section, black on white.
        // Its font, face word and size stay, so the gap looks like the body text.
        DocRecSet32(st, 4, 0);
        DocRecSet32(st, 8, -1);
        for (uint32_t off : {12u, 14u, 18u, 20u}) DocRecSet16(st, off, -1);
        DocRecSet16(st, 16, 0);
        DocRecSet32(st, 22, 0);
        DocRecSet32(st, 26, int32_t(0xFFFFFF00u));
        DocRecSet16(st, 58, 1);
        const int32_t si = a.AddStyle(st);
        // The run covers two characters and has no object. If either call fails, the search goes
        // on with the text run before this one.
        added = si >= 0 && a.AddRunRecord({2, si, -1}) >= 0;
    }
    // The body has no text run to copy from, so a fresh style is used, with the first font if
    // there is one.
    if (!added) {
        InitStyleRecord(st);
        DocRecSet32(st, 0, 208);
        DocRecSet32(st, 4, 8);
        if (a.FontCount() > 0) DocRecSet32(st, 44, 0);
        const int32_t si = a.AddStyle(st);
        if (si < 0 || a.AddRunRecord({2, si, -1}) < 0) return kDTErrNoMemory;
    }

    // A signature in another page than the partner writes is converted here; the partner then
    // reads the text in its own page.
    const uint16_t dst = partner_->DstCharSet();
    // A signature character set of 0 means it is not known; the text is then taken to be in the
    // body's set and is not converted.
    const bool convert = sigCS_ != 0 && sigCS_ != dst;
    const uint16_t fromCP = convert ? sigCS_ : srcCS_;
    std::vector<char> newText;
    size_t pos = 0;
    auto charEnd = [&](size_t from, int64_t chars) {  // byte position after `chars` characters
        size_t i = from;
        for (int64_t c = 0; c < chars && i < sigText->size(); ++c) {
            ++i;
            if (fromCP == kCPUTF8)
                while (i < sigText->size() && (uint8_t((*sigText)[i]) & 0xC0) == 0x80) ++i;
        }
        return i;
    };
    // The signature's runs, with their fonts, tab stops and pictures carried over; lists and
    // other objects of the signature are not carried. No run reaches past the signature text.
    for (int32_t r = 0; r < b.RunCount() && pos < sigText->size(); ++r) {
        tRunRecord run;
        if (!b.GetRunRecord(r, &run)) break;
        const size_t end = charEnd(pos, std::max(run.length, 0));
        const size_t before = newText.size();
        if (!convert) {
            newText.insert(newText.end(), sigText->begin() + ptrdiff_t(pos), sigText->begin() + ptrdiff_t(end));
        } else {
            // Converts at most 1024 bytes at a time. Only the piece that reaches the run's end is
            // flagged as complete, and i advances by the bytes really used, so a character cut at
            // a piece's end can be taken up again in the next round.
            for (size_t i = pos; i < end;) {
                char out[4096];
                uint16_t s = sigCS_, d = dst;
                uint64_t outLen = sizeof out;
                const size_t n = std::min<size_t>(1024, end - i);
                const uint64_t used = CharsetConvert(sigText->data() + i, n, &s, out, &outLen, &d, kLineEndNone,
                                                     i + n == end ? kCSFlagComplete : 0, kNormDefault);
                if (used == 0) {
                    newText.push_back((*sigText)[i++]);  // nothing converts: the byte as it is
                    continue;
                }
                newText.insert(newText.end(), out, out + outLen);
                i += used;
            }
        }
        pos = end;
        int32_t len = 0;
        // The length is counted again from the converted text, in the way BodyData will count it:
        // C3 A9 is one character in UTF-8 and two in any other set.
        for (size_t i = before; i < newText.size(); ++i) len += dst != kCPUTF8 || (uint8_t(newText[i]) & 0xC0) != 0x80;
        int32_t si = -1, oi = -1;
        if (b.GetStyle(run.style, st)) {
            if (DocRecGet32(st, 0) == 209 && run.object >= 0) oi = CarrySignaturePicture(b, run.object, &a);
            if (DocRecGet32(st, 0) != 219) {
                uint8_t font[10];
                int32_t fi = -1;
                // Font and tab stop numbers are only valid inside b. Both are added to a and the
                // style is given the new numbers, or -1 where b has none.
                if (b.GetFont(DocRecGet32(st, 44), font)) {
                    const auto* name = b.Record(DocRecGet32(font, 6));
                    std::string n = name ? std::string(name->begin(), name->end()) : std::string();
                    n = n.substr(0, n.find('\0'));
                    fi = a.AddFont(font, name ? n.c_str() : nullptr);
                }
                DocRecSet32(st, 44, fi);
                const auto* tabs = b.Record(DocRecGet32(st, 38));
                DocRecSet32(st, 38, tabs ? a.AddRecord(tabs->data(), uint32_t(tabs->size())) : -1);
            }
            // With section -1, SendNumSpec sends an empty list spec for this run.
            DocRecSet16(st, 18, -1);
            si = a.AddStyle(st);
        }
        // A run whose style could not be read is added all the same, with style -1, because its
        // length is needed to place the runs after it.
        if (a.AddRunRecord({len, si, oi}) < 0) return kDTErrNoMemory;
        if (!Progress()) return kDTErrStopped;
    }

    std::vector<uint8_t> out;
    if (!a.GetData(&out, 13, 20000) || out.size() < kDocHeaderSize) return kDTErrTooShort;
    const int64_t keepRun = nextRun_;
    // Clearing this makes DocEditData read a header again instead of appending to the old body,
    // and a run count of 0 keeps it from refusing the data as already failed.
    haveDocEdit_ = false;
    const int64_t savedCount = runCount_;
    runCount_ = 0;
    if (int32_t rc = DocEditData(out.data(), out.size()); rc != 0) {
        runCount_ = savedCount;
        return rc;
    }
    if (int32_t rc = LoadTables(); rc != 0) return rc;
    // The walk goes on where the body left off, so runs already sent are not repeated. runBase_ is
    // not touched either, and positions count on from the body.
    nextRun_ = keepRun;
    // The caller's text is replaced only now, after everything else has worked.
    sigText->swap(newText);
    // From here on the text is in the partner's own set. Both sides must be told: the partner to
    // read it correctly, and this object because BodyData counts characters by it.
    if (convert) {
        partner_->SetSrcCharSet(dst);
        SetSrcCharSet(dst);
    }
    return 0;
}

// Returns the number of bytes copied, so 0 is a record that exists but is empty, and -1 a missing
// one. On failure the output is left as it was.
int64_t CDTMG::CopyRecord(int32_t i, std::vector<uint8_t>* out) const {
    uint32_t len = 0;
    const uint8_t* r = FindRecord(i, &len);
    if (!r || !out) return -1;
    out->assign(r, r + len);
    return int64_t(len);
}

// Adds a zero byte only if the record does not already end in one, and counts it in the result:
// the two bytes of "ab" give 3, and an empty record gives 1.
int64_t CDTMG::CopyRecordString(int32_t i, std::vector<uint8_t>* out) const {
    if (CopyRecord(i, out) < 0) return -1;
    if (out->empty() || out->back() != 0) out->push_back(0);
    return int64_t(out->size());
}

// Looks up an object in the main table and copies its name into the caller's buffer, shortened to
// size - 1 bytes so that the terminator fits. info->name then points to that buffer, so the buffer
// must live as long as info is used.
bool CDTMG::GetObjectInfo(int32_t i, tObjectInfo* info, char* name, uint32_t size) const {
    if (!info || !name || size == 0 || i == -1) return false;
    uint8_t obj[34];
    if (!rdoc_.GetBaseObject(i, obj)) return false;
    const int32_t nameRec = DocRecGet32(obj, 26);
    const int32_t attachment = DocRecGet32(obj, 22);
    uint32_t len = 0;
    if (const uint8_t* r = FindRecord(nameRec, &len)) {
        const void* z = std::memchr(r, 0, len);
        size_t n = z ? size_t(static_cast<const uint8_t*>(z) - r) : len;
        if (n > size - 1) n = size - 1;
        std::memcpy(name, r, n);
        name[n] = 0;
    } else if (attachment != -1) {
        name[0] = 0;
    }
    const int16_t type = DocRecGet16(obj, 4);
    // Only the type code, the attachment number and the name are set; the other fields of info
    // keep what the caller put there.
    info->typeCode = type >= 1 && type <= 41 ? TypeIndexToCode(type) : 0;
    info->attachmentId = attachment;
    info->name = name;
    return true;
}
