// Body-part encoders: the writers of one attachment as a MIME part (or, outside MIME, as a
// uuencoded block), the attachment information they read, the boundary and Content-ID makers,
// and the encoder's lists of attachment records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "data/ml_item.h"
#include "doc/docbuf.h"
#include <vector>

// Status codes of the body-part encoders.
enum : int32_t {
    kBPErrNoObject = 7000,   // no memory for the stream, or no stream or sink where one is needed
    kBPErrBadCall = 7001,    // an encoder that needs MIME mode opened without it
    kBPErrFinished = -1,     // data after the part's stream was finished
};

// The attachment information of an attachment event. The 58-byte descriptor carries, big-endian:
// Mac type (0), Mac creator (4), Finder flags (8), the short name length-prefixed in 32 bytes
// (10), the data fork length (42), the resource fork length (46), the creation (50) and
// modification (54) dates in seconds since 1904-01-01.
struct tAttachmentInfo {
    uint32_t macType = 0;
    uint32_t macCreator = 0;
    uint16_t finderFlags = 0;
    uint8_t name[32] = {0};
    uint64_t dataLength = 0;
    uint64_t resLength = 0;
    uint32_t created = 0;
    uint32_t modified = 0;
};
constexpr size_t kAttachmentDescriptorSize = 58;
// Reads a descriptor (null gives an empty record).
tAttachmentInfo ReadAttachmentDescriptor(const uint8_t* descriptor);
// Writes one (the inverse of ReadAttachmentDescriptor).
void WriteAttachmentDescriptor(const tAttachmentInfo& info, uint8_t* descriptor);

constexpr uint32_t kMacUnknownCode = 0x3F3F3F3Fu;  // "????"

class CBodyPart {
public:
    CBodyPart(int mime, int noPartHeaders) : bMIME(mime), bNoPartHeaders(noPartHeaders) {}
    virtual ~CBodyPart() = default;
    CBodyPart(const CBodyPart&) = delete;
    CBodyPart& operator=(const CBodyPart&) = delete;

    // Stores the sink and the Content-ID (with its angle brackets; null or empty for none).
    [[nodiscard]] virtual int32_t Open(CDocBuf* sink, const char* contentID);
    // The part's header lines. charset: the code page of the file name.
    [[nodiscard]] virtual int32_t WriteHeaders(const char*, uint16_t, const tAttachmentInfo*) {
        return 0;
    }
    // (null, 0) ends a fork.
    [[nodiscard]] virtual int32_t ResFork(const void*, uint64_t) { return 0; }
    [[nodiscard]] virtual int32_t DataFork(const void*, uint64_t) { return 0; }
    virtual void Close() {}

    const char* ContentID() const { return contentID; }
    // The type the part is written under when the type list names none for its file name (the
    // data's own type, known by its bytes); null or empty for application/octet-stream.
    void SetFallbackType(const char* type) { snprintf(fallbackType_, sizeof fallbackType_, "%s", type ? type : ""); }

protected:
    // Shared header pieces: the name as an RFC 2047 value when it needs one (else as given), the
    // MIME type from the configuration's list ("application/octet-stream" when none), the Mac
    // codes as parameters when present, and the folding of a header line.
    struct Names {
        char encoded[1024];
        char type[80];
    };
    void PrepareNames(const char* fileName, uint16_t charset, const tAttachmentInfo* info, bool typeFromEncoded,
                      Names* out) const;
    static bool HasMacCodes(const tAttachmentInfo* info);
    // Appends text to line (at most 255 characters); when the test says the line would grow too
    // long, the line built so far is written first and text starts the next line.
    [[nodiscard]] int32_t Append(char* line, size_t* len, bool breakFirst, const char* text);
    [[nodiscard]] int32_t Put(const char* text);
    [[nodiscard]] int32_t DispositionAndID(const char* encodedName, size_t extra);

