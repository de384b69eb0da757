// Connection document streams.
#include "mime/dbmcstm.h"

#include <cstring>
#include <openssl/bio.h>

#include "tcpconn/cmd_strm.h"

CDBMCStm::CDBMCStm(CCmdStrm* conn, uint64_t* bytes) : conn(conn), bytes(bytes) {}

DocStatus CDBMCStm::SendLine(const char* text, size_t length) { return conn->SndLineNoVA(text, length); }

DocStatus CDBMCStm::SendBytes(const void* data, size_t length) { return conn->SendData(data, length); }

DocStatus CDBMCStm::WriteLine(const void* textIn, uint64_t len) {
    if (!HasConnection()) return kDBErrNoConn;
    const char* text = static_cast<const char*>(textIn);
    if (!text) text = "";
    if (len == 0) len = strlen(text);
    if (feedMode == kSendOnly || feedMode == kSendAndFeed) {
        DocStatus r = SendLine(text, len);
        if (r != 0) return r;
        if (bytes) *bytes += len + 2;
        if (feedMode == kSendOnly) return 0;
    }
    if (len) {
        if (smimeData) {
            if (BIO_write(smimeData, text, int(len)) != int(len)) return kDBErrFeed;
        }
        if (feedMode == kFeedAndKeep) smimeCopy.append(text, len);
    }
    // The line end is fed like it is sent, also after a text that holds a line feed of its own,
    // so that what is signed is byte for byte what goes out.
    if (feedMode == kFeedAndKeep) smimeCopy.append("\r\n");
    if (smimeData && BIO_write(smimeData, "\r\n", 2) != 2) return kDBErrFeed;
    return 0;
}

DocStatus CDBMCStm::Write(const void* data, uint64_t len) {
    if (!HasConnection()) return kDBErrNoConn;
    if (feedMode == kSendOnly || feedMode == kSendAndFeed) {
        DocStatus r = SendBytes(data, len);
        if (r != 0) return r;
        if (bytes) *bytes += len;
        if (feedMode == kSendOnly) return 0;
    }
    if (len && smimeData && BIO_write(smimeData, data, int(len)) != int(len)) return kDBErrFeed;
    // Mode 3 keeps every fed byte, raw writes included, so the copy is what was signed.
    if (feedMode == kFeedAndKeep && len) smimeCopy.append(static_cast<const char*>(data), len);
    return 0;
}

DocStatus CDBCStrm::SendText(const char* text, size_t length) {
    if (!conn_) return kDBErrNoConn;
    return conn_->SndLineNoVA(text, length);
}

DocStatus CDBCStrm::SendLine(const void* data, uint64_t length) {
    if (length > 1023) return kDBErrTooLong;
    if (length && data) memcpy(line_, data, length);
    line_[length] = 0;
    return SendText(line_, strlen(line_));
}
