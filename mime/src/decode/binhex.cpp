// The BinHex 4.0 file decoder: the BinHex text (possibly carried in quoted-printable or base64)
// is decoded, run-length expanded and split into header, data fork and resource fork; the header
// creates the attachment, the forks go to it through BufferData, and each fork's CRC is checked.
#include <strings.h>

#include <cstring>
#include <new>

#include "charset/crc.h"
#include "mime/content_headers.h"
#include "mime/immimein.h"
#include "mime/xferdecoder.h"

namespace {

// Decodes a BinHex stream piece by piece, keeping its state between calls so that input may be
// split anywhere. PutLine and PutData undo the transfer encoding through QPText, Base64Text or
// Text, and all three feed Char. Char finds the text between its colons and joins groups of four
// characters into bytes, Byte expands runs, and StreamByte sorts the result into header, forks and
// checksums by position. Output collects fork bytes into blocks for the part. A final call with
// null data is needed to flush what is held and to end forks that were cut short.
struct BinHexAlphabet {
    int8_t v[256];
    BinHexAlphabet() {
        memset(v, -1, sizeof v);
        // The position in this string is the character's 6-bit value: '!' is 0 and 'r' is 63. All
        // other bytes stay at -1 and are skipped by Char.
        const char* a = "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";
        for (int i = 0; i < 64; i++) v[uint8_t(a[i])] = int8_t(i);
    }
};
const BinHexAlphabet kBinHex;

int8_t BinHexBase64Value(uint8_t c) {
    if (c >= 'A' && c <= 'Z') return int8_t(c - 'A');
    if (c >= 'a' && c <= 'z') return int8_t(c - 'a' + 26);
    if (c >= '0' && c <= '9') return int8_t(c - '0' + 52);
    if (c == '+') return 62;
    if (c == '/') return 63;
    // Padding gets a value of its own outside 0 to 63, so that Base64Text can tell it from data.
    if (c == '=') return 64;
    return -1;
}

int BinHexHexDigit(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The casts come before the shifts, since shifting a byte of 0x80 or more left by 24 as a signed
// int could overflow.
uint32_t BinHexBE32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// The record's name for a warning: length-prefixed, and no NUL follows a name of 23 characters.
int BinHexNameLength(const tAttachFileInfo& info) { return info.name[0] > 23 ? 23 : info.name[0]; }
const char* BinHexName(const tAttachFileInfo& info) { return reinterpret_cast<const char*>(info.name + 1); }

}  // namespace

CMXDBinHex::CMXDBinHex() {
    memset(&info, 0, sizeof info);
    memset(out, 0, sizeof out);
}

// The header buffer is normally released after the header checksum. This covers a stream that
// stopped before that point.
CMXDBinHex::~CMXDBinHex() { delete[] header; }

CMIMEPartDecoder* CMXDBinHex::SetPartDecoder(CMIMEPartDecoder* p) {
    // A missing encoding or an unknown one gives 3. PutLine and PutData test only for 1 and 2, so
    // 0 and 3 are both read as plain text.
    target = part = p;
    const char* e = p ? p->GetEncoding() : nullptr;
    if (!e) encoding = 3;
    else if (strcasecmp(e, "quoted-printable") == 0) encoding = 1;
    else if (strcasecmp(e, "base64") == 0) encoding = 2;
    else if (strcasecmp(e, "7bit") == 0 || strcasecmp(e, "8bit") == 0) encoding = 0;
    else encoding = 3;
    return p;
}

void CMXDBinHex::SetAcceptableHTMLErrors(uint32_t mask) {
    if (part) part->SetAcceptableHTMLErrors(mask);
}

// The checksum covers the fork bytes after run expansion. A full block is passed on at once, so
// out never holds more than kBlock bytes.
void CMXDBinHex::Output(uint8_t b) {
    crc = CRC16Update(crc, &b, 1);
    out[outPos++] = b;
    if (outPos == kBlock) {
        if (part) part->BufferData(outFork, out, outPos);
        outPos = 0;
    }
}

// Hands over the incomplete last block and then ends the fork with a null call. For a fork that
// has no bytes the null call alone is made.
void CMXDBinHex::EndFork(int fork) {
    if (part) {
        if (outPos) part->BufferData(fork, out, outPos);
        part->BufferData(fork, nullptr, 0);
    }
    outPos = 0;
    if (fork == kDataFork) dataEnded = true;
    else resEnded = true;
}

// Runs when the last header byte has arrived. The layout is a length byte, n name bytes, a version
// byte and 18 bytes of fields, n + 20 in all.
void CMXDBinHex::HeaderDone() {
    const uint8_t n = header[0];
    const uint8_t* after = header + 1 + n + 1;  // past the name and the version
    memset(&info, 0, sizeof info);
    // The record has room for 23 name characters, so a longer name is shortened there. The full
    // name still goes to the part below.
    uint8_t shown = n > 23 ? 23 : n;
    info.name[0] = shown;
    memcpy(info.name + 1, header + 1, shown);
    info.fileType = BinHexBE32(after);
    info.creator = BinHexBE32(after + 4);
    info.finderFlags = uint16_t(after[8] << 8 | after[9]);
    info.dataLength = BinHexBE32(after + 10);
    info.resourceLength = BinHexBE32(after + 14);
    // End positions count from the start of the decoded stream, with two checksum bytes after the
    // header and after each fork. For a name of 8, 100 data bytes and no resource bytes, the data
    // ends at 130, its checksum at 132, the resource fork also at 132 and its checksum at 134.
    dataEnd = uint64_t(n) + 22 + info.dataLength;
    dataCRCEnd = dataEnd + 2;
    resEnd = dataCRCEnd + info.resourceLength;
    resCRCEnd = resEnd + 2;
    // The length is a single byte, so 255 characters and the NUL are the most that can be needed.
    char name[256];
    memcpy(name, header + 1, n);
    name[n] = 0;
    int16_t icon = part && part->decoder ? part->decoder->IconForFileName(name) : 0;
    if (part) part->Attachment(name, &info, icon, 10000);
    attachmentMade = true;
}

// The stages run from the length byte (0) through header, header checksum, data, data checksum,
// resource and resource checksum to done (7). The count already includes the current byte, so a
// comparison with an end position is true on the last byte of a section.
void CMXDBinHex::StreamByte(uint8_t b) {
    streamCount++;
    switch (stage) {
        case 0:
            header = new (std::nothrow) uint8_t[size_t(b) + 20];
            if (!header) {
                // The stage stays 0 here, and the run loop in Byte looks for exactly this
                // combination to stop.
                finished = 1;
                return;
            }
            header[0] = b;
            headerPos = 1;
            headerEnd = uint64_t(b) + 20;
            headerCRCEnd = headerEnd + 2;
            stage = 1;
            return;
        case 1:
            header[headerPos++] = b;
            if (streamCount == headerEnd) {
                HeaderDone();
                stage = 2;
            }
            return;
        case 2:
            if (streamCount == headerCRCEnd) {
                // HeaderDone has copied what it needs, so the buffer can go.
                delete[] header;
                header = nullptr;
                outFork = kDataFork;
                crc = 0;
                dataBegun = true;
                // An empty data fork skips stage 3. That stage takes a byte before it compares, so
                // it would swallow a checksum byte and miss its end position.
                stage = dataEnd == headerCRCEnd ? 4 : 3;
            }
            return;
        case 3:
            Output(b);
            if (streamCount == dataEnd) stage = 4;
            return;
        case 4:
            storedCRC = uint16_t(storedCRC << 8 | b);
            if (streamCount == dataCRCEnd) {
                // A mismatch only adds a warning. The fork's bytes have gone to the part by then
                // or follow with EndFork, and decoding goes on.
                if (storedCRC != crc && part && part->decoder)
                    part->decoder->AddWarning("BinHex data fork CRC mismatch in %.*s", BinHexNameLength(info),
                                              BinHexName(info));
                // The rest of the data fork has to leave the buffer before outFork and the
                // checksum are switched to the resource fork, since both forks share them.
                EndFork(kDataFork);
                outFork = kResourceFork;
                crc = 0;
                storedCRC = 0;
                resBegun = true;
                stage = resEnd == dataCRCEnd ? 6 : 5;
            }
            return;
        case 5:
            Output(b);
            if (streamCount == resEnd) stage = 6;
            return;
        case 6:
            storedCRC = uint16_t(storedCRC << 8 | b);
            if (streamCount == resCRCEnd) {
                if (storedCRC != crc && part && part->decoder)
                    part->decoder->AddWarning("BinHex resource fork CRC mismatch in %.*s",
                                              BinHexNameLength(info), BinHexName(info));
                EndFork(kResourceFork);
                finished = 1;
                // Tells the final null call that the forks are complete, so it does not end them
                // again.
                forksEnded = 1;
                stage = 7;
            }
            return;
        default:
            return;
    }
}

// Expands runs, where 0x90 and a count follow the byte to be repeated. The bytes 41 90 05 give
// five times 41: one was passed on already, and the loop adds four. The pair 90 00 stands for a
// plain 0x90. The marker is remembered, so the count may come in a later call.
void CMXDBinHex::Byte(uint8_t b) {
    if (runMarker) {
        runMarker = 0;
        if (b == 0) {
            // A literal 0x90 can itself be repeated: 90 00 90 03 gives three of them.
            lastByte = 0x90;
            StreamByte(0x90);
        } else {
            // A run stops when the stream is complete or cannot go on.
            for (int i = 1; i < b && stage != 7 && !(stage == 0 && finished); i++) StreamByte(lastByte);
        }
        return;
    }
    if (b == 0x90) {
        runMarker = 1;
        return;
    }
    lastByte = b;
    StreamByte(b);
}

void CMXDBinHex::FinishEarly() {
    // The data ended before the forks did: every fork begun is ended with what it holds.
    if (!forksEnded && attachmentMade) {
        if (part && part->decoder)
            part->decoder->AddWarning("BinHex file %.*s ended early", BinHexNameLength(info), BinHexName(info));
        // The data fork must come first. If it is still open, the bytes waiting in out belong to
        // it, and the resource fork is then ended empty. If it is closed, they belong to the
        // resource fork.
        if (!dataEnded) EndFork(kDataFork);
        if (!resEnded) EndFork(kResourceFork);
    }
    forksEnded = 1;
    finished = 1;
}

// The characters of a group not completed when the text closes still give their whole bytes.
void CMXDBinHex::Char(uint8_t c) {
    if (finished) return;
    if (!started) {
        if (c == '\r' || c == '\n') {
            // CR LF counts as one line end, because an LF right after a CR is not counted. Blank
            // lines count too.
            if (c == '\r' || !crHeld) linesBefore++;
            crHeld = c == '\r';
            lineStart = true;
            if (linesBefore >= 10) {
                // Not BinHex: nothing is produced.
                started = finished = forksEnded = 1;
            }
            return;
        }
        crHeld = false;
        // Only a colon at the beginning of a line opens the text. One in the middle of an
        // introductory sentence is passed over.
        if (c == ':' && lineStart) started = 1;
        lineStart = false;
        return;
    }
    // A group of k characters holds k - 1 whole bytes. Two characters carry 12 bits and give one
    // byte, three carry 18 bits and give two, and a single one gives none.
    auto close = [this] {
        uint8_t g[4] = {group[0], group[1], group[2], group[3]};
        int k = groupCount;
        groupCount = 0;
        if (k >= 2) Byte(uint8_t(g[0] << 2 | g[1] >> 4));
        if (k >= 3 && !finished) Byte(uint8_t(g[1] << 4 | g[2] >> 2));
        finished = 1;
    };
    if (c == '\r' || c == '\n') {
        // A colon that is alone on its line turns out to be the closing mark once the line ends.
        if (colonHeld) close();
        colonHeld = false;
        lineStart = true;
        return;
    }
    if (c == ':') {
        if (lineStart) {
            // It is not yet clear whether this colon closes the text or merely begins a line, so
            // the decision waits for the next character.
            colonHeld = true;
            lineStart = false;
        } else {
            close();
        }
        return;
    }
    colonHeld = false;  // the ':' began a line that goes on: a line mark, skipped
    lineStart = false;
    int v = kBinHex.v[c];
    // Blanks and other characters outside the alphabet are dropped without disturbing the group.
    if (v < 0) return;
    group[groupCount++] = uint8_t(v);
    if (groupCount < 4) return;
    groupCount = 0;
    // Four 6-bit values make three bytes. The values 1, 2, 3 and 4 give 4, 32 and 196, where the
    // casts cut off the bits that belong to the byte before.
    Byte(uint8_t(group[0] << 2 | group[1] >> 4));
    if (finished) return;
    Byte(uint8_t(group[1] << 4 | group[2] >> 2));
    if (finished) return;
    Byte(uint8_t(group[2] << 6 | group[3]));
}

void CMXDBinHex::Text(const uint8_t* p, size_t n, bool lineEnds) {
    (void)lineEnds;
    for (size_t i = 0; i < n && !finished; i++) Char(p[i]);
}

// Slots in b64 hold -1 while they are free and keep their values between calls, so a quantum may
// be split across lines. Each byte is passed on as soon as its bits are there: "Og" has the values
// 14 and 32 and gives 58, the colon.
void CMXDBinHex::Base64Text(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n && !finished && !b64Done; i++) {
        int v = BinHexBase64Value(p[i]);
        // Line breaks and other foreign characters are skipped.
        if (v < 0) continue;
        int k = 0;
        while (k < 4 && b64[k] >= 0) k++;
        b64[k] = v;
        if (k == 1) {
            Char(uint8_t((b64[0] & 63) << 2 | (b64[1] & 63) >> 4));
        } else if (k == 2) {
            // Padding ends the base64 data, and whatever follows is ignored.
            if (v == 64) b64Done = true;
            else Char(uint8_t(b64[1] << 4 | b64[2] >> 2));
        } else if (k == 3) {
            if (v == 64) b64Done = true;
            else Char(uint8_t(b64[2] << 6 | b64[3]));
            b64[0] = b64[1] = b64[2] = b64[3] = -1;
        }
    }
}

