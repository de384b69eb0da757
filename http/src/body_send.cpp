// The body writer of a session: everything after the request is read leaves through SndData,
// which collects it in the session's 8192-byte buffer and sends it in blocks, framed as chunks
// when the response is chunked and gzip-compressed when the headers chose it. deflate runs on a
// worker thread while the session's task waits, so compression holds up no other task.
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "http/http_session.h"
#include "zp/zp_task.h"
#include "zp/zp_worker.h"

namespace {

std::atomic<uint64_t> gBytesSent{0}, gGzipIn{0}, gGzipOut{0};

constexpr size_t kChunkRoom = 15;  // before the buffer: the chunk-size line

struct DeflateItem : ZPWorkItem {
    z_stream* stream;
    int flush;
    int result;
};

// The deflate call of one work item, on a worker thread.
int64_t DeflateWorkItem(ZPWorkItem* item) {
    auto* d = static_cast<DeflateItem*>(item);
    d->result = deflate(d->stream, d->flush);
    return d->result;
}

const uint8_t kGzipHeader[10] = {0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 0x0B};

}  // namespace

void HTTPSendCounters(uint64_t* sent, uint64_t* gzipIn, uint64_t* gzipOut) {
    if (sent) *sent = gBytesSent;
    if (gzipIn) *gzipIn = gGzipIn;
    if (gzipOut) *gzipOut = gGzipOut;
}

char* CICHTTP::SendBuffer() { return sendSpace + kChunkRoom; }

int CICHTTP::RunDeflate(int flush) {
    if (!pCompressor) return kHTTPErrMemory;
    DeflateItem item;
    item.Init(1, 0);
    item.stream = pCompressor;
    item.flush = flush;
    item.result = Z_STREAM_ERROR;
    item.Run(DeflateWorkItem, ZPTaskCurrent() != 0, true);
    return item.result;
}

ZPErr CICHTTP::SendBlock(bool chunk) {
    size_t n = sendPending;
    sendPending = 0;
    if (!n) return 0;
    if (!stream) return kHTTPErrClosed;
    char* start = SendBuffer();
    size_t total = n;
    if (chunk) {
        char line[16];
        int l = snprintf(line, sizeof line, "%zx\r\n", n);
        start -= l;
        memcpy(start, line, size_t(l));
        memcpy(SendBuffer() + n, "\r\n", 2);
        total += size_t(l) + 2;
        HTTPLog(8, "::SndData: chunk=%zx", n);
    }
    ZPErr r = stream->Send(start, total);
    if (r == 0) {
        gBytesSent += total;
        bytesSent += total;
    }
    return r;
}

void CICHTTP::MaybeYield(int noYieldFlag) {
    if (!noYieldFlag && !noYield && ZPTaskCurrent()) ZPTaskYield();
}

void CICHTTP::EndCompression() {
    if (pCompressor) {
        deflateEnd(pCompressor);
        delete pCompressor;
        pCompressor = nullptr;
    }
    compression = 0;
}

