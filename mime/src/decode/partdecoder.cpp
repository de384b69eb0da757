// The part decoder base: attachments, fork blocks and the part header buffer.
#include "mime/partdecoder.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "mimein_log.h"
#include "mime/content_headers.h"
#include "mime/immimein.h"
#include "zp/zp_log.h"

// Returns 1 when the line was written and 0 when the module's level is below the message's, so a
// filtered message is never formatted. Level 0 is handed to LogSetLevel as -1.
int MIMEInLog(uint64_t logId, int level, const char* format, ...) {
    if (gLogModules[kLogIMMIMEIn].level < level) return 0;
    va_list ap;
    va_start(ap, format);
    LogSetLevel(level == 0 ? -1 : level);
    LogPrefix(gLogModules[kLogIMMIMEIn].name, LogTaskID(logId));
    LogVPrintf(format, ap);
    va_end(ap);
    return 1;
}

CMIMEPartDecoder::CMIMEPartDecoder(uint64_t id) : logId(id) {
    memset(dataBuf, 0, sizeof dataBuf);
    // PartHeaderBufInit leaves logId and headerMode alone, so both are set after it;
    // PartHeaderBufReset keeps them too.
    PartHeaderBufInit(&headerBuf);
    headerBuf.logId = id;
    headerBuf.headerMode = 1;
}

CMIMEPartDecoder::~CMIMEPartDecoder() { PartHeaderBufFree(&headerBuf); }

void CMIMEPartDecoder::Log(int level, const char* format, ...) {
    if (gLogModules[kLogIMMIMEIn].level < level) return;
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    // The finished text goes through "%s": a percent sign that came in with a header value must
    // not be read as a format again. Text beyond 1023 characters was cut above.
    MIMEInLog(logId, level, "%s", text);
}

// Stores both pointers without owning them; the destructor releases only the header buffer. While
// decoder is null, Fork and Attachment return kIMRFCdErrNoObject.
int32_t CMIMEPartDecoder::IMIMEPartDecoder(CIMMIMEIn* d, tContentHeaders* h) {
    decoder = d;
    headers = h;
    return 0;
}

int32_t CMIMEPartDecoder::Attachment(const char* fileName, tAttachFileInfo* info, int16_t iconId, uint16_t nameCP) {
    Log(5, "::Attachment %s", LogEscapeText(fileName ? fileName : "", 200).c_str());
    if (!decoder) return kIMRFCdErrNoObject;
    int32_t r = decoder->CreateAttachment(fileName, info, iconId, nameCP);
    if (r) {
        Log(0, "Attachment %s creation failure", LogEscapeText(fileName ? fileName : "", 200).c_str());
        return r;
    }
    // Reached only after a successful creation, so failed attachments are not counted.
    decoder->attachmentCount++;
    return 0;
}

// Null means no headers at all; headers without a type count as "text", the MIME default.
// GetSubtype and GetEncoding add no such default.
const char* CMIMEPartDecoder::GetType() {
    if (!headers) return nullptr;
    return headers->Type() ? headers->Type() : "text";
}

const char* CMIMEPartDecoder::GetSubtype() { return headers ? headers->GetSubtype() : nullptr; }

const char* CMIMEPartDecoder::GetEncoding() { return headers ? headers->encoding.Text() : nullptr; }

int32_t CMIMEPartDecoder::Fork(int fork, const void* data, uint64_t length) {
    if (!decoder) return kIMRFCdErrNoObject;
    return fork == kDataFork ? decoder->DataFork(data, length) : decoder->ResFork(data, length);
}