// qpCount is 0 outside an escape, 1 after '=' and 2 when one more character is held in
// qpPending[1]. It lasts between calls, so an escape may be split. The text "=3A" gives 58, the
// colon.
void CMXDBinHex::QPText(const uint8_t* p, size_t n, bool lineEnd) {
    for (size_t i = 0; i < n && !finished; i++) {
        uint8_t c = p[i];
        if (qpCount == 1) {  // after '='
            if (c == '\r' || c == '\n') {
                qpCount = c == '\r' ? 2 : 0;  // a soft break; after CR an LF may follow
                qpPending[1] = '\r';
                continue;
            }
            if (BinHexHexDigit(c) >= 0) {
                qpPending[1] = char(c);
                qpCount = 2;
                continue;
            }
            qpCount = 0;
            // An '=' that starts neither an escape nor a soft break is passed on as ordinary text,
            // together with the character after it.
            Char('=');
            Char(c);
            continue;
        }
        if (qpCount == 2) {
            qpCount = 0;
            if (qpPending[1] == '\r') {
                if (c == '\n') continue;
            } else if (BinHexHexDigit(c) >= 0) {
                Char(uint8_t(BinHexHexDigit(uint8_t(qpPending[1])) << 4 | BinHexHexDigit(c)));
                continue;
            } else {
                // For "=4x" the '=' and the '4' are passed on here, and the 'x' goes on to the
                // code below, because it could itself be an '=' that starts a new escape.
                Char('=');
                Char(uint8_t(qpPending[1]));
            }
        }
        if (c == '=') {
            qpPending[0] = '=';
            qpCount = 1;
            continue;
        }
        Char(c);
    }
    // PutLine hands over lines without their line end, so it is supplied here unless a final '='
    // joins the line to the next one.
    if (lineEnd) {
        if (qpCount == 1) {
            qpCount = 0;  // a final '=': the line goes on in the next one
            return;
        }
        if (qpCount == 2 && qpPending[1] != '\r') {
            Char('=');
            Char(uint8_t(qpPending[1]));
        }
        qpCount = 0;
        Char('\n');
    }
}