    CDocBuf* sink = nullptr;
    int bMIME;
    int bNoPartHeaders;
    char contentID[129] = {0};
    char fallbackType_[80] = {0};
};

// Base64 parts (MIME only).
class CBPB64Encode : public CBodyPart {
public:
    using CBodyPart::CBodyPart;
    [[nodiscard]] int32_t Open(CDocBuf* sink, const char* contentID) override;
    [[nodiscard]] int32_t WriteHeaders(const char* fileName, uint16_t charset, const tAttachmentInfo* info) override;
    [[nodiscard]] int32_t ResFork(const void*, uint64_t) override { return 0; }
    [[nodiscard]] int32_t DataFork(const void* data, uint64_t length) override;

private:
    std::unique_ptr<CBSBase64Encode> stream_;
};

// Text parts: quoted-printable (qp set) or passed through with normalised line ends.
class CBPTextEncode : public CBodyPart {
public:
    CBPTextEncode(int mime, int noPartHeaders, int qp) : CBodyPart(mime, noPartHeaders), bQP(qp) {}
    [[nodiscard]] int32_t Open(CDocBuf* sink, const char* contentID) override;
    [[nodiscard]] int32_t WriteHeaders(const char* fileName, uint16_t charset, const tAttachmentInfo* info) override;
    [[nodiscard]] int32_t ResFork(const void*, uint64_t) override { return 0; }
    [[nodiscard]] int32_t DataFork(const void* data, uint64_t length) override;

private:
    int bQP;
    std::unique_ptr<CBytStrm> stream_;
};

// uuencoded parts, in MIME (x-uuencode) or as a bare "begin 666" block.
class CBPUUEncode : public CBodyPart {
public:
    using CBodyPart::CBodyPart;
    [[nodiscard]] int32_t Open(CDocBuf* sink, const char* contentID) override;
    [[nodiscard]] int32_t WriteHeaders(const char* fileName, uint16_t charset, const tAttachmentInfo* info) override;
    [[nodiscard]] int32_t ResFork(const void*, uint64_t) override { return 0; }
    [[nodiscard]] int32_t DataFork(const void* data, uint64_t length) override;

private:
    std::unique_ptr<CBytStrm> stream_;
};

// "--=_--%08lx.%08lx.%08lx" from three values; the inner boundaries of a message take them from
// the message's own ids and a counter kept by the encoder, so one message always encodes alike.
void FormatBoundary(char* buffer, size_t size, uint32_t a, uint32_t b, uint32_t c);
// A boundary for parts outside any message (the local time, the task tick count and a
// process-wide counter).
void MakePartBoundary(char* buffer, size_t size);
// The base64 of the name, '@' and the whole domain; the name is cut so the domain always fits.
// Nothing is written when name, domain or buffer is null.
void MakeContentID(const char* name, const char* domain, char* buffer, size_t size);
// Eight upper-case hexadecimal digits of a four-character code, high byte first.
void FormatMacTypeHex(char* buffer, size_t size, uint32_t code);

// A list of attachment records that owns them.
class CAttList {
public:
    CAttList() = default;
    ~CAttList() { DisposeAll(); }
    CAttList(const CAttList&) = delete;
    CAttList& operator=(const CAttList&) = delete;

    // Takes ownership when it returns true.
    bool Add(MLItem* record);
    // One walk from the first record: null after the last, and for every later call.
    MLItem* Next();
    // The record at the cursor (the first before a walk), null once the walk has ended.
    MLItem* Current();
    // By index (at once), else by name (field 8010, byte for byte): the first match without an
    // index, the last with an index no record has. The cursor does not move.
    MLItem* Find(const char* name, int32_t index, bool haveIndex);
    void DisposeAll();
    int32_t Count() const { return int32_t(list_.size()); }

private:
    std::vector<std::unique_ptr<MLItem>> list_;
    size_t cursor_ = 0;
    bool bPassDone = false;
    bool started_ = false;
    int32_t nAdded = 0;
};
