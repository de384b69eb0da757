// The MIME encoder's form data: the field-record walkers, the stored Internet headers, the
// form-data part and the end of the message.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <strings.h>

#include "charset/charset.h"
#include "header_lines.h"
#include "mime/content_headers.h"
#include "mime/immime.h"
#include "zp/zp_endian.h"
#include "zp/zp_log.h"
#include "data/object_types.h"

namespace {

// Walks, edits and rebuilds binary field records, and uses them to finish a message. FormData
// collects the records piece by piece in formData_, converting text fields to the Internet code
// page and holding a cut record in formTail_ until the next piece. HandleFormData then walks
// formData_ once, replays a stored header block and sorts calendar fields into the members that
// WriteCalendarPart reads. EndOfMessage closes the body, writes the calendar part, adds the raw
// records as a part if bFormDone is still clear, and ends with the closing boundaries. The swap
// argument seen throughout means big-endian fields; without it they are in host order.
uint16_t Get16(const uint8_t* p, bool swap) {
    if (swap) return uint16_t(p[0] << 8 | p[1]);
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}
// With swap the bytes 00 01 00 00 give 65536. The other branch uses memcpy because a field may
// start at an address that is not aligned for a 32-bit load.
uint32_t Get32(const uint8_t* p, bool swap) {
    if (swap) return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
void Put16(uint8_t* p, uint16_t v, bool swap) {
    if (swap) {
        p[0] = uint8_t(v >> 8);
        p[1] = uint8_t(v);
    } else {
        memcpy(p, &v, 2);
    }
}
// Mirrors Get32, so a number written and read with the same swap value comes back unchanged.
void Put32(uint8_t* p, uint32_t v, bool swap) {
    if (swap) {
        p[0] = uint8_t(v >> 24);
        p[1] = uint8_t(v >> 16);
        p[2] = uint8_t(v >> 8);
        p[3] = uint8_t(v);
    } else {
        memcpy(p, &v, 4);
    }
}

// Stored lines with these names are dropped unless IsRegeneratedHeader is called in stored mode.
const char* const kRegenerated[] = {"Message-id", "X-UID", "Date", "Subject", "X-MG-Form-ID", "To", "Cc", "Bcc",
                                    "From", "X-MG-Forwarded-From", "MIME-Version", "X-Newsreader", "X-Mailer",
                                    "X-MG-Thread-ID"};
// Consulted only when the afterForward argument is set, and then in stored mode too.
const char* const kRegeneratedAfterForward[] = {
    "Disposition-Notification-To", "Disposition-Notification-Options", "Original-Recipient", "Precedence",
    "Priority", "Return-Path", "Reply-To", "X-Priority", "X-MSMail-Priority", "X-MG-Form-ID", "X-MG-Sensitivity",
    "X-MG-Receipt", "X-MG-Icon-ID", "X-MG-SERVER-TZ", "X-MG-Options", "X-MG-MachineGenerated"};

// The line names the header: the name, optional blanks or tabs, a colon.
bool Names(const char* line, const char* name) {
    // The comparison covers just the length of the name, so the colon test is what separates names
    // with a common start: "To" matches "To :" but not "Topic:".
    size_t n = strlen(name);
    if (strncasecmp(line, name, n) != 0) return false;
    const char* p = line + n;
    while (*p == ' ' || *p == '\t') p++;
    return *p == ':';
}

}  // namespace

// Steps over one record. The short form is id and length, two bytes each; the long form is a zero
// word, the id, a 4-byte index and a 4-byte length. The length counts the 2-byte kind plus the
// value, so a short record of length 7 has a 5-byte value and takes 11 bytes. On false, cursor and
// remaining are unchanged, which FormData relies on to find the cut record.
bool CIMMIME::GetNextFormField(const uint8_t** cursor, uint64_t* remaining, bool swap, uint16_t* id, int32_t* index,
                               uint16_t* kind, uint32_t* valueLength, const uint8_t** record) {
    if (!cursor || !*cursor || !remaining || *remaining < 8) return false;
    const uint8_t* p = *cursor;
    uint16_t i = Get16(p, swap);
    uint64_t head;
    uint64_t len;
    int32_t idx = 0;
    if (i == 0) {
        // The long form needs its 12 header bytes and the 2 bytes of kind before anything more is
        // read.
        if (*remaining < 14) return false;
        i = Get16(p + 2, swap);
        idx = int32_t(Get32(p + 4, swap));
        len = Get32(p + 8, swap);
        head = 12;
    } else {
        len = Get16(p + 2, swap);
        head = 4;
    }
    // The sum is made in 64 bits, so a 32-bit length close to its maximum cannot wrap around and
    // pass. Outputs are set only after this test.
    if (i == 0 || len < 2 || head + len > *remaining) return false;
    if (id) *id = i;
    if (index) *index = idx;
    if (kind) *kind = Get16(p + head, swap);
    if (valueLength) *valueLength = uint32_t(len - 2);
    if (record) *record = p;
    *cursor = p + head + len;
    *remaining -= head + len;
    return true;
}

// Adds a typed view to the record. text and value point into the caller's buffer, so they last as
// long as it does, and text has to be read with textLength because no NUL is added.
bool CIMMIME::GetNextFormData(const uint8_t** cursor, uint64_t* remaining, bool swap, tFormField* f) {
    if (!f) return false;
    *f = tFormField();
    const uint8_t* rec = nullptr;
    if (!GetNextFormField(cursor, remaining, swap, &f->id, &f->index, &f->kind, &f->length, &rec)) return false;
    f->record = rec;
    // The cursor already stands behind the record, so the value starts its own length before it.
    f->value = *cursor - f->length;
    switch (f->kind) {
        case 0:
            if (f->length < 1) return false;
            // A length byte below the value's room (the placeholder 255 of a long text included)
            // does not cut the text: the text is the whole value after the length byte.
            f->text = reinterpret_cast<const char*>(f->value + 1);
            f->textLength = f->length - 1;
            break;
        case 80:
        case 100:
        case 107:
            f->text = reinterpret_cast<const char*>(f->value);
            f->textLength = f->length;
            break;
        // Kind 6 is signed and kind 7 unsigned: the bytes FF FF give -1 here and 65535 below.
        case 6:
            if (f->length < 2) return false;
            f->number = int16_t(Get16(f->value, swap));
            break;
        case 7:
            if (f->length < 2) return false;
            f->number = Get16(f->value, swap);
            break;
        case 14:
            if (f->length < 4) return false;
            f->number = int32_t(Get32(f->value, swap));
            break;
        // Other kinds still succeed, with value and length set but neither text nor number filled
        // in.
        default: break;
    }
    return true;
}

// Returns the first numeric match. A result of 0 can mean a stored zero or a missing field. The
// cursor and length are by-value parameters, so the caller's own stay put.
int32_t CIMMIME::GetFormFieldLong(const uint8_t* data, uint64_t length, bool swap, uint16_t id, int32_t index) {
    tFormField f;
    while (GetNextFormData(&data, &length, swap, &f))
        if (f.id == id && f.index == index && (f.kind == 6 || f.kind == 7 || f.kind == 14)) return f.number;
    return 0;
}

// Overwrites the number in place, so no record changes its size or position. The first record with
// this id and index decides the result; later ones are not tried.
int32_t CIMMIME::SetFormFieldLong(uint8_t* data, uint64_t length, bool swap, uint16_t id, int32_t index,
                                  int32_t value) {
    const uint8_t* p = data;
    tFormField f;
    while (GetNextFormData(&p, &length, swap, &f)) {
        if (f.id != id || f.index != index) continue;
        // The walker hands out const pointers; the offset from the start of the buffer leads back
        // to the writable one.
        uint8_t* v = data + (f.value - data);
        if (f.kind == 14) {
            Put32(v, uint32_t(value), swap);
            return 0;
        }
        if (f.kind == 6 && value >= -32768 && value <= 32767) {
            Put16(v, uint16_t(value), swap);
            return 0;
        }
        if (f.kind == 7 && value >= 0 && value <= 65535) {
            Put16(v, uint16_t(value), swap);
            return 0;
        }
        // Reached for a kind that is not numeric or a value out of range, such as 70000 for kind
        // 7; the record is left as it was.
        return kMIMEErrBadCall;
    }
    return kMIMEErrBadCall;
}

// True means the line is to be dropped. Lines without a colon and all Content- fields are dropped
// in every mode; stored mode skips the first list, since such a message keeps its own addresses,
// date and subject.
bool CIMMIME::IsRegeneratedHeader(const char* line, bool afterForward, bool storedMode, bool fromStoredBlock) {
    if (!line || !strchr(line, ':') || strncasecmp(line, "Content-", 8) == 0) return true;
    if (!storedMode)
        for (const char* n : kRegenerated)
            if (Names(line, n)) return true;
    if (afterForward)
        for (const char* n : kRegeneratedAfterForward)
            if (Names(line, n)) return true;
    // A stored header block keeps its own fields, but the encoder still writes the MIME framing
    // and the UID itself.
    if (fromStoredBlock && (Names(line, "MIME-Version") || Names(line, "X-UID"))) return true;
    return false;
}

namespace {

// Appends one field record: the short header when the index is 0 and the length fits 16 bits,
// else the long one.
void PutRecord(std::vector<uint8_t>* out, bool swap, uint16_t id, int32_t index, uint16_t kind, const uint8_t* lenByte,
               const std::string& value) {
    // Counts the kind, the optional length byte and the value: "abc" with a length byte gives 2 +
    // 1 + 3 = 6.
    uint64_t len = 2 + (lenByte ? 1 : 0) + value.size();
    uint8_t h[12];
    size_t hl;
    // The short header has no room for an index, and a zero first word would be read as the mark
    // of the long form, so both cases need the long header.
    if (index == 0 && len <= 0xFFFF && id != 0) {
        Put16(h, id, swap);
        Put16(h + 2, uint16_t(len), swap);
        hl = 4;
    } else {
        Put16(h, 0, swap);
        Put16(h + 2, id, swap);
        Put32(h + 4, uint32_t(index), swap);
        Put32(h + 8, uint32_t(len), swap);
        hl = 12;
    }
    out->insert(out->end(), h, h + hl);
    uint8_t k[2];
    Put16(k, kind, swap);
    out->insert(out->end(), k, k + 2);
    if (lenByte) out->push_back(*lenByte);
    out->insert(out->end(), value.begin(), value.end());
}

}  // namespace

// Takes the records in pieces of any size. A null pointer with length 0 ends the input, and a
// partial record still waiting then is logged and dropped.
int32_t CIMMIME::FormData(const void* data, uint64_t length) {
    LogIMRFCe(5, "CIMMIME::FormData: len=%lu", (unsigned long)length);
    if (!bFormData) {
        bFormData = 1;
        formData_.clear();
        formTail_.clear();
    }
    if (!data) {
        if (length) return kMIMEErrBadCall;
        if (!formTail_.empty()) {
            LogIMRFCe(1, "CIMMIME FormData: Form data has become corrupt (%lu->%lu)", (unsigned long)formTail_.size(),
                      0ul);
            formTail_.clear();
        }
        return 0;
    }
    const uint8_t* p = static_cast<const uint8_t*>(data);
    const uint16_t server = mhdr.CharSet ? mhdr.CharSet : hdr.CharSet;
    const uint16_t inet = GetInternetCodePage(server);
    // With no conversion needed the bytes are appended unparsed, so a record cut between two
    // pieces joins up in formData_ by itself.
    if (server == GetWindowsCodePage(inet)) {
        formData_.insert(formData_.end(), p, p + length);
        return 0;
    }
    // Text records are converted from the server's page to the Internet page; a record cut by the
    // end of the piece waits for the next one.
    std::vector<uint8_t> in(std::move(formTail_));
    formTail_.clear();
    // The held bytes go in front of the new piece: 5 bytes kept from a 20-byte record and the 15
    // that arrive now form one whole record again.
    in.insert(in.end(), p, p + length);
    const bool swap = bigEndianFields != 0;
    const uint8_t* cur = in.data();
    uint64_t left = in.size();
    tFormField f;
    for (;;) {
        const uint8_t* before = cur;
        if (!GetNextFormField(&cur, &left, swap, &f.id, &f.index, &f.kind, &f.length, &f.record)) break;
        f.value = cur - f.length;
        const bool text = (f.kind == 0 && f.length >= 1) || f.kind == 80 || f.kind == 100 || f.kind == 107;
        if (!text) {
            // Other kinds are copied with their header, byte for byte.
            formData_.insert(formData_.end(), before, cur);
            continue;
        }
        f.text = reinterpret_cast<const char*>(f.value + (f.kind == 0 ? 1 : 0));
        f.textLength = f.length - (f.kind == 0 ? 1 : 0);
        std::string conv;
        const uint8_t* src = reinterpret_cast<const uint8_t*>(f.text);
        uint64_t srcLeft = f.textLength;
        // Converts up to 1024 bytes at a time and moves on by the number consumed, so a character
        // split at the edge of a chunk can be taken up again in the next. The last chunk carries
        // the complete flag: 2500 bytes go as 1024, 1024 and 452 when each is used up.
        while (srcLeft) {
            char buf[1024 * 4];
            uint64_t outLen = sizeof buf;
            uint16_t s = server, d = inet;
            uint64_t used = CharsetConvert(src, srcLeft < 1024 ? srcLeft : 1024, &s, buf, &outLen, &d, kLineEndNone,
                                           srcLeft <= 1024 ? kCSFlagComplete : 0, kNormDefault);
            if (used == 0) {
                // Nothing converts: the rest goes as it is.
                conv.append(reinterpret_cast<const char*>(src), srcLeft);
                // Leaving the loop is required, since srcLeft would not shrink any more.
                break;
            }
            conv.append(buf, outLen);
            src += used;
            srcLeft -= used;
        }
        // Kinds 100 and 107 also become kind 0 when the result is this short. The limit is 254
        // because 255 is the placeholder for a longer text.
        if (f.kind != 80 && conv.size() <= 254) {
            uint8_t lb = uint8_t(conv.size());
            PutRecord(&formData_, swap, f.id, f.index, 0, &lb, conv);
        } else if (f.kind == 0) {
            // A text of 300 bytes gets 255 here; readers take its real size from the record
            // length, which PutRecord computes from the converted text.
            uint8_t lb = 255;
            PutRecord(&formData_, swap, f.id, f.index, 0, &lb, conv);
        } else {
            PutRecord(&formData_, swap, f.id, f.index, f.kind, nullptr, conv);
        }
    }
    if (left) {
        LogIMRFCe(5, "CIMMIME FormData:  %lu bytes unprocessed", (unsigned long)left);
        // cur still points at the start of the record that could not be read, so the header is
        // kept along with the data.
        formTail_.assign(cur, cur + left);
    }
    return 0;
}

// A line of the stored header block as it goes out. The block holds its values decoded, in the
// message's code page (a feed item's title, an encoded Subject that came in): 8-bit text goes out
// as encoded words again, never raw in a header (mail readers showed such a Subject garbled).
int32_t CIMMIME::WriteStoredHeaderLine(const std::string& line) {
    const bool eightBit = std::any_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    if (!eightBit) return WriteLine("%.1023s", line.c_str());
    // The field name and the blanks after it (a continuation line: its leading blanks) stay.
    size_t head = 0;
    if (line[0] != ' ' && line[0] != '\t') {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) return WriteLine("%.1023s", line.c_str());
        head = colon + 1;
    }
    while (head < line.size() && (line[head] == ' ' || line[head] == '\t')) head++;
    // The page comes from hdr, then from charset, and is UTF-8 (65001) when neither is set.
    const uint16_t cp = hdr.CharSet ? hdr.CharSet : (charset ? uint16_t(charset) : 65001);
    char* encoded = RFC2047EncodeHeader(line.c_str() + head, cp);
    if (!encoded) return WriteLine("%.1023s", line.c_str());
    std::string text = encoded;
    delete[] encoded;
    std::string first = line.substr(0, head);
    // A line that fits stays one line; a longer one is folded between its encoded words.
    const std::vector<std::string> pieces =
        first.size() + text.size() > 76 ? RFC2047FoldPieces(text) : std::vector<std::string>{text};
    // Puts a blank between the colon and the first encoded word if the stored line had none.
    if (first.empty() || (first.back() != ' ' && first.back() != '\t')) first += ' ';
    int32_t r = 0;
    for (size_t i = 0; i < pieces.size() && r == 0; i++)
        r = WriteLine("%.1023s", ((i == 0 ? first : std::string(" ")) + pieces[i]).c_str());
    return r;
}

