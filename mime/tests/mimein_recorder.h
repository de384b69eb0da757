// A MIME decoder that keeps what its part decoders send (attachments, forks, warnings) instead
// of sending it to a core server, and a part decoder that keeps what its transfer decoder hands
// it. Used by the transfer decoder, part decoder and dispatch tests.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "mime/content_headers.h"
#include "mime/immimein.h"
#include "mime/partdecoder.h"

namespace mimeintest {

struct RecordedAttachment {
    std::string name;
    tAttachFileInfo info;
    int16_t icon;
    uint16_t nameCP;
    std::string data, res;
    int dataEnds = 0, resEnds = 0;
    std::vector<uint64_t> dataCalls;  // lengths of the data fork calls with data
};

struct RecIn : CIMMIMEIn {
    std::vector<RecordedAttachment> attachments;
    int32_t forkResult = 0;
    int32_t attachmentResult = 0;
    int32_t CreateAttachment(const char* fileName, tAttachFileInfo* info, int16_t iconId, uint16_t nameCP) override {
        if (attachmentResult) return attachmentResult;
        RecordedAttachment a;
        a.name = fileName ? fileName : "";
        memcpy(&a.info, info, sizeof a.info);
        a.icon = iconId;
        a.nameCP = nameCP;
        attachments.push_back(a);
        return 0;
    }
    int32_t DataFork(const void* data, uint64_t length) override {
        if (attachments.empty()) return 7399;
        RecordedAttachment& a = attachments.back();
        if (!data) a.dataEnds++;
        else {
            a.data.append(static_cast<const char*>(data), length);
            a.dataCalls.push_back(length);
        }
        return forkResult;
    }
    int32_t ResFork(const void* data, uint64_t length) override {
        if (attachments.empty()) return 7399;
        RecordedAttachment& a = attachments.back();
        if (!data) a.resEnds++;
        else a.res.append(static_cast<const char*>(data), length);
        return forkResult;
    }
    // The warnings added so far, as the body will show them.
    std::string Warnings() const {
        if (!warnings) return {};
        ZPHandle h = warnings;
        uint64_t n = ZPGetHandleSize64(h);
        const char* p = static_cast<const char*>(ZPLockHandle(h));
        std::string s(p ? p : "", p ? size_t(n) : 0);
        ZPUnlockHandle(h);
        return s;
    }
};

// Keeps the decoded bytes, the calls and the end.
struct RecPart : CMIMEPartDecoder {
    explicit RecPart(tContentHeaders* h = nullptr, CIMMIMEIn* d = nullptr) : CMIMEPartDecoder(7) {
        headers = h;
        decoder = d;
    }
    int32_t Decoder(const void* data, uint64_t length) override {
        if (!data) {
            ends++;
            return 0;
        }
        if (ends) afterEnd++;
        out.append(static_cast<const char*>(data), length);
        calls.push_back(length);
        return 0;
    }
    std::string out;
    std::vector<uint64_t> calls;
    int ends = 0;
    int afterEnd = 0;
};

}  // namespace mimeintest
