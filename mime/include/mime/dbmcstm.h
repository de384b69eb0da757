// The encoders' output streams over a client connection. CDBMCStm sends lines and bytes over a
// command stream, counts what it sent into its creator's counter, and for S/MIME feeds the same
// bytes into the data stream of a PKCS #7 object instead of, or as well as, sending them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "doc/docbuf.h"

class CCmdStrm;
typedef struct bio_st BIO;

enum : int32_t {
    kDBErrMemory = 1002,
    kDBErrNoConn = 7151,
    kDBErrTooLong = 7153,
    kDBErrFeed = 7155,
};

class CDBMCStm : public CDocBuf {
public:
    // Feed modes: what happens to the text written.
    enum : uint32_t { kSendOnly = 0, kSendAndFeed = 1, kFeedOnly = 2, kFeedAndKeep = 3 };

    // conn: the connection (null for derived streams that send elsewhere); bytes: the creator's
    // counter of bytes sent (may be null).
    CDBMCStm(CCmdStrm* conn, uint64_t* bytes);
    ~CDBMCStm() override = default;

    DocStatus IDocBuf() override { return 0; }
    virtual void* HeaderPointer() { return nullptr; }
    // Raw bytes: sent in modes 0 and 1 (and counted), fed in modes 1 to 3. 7151 without a
    // connection, 7155 when the S/MIME stream takes fewer bytes.
    DocStatus Write(const void* data, uint64_t len) override;
    // One line with CRLF. A length of 0 sends the text up to its NUL. The S/MIME stream receives
    // the same text and CRLF (also when the text holds a line feed); mode 3 also keeps a copy of
    // exactly the fed bytes, for WriteLine and Write alike.
    DocStatus WriteLine(const void* text, uint64_t len) override;

    // S/MIME: the PKCS #7 objects of the message's S/MIME context (not owned) and the data stream
    // that receives the fed text.
    void AttachSMIME(void* object, void* inner, BIO* data) {
        smimeObject = object;
        smimeInner = inner;
        smimeData = data;
    }
    void SetFeedMode(uint32_t mode) { feedMode = mode; }
    // Binds the buffer to another connection (null: none; writes then fail with 7151).
    void SetConnection(CCmdStrm* c) { conn = c; }
    uint32_t FeedMode() const { return feedMode; }
    // The copy of the fed text kept in mode 3.
    const std::string& SMIMECopy() const { return smimeCopy; }
    void ClearSMIMECopy() { smimeCopy.clear(); }

protected:
    // The connection operations; a derived stream that sends elsewhere replaces them.
    virtual bool HasConnection() const { return conn != nullptr; }
    virtual DocStatus SendLine(const char* text, size_t length);
    virtual DocStatus SendBytes(const void* data, size_t length);

    CCmdStrm* conn;
    void* smimeObject = nullptr;
    void* smimeInner = nullptr;
    BIO* smimeData = nullptr;
    std::string smimeCopy;
    uint32_t feedMode = kSendOnly;
    uint64_t* bytes;
};

// A stream that sends bounded lines: SendLine copies at most 1023 bytes into its line buffer and
// sends them as one line (the line ends at the first NUL byte); 7153 for longer data.
class CDBCStrm : public CDocBuf {
public:
    explicit CDBCStrm(CCmdStrm* conn) : conn_(conn) {}
    DocStatus IDocBuf() override { return 0; }
    void* HeaderPointer() { return nullptr; }
    DocStatus Write(const void*, uint64_t) override { return 0; }
    DocStatus SendLine(const void* data, uint64_t length);

protected:
    virtual DocStatus SendText(const char* text, size_t length);

private:
    CCmdStrm* conn_;
    char line_[1024] = {0};
};
