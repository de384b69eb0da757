// Body-part encoders for Macintosh files, which carry a resource fork and Finder information
// besides their data: BinHex 4.0 ("application/mac-binhex40"), MacBinary II in base64
// ("application/x-macbinary") and AppleDouble ("multipart/appledouble", RFC 1740) or, for a file
// without data, AppleSingle ("application/applefile").
//
// Each format has a fixed order of the forks (BinHex and MacBinary: data, then resource;
// AppleDouble: resource in the header part, then data). The forks may arrive in either order: the
// one that comes early is kept in memory until the fork before it has ended. A fork ended short
// of the length its header announced is padded with zero bytes, and bytes beyond the announced
// length are refused (7001), so the written file always matches its own header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "mime/bodypart.h"
#include "mime/bytestreams.h"

// CRC-16 with polynomial 0x1021 and initial value 0 (CRC-16/XMODEM), the checksum of BinHex 4.0
// and of the MacBinary II header. crc carries a running value between pieces.
uint16_t MacCRC16(const void* data, size_t length, uint16_t crc = 0);

// Seconds from 1904-01-01 to 2000-01-01: the AppleSingle/AppleDouble dates count from 2000.
constexpr uint32_t kMacEpoch2000 = 0xB492F400u;

// The 128-byte MacBinary II header of a file.
void MakeMacBinaryHeader(const tAttachmentInfo& info, uint8_t out[128]);
// The BinHex 4.0 file header without its CRC (name, version, type, creator, flags, lengths).
std::vector<uint8_t> MakeBinHexHeader(const tAttachmentInfo& info);
// The AppleSingle (empty data fork) or AppleDouble header with the file name, dates and Finder
// information entries and a resource-fork entry of info.resLength bytes that follows it.
std::vector<uint8_t> MakeAppleFileHeader(const tAttachmentInfo& info);

// The common fork handling of the three encoders: fork 1 goes out first, fork 2 after it.
class CMacForkPart : public CBodyPart {
public:
    using CBodyPart::CBodyPart;
    ~CMacForkPart() override;
    [[nodiscard]] int32_t ResFork(const void* data, uint64_t length) override;
    [[nodiscard]] int32_t DataFork(const void* data, uint64_t length) override;
    // Completes a file whose end calls did not all come (also done by the destructor).
    void Close() override;

protected:
    enum Fork { kFirst = 0, kSecond = 1 };
    // Which fork of the format the resource fork is.
    virtual Fork ResourceIs() const = 0;
    // The announced lengths, set by WriteHeaders.
    void SetLengths(uint64_t resLength, uint64_t dataLength);
    // Format hooks: the start of a fork's bytes, its bytes, its end and the end of the file.
    virtual int32_t BeginFork(Fork) { return 0; }
    virtual int32_t ForkBytes(Fork f, const uint8_t* data, size_t length) = 0;
    virtual int32_t EndFork(Fork f) = 0;
    virtual int32_t Finish() = 0;
    // Whether the byte count of this fork is fixed by a header (extra bytes refused, short forks padded).
    virtual bool LengthIsFixed(Fork) const { return true; }
    bool Finished() const { return finished_; }
    // The header has been written: from now on fork bytes may go out (a fork announced empty
    // is completed at once).
    int32_t Start();
    int32_t Fail(int32_t status);

private:
    int32_t Take(Fork f, const void* data, uint64_t length);
    int32_t End(Fork f);
    int32_t Send(Fork f, const uint8_t* data, size_t length);
    int32_t Complete(Fork f);
    int32_t Advance();

    struct State {
        uint64_t announced = 0;
        uint64_t got = 0;
        bool ended = false;      // its end call came
        bool begun = false;      // BeginFork done
        bool closed = false;     // EndFork done
        std::vector<uint8_t> held;
    } fork_[2];
    bool started_ = false;
    bool finished_ = false;
    bool closing_ = false;
};

// BinHex 4.0. Works in MIME mode (with part headers) and outside it.
class CBPBinHexEncode : public CMacForkPart {
public:
    using CMacForkPart::CMacForkPart;
    ~CBPBinHexEncode() override;
    [[nodiscard]] int32_t Open(CDocBuf* sink, const char* contentID) override;
    [[nodiscard]] int32_t WriteHeaders(const char* fileName, uint16_t charset, const tAttachmentInfo* info) override;

protected:
    Fork ResourceIs() const override { return kSecond; }
    int32_t ForkBytes(Fork f, const uint8_t* data, size_t length) override;
    int32_t EndFork(Fork f) override;
    int32_t Finish() override;

private:
    int32_t Put16(uint16_t v);
    std::unique_ptr<CBSBinHexEncode> stream_;
    uint16_t crc_[2] = {0, 0};
};

// MacBinary II in base64; without part headers it writes only the base64 text (calendar files).
class CBPMacBinaryEncode : public CMacForkPart {
public:
    using CMacForkPart::CMacForkPart;
    ~CBPMacBinaryEncode() override;
    [[nodiscard]] int32_t Open(CDocBuf* sink, const char* contentID) override;
    [[nodiscard]] int32_t WriteHeaders(const char* fileName, uint16_t charset, const tAttachmentInfo* info) override;

protected:
    Fork ResourceIs() const override { return kSecond; }
    int32_t BeginFork(Fork f) override;
    int32_t ForkBytes(Fork f, const uint8_t* data, size_t length) override;
    int32_t EndFork(Fork f) override;
    int32_t Finish() override;

private:
    std::unique_ptr<CBSBase64Encode> stream_;
    tAttachmentInfo info_;
    uint64_t written_[2] = {0, 0};
};

// AppleDouble (both forks) or AppleSingle (no data fork); MIME mode only (7001 otherwise).
class CBPMacMIMEEncode : public CMacForkPart {
public:
    using CMacForkPart::CMacForkPart;
    ~CBPMacMIMEEncode() override;
    [[nodiscard]] int32_t Open(CDocBuf* sink, const char* contentID) override;
    [[nodiscard]] int32_t WriteHeaders(const char* fileName, uint16_t charset, const tAttachmentInfo* info) override;
    const char* Boundary() const { return boundary_; }
    // The multipart/appledouble boundary to use (before WriteHeaders); without one a fresh part
    // boundary is made. The MIME encoder passes one made from the message, so that a message
    // always encodes to the same bytes.
    void SetBoundary(const char* boundary) { snprintf(given_, sizeof given_, "%s", boundary ? boundary : ""); }

protected:
    Fork ResourceIs() const override { return kFirst; }
    int32_t BeginFork(Fork f) override;
    int32_t ForkBytes(Fork f, const uint8_t* data, size_t length) override;
    int32_t EndFork(Fork f) override;
    int32_t Finish() override;
    // The data part is plain base64 of whatever comes; only the header part's fork is announced.
    bool LengthIsFixed(Fork f) const override { return f == kFirst; }

private:
    std::unique_ptr<CBSBase64Encode> stream_;
    tAttachmentInfo info_;
    char boundary_[80] = {0};
    char given_[80] = {0};
    char encodedName_[1024] = {0};
    char dataType_[80] = {0};
    bool single_ = false;
};