// Collects bytes so that Fork gets multiples of kForkBlock until a null data pointer ends the
// fork. Between calls dataCount stays below kForkBlock. Both forks share dataBuf, so one fork must
// be ended before bytes of the other are passed in.
int32_t CMIMEPartDecoder::BufferData(int fork, const void* data, uint64_t length) {
    const char* name = fork == kDataFork ? "data" : "res";
    Log(6, "CMIMEPartDecoder::BufferData: fork=%s, pData=%08lx, nData=%lu", name,
        static_cast<unsigned long>(reinterpret_cast<uintptr_t>(data)), static_cast<unsigned long>(length));
    int32_t r = 0;
    if (data) {
        const auto* p = static_cast<const uint8_t*>(data);
        if (dataCount) {
            if (dataCount + length < kForkBlock) {
                memcpy(dataBuf + dataCount, p, length);
                dataCount += length;
                return 0;
            }
            // The held bytes came first, so they are topped up to one block and sent before the
            // rest of the input. If the input fits exactly, length drops to 0 and nothing stays
            // held.
            uint64_t fill = kForkBlock - dataCount;
            memcpy(dataBuf + dataCount, p, fill);
            p += fill;
            length -= fill;
            dataCount = 0;
            if ((r = Fork(fork, dataBuf, kForkBlock))) {
                Log(1, "CMIMEPartDecoder::BufferData: rc=%d", int(r));
                return r;
            }
        }
        // Whole blocks go straight from the caller's memory: an input of 2.5 blocks sends 2 at
        // once and leaves half a block for dataBuf.
        uint64_t whole = length / kForkBlock * kForkBlock;
        if (whole) {
            if ((r = Fork(fork, p, whole))) {
                Log(1, "CMIMEPartDecoder::BufferData: rc=%d", int(r));
                return r;
            }
            p += whole;
            length -= whole;
        }
        if (length) {
            // dataBuf is empty here, either from the start or because its block was just sent, so
            // the tail goes to its beginning.
            memcpy(dataBuf, p, length);
            dataCount = length;
        }
        return 0;
    }
    Log(6, "CMIMEPartDecoder::BufferData: fork=%s, pData=NULL, nbufsize=%d", name, int(dataCount));
    if (dataCount) {
        (void)Fork(fork, dataBuf, dataCount);
        // Emptied so that the next fork does not start with this one's bytes.
        dataCount = 0;
    }
    // The null, zero-length call marks the end of the fork and is made even when the fork had no
    // bytes.
    r = Fork(fork, nullptr, 0);
    Log(5, "CMIMEPartDecoder::BufferData: fork=%s, sending dEOF", name);
    if (r) Log(1, "CMIMEPartDecoder::BufferData: rc=%d", int(r));
    return r;
}

// ---- the part header buffer ----