// Copies the wanted lines of a stored header block to the output and, for a stored-header message,
// sets up the body from its content type. What follows the block is kept in storedBody_.
int32_t CIMMIME::ReplayStoredHeaders(const char* text, uint32_t length) {
    const bool stored = IsStoredHeaderMessage(&mhdr);
    // A message given with its stored header block keeps its own addresses, date, subject and
    // ids; the encoder still writes the MIME framing itself.
    const bool fromBlock = storedMessage && HasStoredHeaderBlock();
    tContentHeaders ch;
    bool keep = false;  // the verdict of the header a continuation line belongs to
    int returnPaths = 0;
    int32_t r = 0;
    mimehdr::HeaderLines lines(std::string_view(text, length));
    std::string_view next;
    while (lines.Next(&next)) {
        std::string line(next);
        // An empty line ends the header block.
        if (line.empty()) break;
        // The content headers are collected even when headers are not being written, because the
        // type is needed after the loop.
        if (stored) (void)ch.AddHeaderLine(line.c_str());
        if (!(outParts & kOutHeaders)) continue;
        // Only a line that starts a header gets a new verdict. A continuation line follows the
        // last one, so the folded rest of a dropped header does not attach itself to the header
        // before it.
        if (line[0] != ' ' && line[0] != '\t') {
            keep = !IsRegeneratedHeader(line.c_str(), forwardedFromSeen != 0, storedMessage && (stored || fromBlock),
                                        fromBlock);
            // Of several Return-Path lines the first is kept and the others are dropped.
            if (keep && Names(line.c_str(), "Return-Path") && !forwardedFromSeen && ++returnPaths > 1) keep = false;
        }
        if (keep && (r = WriteStoredHeaderLine(line))) return lastResult = r;
    }
    if (const size_t i = lines.Offset(); i < length) storedBody_.assign(text + i, length - i);
    if (stored) {
        (void)ch.AddHeaderLine(nullptr);
        // A block without a content type is treated as text/plain.
        const char* type = ch.Type() ? ch.Type() : "text";
        if (strcasecmp(type, "text") == 0) {
            textFormat = 0;
            snprintf(storedSubtype, 25, "%s", ch.GetSubtype()[0] ? ch.GetSubtype() : "plain");
            bool html = strcasecmp(storedSubtype, "html") == 0;
            if (html) textFormat = 2;
            if ((r = MakeOutbound(html ? 1 : 0, false))) return r;
            textSubtype = storedSubtype;
        } else if (strcasecmp(type, "multipart") == 0) {
            // Takes over the boundary of the stored header, so the delimiter lines written later
            // match the one announced there.
            if (const char* b = FindContentParam(ch.TypeParams(), "boundary")) snprintf(outerBoundary, 80, "%s", b);
        }
    }
    return 0;
}