int32_t CMXDBinHex::PutLine(const char* line) {
    if (!line) return PutData(nullptr, 0);
    if (finished) return 0;
    const auto* p = reinterpret_cast<const uint8_t*>(line);
    size_t n = strlen(line);
    if (encoding == 1) {
        QPText(p, n, true);
    } else if (encoding == 2) {
        // No line end is added for base64, since its own line breaks mean nothing and those of the
        // BinHex text are inside the encoded data.
        Base64Text(p, n);
    } else {
        lineStart = true;
        Text(p, n, false);
        // The added line end also lets Char recognise a closing colon that stands alone on the
        // line.
        if (!finished) Char('\n');
    }
    return 0;
}

int32_t CMXDBinHex::PutData(const void* data, uint64_t length) {
    if (!data) {
        // The steps at the end follow the path of the data: first a half-read escape, then a held
        // colon, then a partial group, and last the forks. Each may still give bytes to the next.
        if (encoding == 1 && qpCount == 2 && qpPending[1] != '\r' && !finished) {
            Char('=');
            Char(uint8_t(qpPending[1]));
        }
        qpCount = 0;
        // A held ':' at the very end closes the text.
        if (started && !finished && colonHeld) Char('\n');
        if (started && !finished && groupCount) {
            // The text ended without its closing mark: the bytes of a partial group still count.
            uint8_t g[4] = {group[0], group[1], group[2], group[3]};
            int k = groupCount;
            groupCount = 0;
            if (k >= 2) Byte(uint8_t(g[0] << 2 | g[1] >> 4));
            if (k >= 3 && !finished) Byte(uint8_t(g[1] << 4 | g[2] >> 2));
        }
        // Also reached when no BinHex text was found. No attachment has been made then, and
        // FinishEarly just sets its flags. A second null call finds them set and does nothing
        // more.
        if (!forksEnded) FinishEarly();
        return 0;
    }
    if (finished) return 0;
    const auto* p = static_cast<const uint8_t*>(data);
    if (encoding == 1) {
        QPText(p, length, false);
    } else if (encoding == 2) {
        Base64Text(p, length);
    } else {
        lineStart = true;  // each call's data begins a line as far as ':' is concerned
        Text(p, length, true);
    }
    return 0;
}