namespace {

bool PhbWhite(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

void PhbRelease(ZPHandle* h, char** text) {
    if (*h) {
        // A non-null text means PhbComplete locked the handle, so only then is there a lock to
        // undo.
        if (*text) ZPUnlockHandle(*h);
        ZPDisposeHandle(*h);
    }
    *text = nullptr;
}

// Creates the handle on first use. A failure sets state 6, which makes PartHeaderBufPutLine return
// null from then on until a reset.
bool PhbAppend(tPartHeaderBuf* b, ZPHandle* h, const char* data, size_t length) {
    if (!*h) {
        *h = ZPNewHandle(0);
        if (!*h) {
            MIMEInLog(b->logId, 1, "Out of memory allocating MIME part header buffer");
            b->state = 6;
            return false;
        }
    }
    if (length && ZPAppendToHandle(data, *h, length)) {
        MIMEInLog(b->logId, 1, "Out of memory buffering MIME part header");
        b->state = 6;
        return false;
    }
    return true;
}

// Completes an item: its text NUL-terminated and locked; null without a handle or on failure.
char* PhbComplete(tPartHeaderBuf* b, ZPHandle* h, char** text) {
    if (!*h) return nullptr;
    const char nul = 0;
    if (ZPAppendToHandle(&nul, *h, 1)) {
        MIMEInLog(b->logId, 1, "Out of memory NULL terminating MIME part header");
        b->state = 6;
        return nullptr;
    }
    *text = static_cast<char*>(ZPLockHandle(*h));
    if (!*text) {
        MIMEInLog(b->logId, 1, "Out of memory locking MIME part header");
        b->state = 6;
    }
    return *text;
}

// An item made of a stray line break is dropped.
const char* PhbItem(const char* text) { return text && text[0] != '\r' ? text : nullptr; }

}  // namespace

void PartHeaderBufInit(tPartHeaderBuf* b) {
    b->state = 0;
    b->handleA = b->handleB = 0;
    b->textA = b->textB = nullptr;
}

void PartHeaderBufReset(tPartHeaderBuf* b) {
    PhbRelease(&b->handleA, &b->textA);
    PhbRelease(&b->handleB, &b->textB);
    b->state = 0;
}

void PartHeaderBufFree(tPartHeaderBuf* b) { PartHeaderBufReset(b); }

// Returns an item only once its end is known, which is usually when the next item's first line
// arrives. That line goes into the other buffer, so the returned text stays readable until a later
// call reuses its buffer or the buffers are reset. State 0 is empty, 5 is ended and 6 is out of
// memory.
const char* PartHeaderBufPutLine(tPartHeaderBuf* b, const char* line, size_t length, int joined) {
    if (b->state >= 5) return nullptr;
    const bool noLine = !line || (length == 0 ? true : line[0] == 0);
    // A line that starts with white space is a folded continuation of the item before it.
    const bool continuation = !noLine && PhbWhite(line[0]);
    // Which buffer is collecting: A in states 1 and 3, B in 2 and 4.
    ZPHandle* cur = (b->state == 2 || b->state == 4) ? &b->handleB : &b->handleA;
    char** curText = cur == &b->handleA ? &b->textA : &b->textB;
    ZPHandle* other = cur == &b->handleA ? &b->handleB : &b->handleA;
    char** otherText = cur == &b->handleA ? &b->textB : &b->textA;
    const uint32_t collectOther = cur == &b->handleA ? 2 : 1;
    const uint32_t joinOther = cur == &b->handleA ? 4 : 3;
    const uint32_t joinCur = cur == &b->handleA ? 3 : 4;
    if (noLine) {
        if (b->state == 0) {
            b->state = 5;
            return nullptr;
        }
        const char* t = PhbComplete(b, cur, curText);
        // PhbComplete may just have set state 6, which must not be overwritten by the normal end.
        if (b->state != 6) b->state = 5;
        return t;
    }
    // Cuts the line end from an item's first line: "Subject: x\r\n" goes from 12 to 10 characters.
    // The loop cannot reach 0, because the first character is known not to be white.
    if (!continuation && b->headerMode == 1 && b->state <= 2)
        while (length && PhbWhite(line[length - 1])) length--;
    switch (b->state) {
        case 0:
            if (!PhbAppend(b, &b->handleA, line, length)) return nullptr;
            // A nonzero joined means the next call carries on this text, so states 3 and 4 append
            // it without looking for leading white space.
            b->state = joined ? 3 : 1;
            return nullptr;
        case 1:
        case 2:
            if (continuation) {
                if (b->headerMode == 0) {
                    line++;
                    length--;
                }
                // The result needs no check: on failure the state is already 6, and null is
                // returned either way.
                if (length) PhbAppend(b, cur, line, length);
                return nullptr;
            } else {
                PhbRelease(other, otherText);
                if (!PhbAppend(b, other, line, length)) return nullptr;
                const char* t = PhbComplete(b, cur, curText);
                if (b->state == 6) return nullptr;
                b->state = joined ? joinOther : collectOther;
                return PhbItem(t);
            }
        case 3:
        case 4: {
            if (length == 0) return nullptr;
            if (!PhbAppend(b, cur, line, length)) return nullptr;
            if (joined) {
                b->state = joinCur;
                return nullptr;
            }
            // A piece that is not joined ends the item, so its text is returned now instead of at
            // the next line.
            PhbRelease(other, otherText);
            const char* t = PhbComplete(b, cur, curText);
            if (b->state == 6) return nullptr;
            b->state = collectOther;
            return PhbItem(t);
        }
    }
    return nullptr;
}