// Runs over the records at most once per stored header block: bStoredHdrsDone turns later calls
// away. It may change h->FormID to 161 when a calendar is found.
int32_t CIMMIME::HandleFormData(tInetMsgHeader* h) {
    if (!formData_.empty()) {
        if (h->FormID == 0) bFormDone = 1;
        if (h->FormID == 145) return 0;
    }
    if (formData_.empty() || bStoredHdrsDone) return lastResult;
    if (h->FormID != 0 && h->FormID != 145 && h->FormID != 161) return lastResult;
    if (h->ObjType != kObjTypeConfItem && h->ObjType != kObjTypeMessage && h->ObjType != kObjTypeForm) return lastResult;
    // Marks the records as used, which keeps EndOfMessage from also sending them as a form-data
    // part.
    bFormDone = 1;
    const uint8_t* p = formData_.data();
    uint64_t left = formData_.size();
    const bool swap = bigEndianFields != 0;
    tFormField f;
    while (GetNextFormData(&p, &left, swap, &f)) {
        LogIMRFCe(5, "CIMMIME::HandleFormData: RecID=%d, len=%u", int(f.id), unsigned(f.length));
        if (f.id == 8014 && f.length && !bStoredHdrsDone) {
            bStoredHdrsDone = 1;
            const char* t = f.text;
            uint32_t n = f.textLength;
            // These kinds get no text pointer from GetNextFormData, so the raw value is used as
            // the header block.
            if (!t && f.kind >= 1 && f.kind <= 5) {
                t = reinterpret_cast<const char*>(f.value);
                n = f.length;
            }
            if (!t) {
                LogIMRFCe(1, "CIMMIME::HandleFormData: Bogus IS headers!");
                return 0;
            }
            if (int32_t r = ReplayStoredHeaders(t, n)) return r;
        } else if (f.id == 1161) {
            // The calendar is the owner's own.
            bHasField1161 = true;
            // The calendar field may come before or after field 1161. If it came first, its text
            // was filed as a reply source and is moved here; if not, calOwnerPending_ makes the
            // later text go to calOwnText.
            if (!calReplySource.empty() && calOwnText.empty()) {
                calOwnText = std::move(calReplySource);
                calReplySource.clear();
                h->FormID = 161;
            } else if (calOwnText.empty() && calReplySource.empty() && !pVCard) {
                calOwnerPending_ = true;
            }
            if (calStoredText.empty()) calMode = 1;
        } else if (f.id == 1164) {
            uint32_t v = uint32_t(f.number);
            // For a kind that is not numeric, the number is read from the first four bytes of the
            // value in the byte order of the records.
            if (f.kind != 6 && f.kind != 7 && f.kind != 14 && f.value && f.length >= 4) {
                v = swap ? ZPGetBE32(f.value) : ZPGetLE32(f.value);
            }
            if (v == 1) calMode = 2;
        } else if (f.id == kCalFormDataField && calOwnText.empty() && calReplySource.empty() && f.value) {
            std::string text;
            if (!ReadCalFormDataText(f.value, f.length, &text)) {
                LogIMRFCe(2, "CIMMIME::HandleFormData: calendar form data does not unpack (%u bytes)", unsigned(f.length));
                // A calendar that does not unpack is passed over, so the remaining records are
                // still handled.
                continue;
            }
            if (calOwnerPending_ || h->FormID == 161)
                calOwnText = std::move(text);
            else
                calReplySource = std::move(text);
            h->FormID = 161;
        }
    }
    return lastResult;
}