bool CICHTTP::ArmBody(bool chunked, bool gzip) {
    // What is pending (the header block) leaves before a chunked or compressed body.
    if ((chunked || gzip || compression) && sendPending) SndData(nullptr, 0, 1);
    isChunked = chunked ? 1 : 0;
    EndCompression();
    if (!gzip) return true;
    pCompressor = new (std::nothrow) z_stream{};
    if (!pCompressor) return false;
    if (deflateInit2(pCompressor, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        delete pCompressor;
        pCompressor = nullptr;
        return false;
    }
    compression = 1;
    isChunked = 1;
    gzipCRC = uint32_t(crc32(0, nullptr, 0));
    gzipLength = 0;
    // The gzip header goes ahead of the compressed data in the buffer.
    memcpy(SendBuffer() + sendPending, kGzipHeader, sizeof kGzipHeader);
    sendPending += sizeof kGzipHeader;
    pCompressor->next_out = reinterpret_cast<Bytef*>(SendBuffer() + sendPending);
    pCompressor->avail_out = uInt(kSendBufSize - sendPending);
    return true;
}

ZPErr CICHTTP::Compress(const void* data, size_t size, int noYieldFlag) {
    gGzipIn += size;
    gzipCRC = uint32_t(crc32(gzipCRC, static_cast<const Bytef*>(data), uInt(size)));
    gzipLength += uint32_t(size);
    pCompressor->next_in = const_cast<Bytef*>(static_cast<const Bytef*>(data));
    pCompressor->avail_in = uInt(size);
    for (;;) {
        int z = RunDeflate(Z_NO_FLUSH);
        if (z != Z_OK && z != Z_BUF_ERROR) {
            HTTPLog(0, "::SndData: deflate returned %d", z);
            return z;
        }
        size_t ready = kSendBufSize - pCompressor->avail_out;
        if (pCompressor->avail_out != 0 && pCompressor->avail_in != 0) continue;
        if (pCompressor->avail_out != 0 && ready < kSendBufSize - 2048) return 0;  // leave it for later
        sendPending = ready;
        gGzipOut += ready;
        pCompressor->next_out = reinterpret_cast<Bytef*>(SendBuffer());
        pCompressor->avail_out = uInt(kSendBufSize);
        ZPErr r = SendBlock(true);
        if (r) return r;
        MaybeYield(noYieldFlag);
        if (pCompressor->avail_in == 0) return 0;
    }
}

ZPErr CICHTTP::FinishCompression() {
    pCompressor->next_in = nullptr;
    pCompressor->avail_in = 0;
    for (;;) {
        int z = RunDeflate(Z_FINISH);
        if (z != Z_OK && z != Z_STREAM_END) {
            HTTPLog(0, "::SndData: deflate finish returned %d", z);
            EndCompression();
            return z;
        }
        size_t ready = pCompressor->avail_out >= kSendBufSize ? 0 : kSendBufSize - pCompressor->avail_out;
        sendPending = ready;
        gGzipOut += ready;
        bool trailerSent = false;
        if (z == Z_STREAM_END && ready <= kSendBufSize - 8) {
            uint8_t* t = reinterpret_cast<uint8_t*>(SendBuffer() + sendPending);
            for (int i = 0; i < 4; i++) t[i] = uint8_t(gzipCRC >> (8 * i));
            for (int i = 0; i < 4; i++) t[4 + i] = uint8_t(gzipLength >> (8 * i));
            sendPending += 8;
            trailerSent = true;
        }
        ZPErr r = SendBlock(true);
        if (r) {
            EndCompression();
            return r;
        }
        if (z == Z_STREAM_END) {
            if (!trailerSent) {
                uint8_t* t = reinterpret_cast<uint8_t*>(SendBuffer());
                for (int i = 0; i < 4; i++) t[i] = uint8_t(gzipCRC >> (8 * i));
                for (int i = 0; i < 4; i++) t[4 + i] = uint8_t(gzipLength >> (8 * i));
                sendPending = 8;
                r = SendBlock(true);
            }
            EndCompression();
            return r;
        }
        pCompressor->next_out = reinterpret_cast<Bytef*>(SendBuffer());
        pCompressor->avail_out = uInt(kSendBufSize);
    }
}

ZPErr CICHTTP::SndData(const void* data, int64_t size, int noYieldFlag) {
    if (data) {
        size_t n = size > 0 ? size_t(size) : strlen(static_cast<const char*>(data));
        if (!n) return 0;
        if (sndDiverted) {
            sndData.append(static_cast<const char*>(data), n);
            return 0;
        }
        if (!stream) return kHTTPErrClosed;
        if (compression) return Compress(data, n, noYieldFlag);
        const char* p = static_cast<const char*>(data);
        while (n > kSendBufSize - sendPending) {
            size_t take = kSendBufSize - sendPending;
            memcpy(SendBuffer() + sendPending, p, take);
            sendPending += take;
            p += take;
            n -= take;
            ZPErr r = SendBlock(isChunked != 0);
            if (r) return r;
            MaybeYield(noYieldFlag);
        }
        memcpy(SendBuffer() + sendPending, p, n);
        sendPending += n;
        return 0;
    }
    if (sndDiverted) return 0;
    if (!stream) return kHTTPErrClosed;
    ZPErr r = 0;
    if (!compression) r = SendBlock(isChunked != 0);
    if (size == -1 && isChunked) {
        if (compression && r == 0) r = FinishCompression();
        else if (compression) EndCompression();
        if (r == 0) {
            HTTPLog(8, "::SndData: chunk=0");
            r = stream->Send("0\r\n\r\n", 5);
            if (r == 0) {
                gBytesSent += 5;
                bytesSent += 5;
            }
        }
        isChunked = 0;
    }
    MaybeYield(noYieldFlag);
    return r;
}

ZPErr CICHTTP::SndBinaryData(const void* data, int64_t length) {
    if (!stream && !sndDiverted) return kHTTPErrClosed;
    // No bytes: nothing to add (SndData would take a size of 0 as a NUL-terminated text).
    if (!data || length <= 0) return 0;
    if (sendPending) {
        if (isChunked || compression || rangeActive || length >= int64_t(kSendBufSize + 2 - sendPending)) {
            ZPErr r = SndData(nullptr, 0, 1);
            if (r) return r;
        } else {
            return SndData(data, length, 0);
        }
    }
    if (!data || length <= 0) return 0;
    const char* p = static_cast<const char*>(data);
    if (serverVersion > 256 && rangeActive) {
        // The part of these bytes that lies within first..last of the whole body; a piece wholly
        // before or after the range sends nothing.
        int64_t seen = rangeSeen;
        rangeSeen += length;
        int64_t from = std::max<int64_t>(0, rangeFirst - seen);
        int64_t to = rangeLast >= 0 ? std::min<int64_t>(length, rangeLast - seen + 1) : length;
        if (to <= from) return 0;
        p += from;
        length = to - from;
    }
    if (sndDiverted) return SndData(p, length, 0);
    if (compression) return Compress(p, size_t(length), 0);
    ZPErr r = 0;
    if (isChunked) {
        char line[24];
        int l = snprintf(line, sizeof line, "%llx\r\n", static_cast<unsigned long long>(length));
        r = stream->Send(line, size_t(l));
        if (r) return r;
        gBytesSent += size_t(l);
        bytesSent += size_t(l);
    }
    r = stream->Send(p, size_t(length));
    if (r) return r;
    gBytesSent += uint64_t(length);
    bytesSent += uint64_t(length);
    if (isChunked) {
        r = stream->Send("\r\n", 2);
        if (r == 0) {
            gBytesSent += 2;
            bytesSent += 2;
        }
    }
    return r;
}

ZPErr CICHTTP::SndLinef(const char* format, ...) {
    char line[2048];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(line, 2047, format, ap);
    va_end(ap);
    size_t len = n < 0 ? 0 : std::min<size_t>(size_t(n), 2046);
    line[len++] = '\r';
    line[len++] = '\n';
    return SndData(line, int64_t(len), 0);
}

ZPErr CICHTTP::SndLine(const char* text) { return SndLinef("%s", text ? text : ""); }