// Returns 0 even after errors; they are left in lastResult, and the later steps still run so that
// the message gets its closing lines.
int32_t CIMMIME::EndOfMessage() {
    LogIMRFCe(5, "CIMMIME::EndOfMessage");
    // No body has begun. With form data or a signature the null Data call handles the empty body;
    // otherwise a blank line ends the headers.
    if (!bBodyStarted) {
        if (bFormData || SignatureLength() > 0) {
            (void)Data(nullptr, 0);
        } else if (outParts & kOutHeaders) {
            (void)WriteLine("%s", "");
        }
    }
    if (bBodyStarted && !textEnded_) (void)Data(nullptr, 0);
    (void)FlushPendingAlt();
    (void)FinishOpenPart();
    // The calendar and the signature pictures have to go out before the outer boundary is closed
    // below, or they would fall outside the multipart.
    if (int32_t r = WriteCalendarPart()) lastResult = r;
    if (int32_t r = WriteSignaturePictures()) lastResult = r;
    (void)FinishOpenPart();
    const bool bounds = (outParts & kOutBoundaries) != 0;
    if (bMIME && outerBoundary[0] && (outParts & (kOutBoundaries | kOutPartHeaders))) {
        // The raw records are attached only if HandleFormData did not use them and the form is not
        // one of the two invitation forms, whose data goes out as a calendar part.
        if (bFormData && !bFormDone && mhdr.FormID != 0 && (outParts & kOutFormData) && mhdr.FormID != 161 &&
            mhdr.FormID != 163) {
            CBSBase64Encode b64;
            b64.Init(out);
            int32_t r = 0;
            // The related group is closed first so that the new part belongs to the outer
            // multipart. Clearing the boundary prevents a second closing line further down.
            if (bounds && relatedBoundary[0]) {
                r = WriteLine("%s", "");
                if (!r) r = WriteLine("--%s--", relatedBoundary);
                relatedBoundary[0] = 0;
            }
            if (!r && bounds) r = WriteLine("%s", "");
            if (!r && bounds) r = WriteLine("--%s", outerBoundary);
            if (!r && (outParts & kOutPartHeaders)) {
                r = WriteLine("Content-Type: application/x-MG-Form-Data");
                if (!r) r = WriteLine("Content-Transfer-Encoding: base64");
                if (!r) r = WriteLine("%s", "");
            }
            if (!r && !formData_.empty()) r = b64.Write(formData_.data(), formData_.size());
            // The null write ends the base64 data, so bytes still held for an incomplete group of
            // three are written.
            if (!r) r = b64.Write(nullptr, 0);
            if (r) lastResult = r;
        }
        if (bounds) {
            if (relatedBoundary[0]) {
                (void)WriteLine("%s", "");
                (void)WriteLine("--%s--", relatedBoundary);
                relatedBoundary[0] = 0;
            }
            (void)WriteLine("%s", "");
            (void)WriteLine("--%s--", outerBoundary);
        }
    }
    DeleteTranslators();
    (void)FinishSMIME();
    if (SigningStageOn())
        if (int32_t r = FinishSigningStage()) lastResult = r;
    // A line with a single dot ends the message. A nested message gets none, since the message
    // around it goes on.
    if (!bNested && out) (void)out->WriteLine(".", 1);
    return 0;
}
