// Files too large to hold in memory: the download takes over the opened file's object and passes
// the fork through two buffers of 512 KB, stopping and resuming the server's transfer as the reader
// frees them.
#pragma once

#include <cstdint>
#include <memory>

#include "inetcli/inet_object.h"

class CInetClient;

class CStreamDownload : public CInetObject {
public:
    static constexpr uint32_t kBufferSize = 0x80000;

    struct Buffer {
        uint64_t start = 0;    // fork position of its first byte
        uint64_t length = 0;   // bytes held
        uint64_t readPos = 0;  // bytes already read
        bool valid = false;    // holds data not yet given up
        std::unique_ptr<uint8_t[]> data;
        void Clear() { start = length = readPos = 0, valid = false; }
    };

    CStreamDownload(CMGConnObject* conn, int16_t parentObjID, InetLogProc log);
    // False when the buffers cannot be had.
    bool Ready() const { return BufA.data && BufB.data; }

    // Takes the identity and transfer of the opened object old.
    void TakeOver(CInetObject* old);
    // Restarts the server's transfer when paused and a buffer is free.
    void ResumeFill();
    // Reads length bytes of a kind from *position: 0 data, 1 error, 2 would block (wait 1 waits
    // through the session), 3 end. *length and *position are advanced by what was copied.
    int32_t ReadData(uint16_t kind, uint8_t* buffer, uint64_t* length, uint64_t* position, int32_t wait,
                     CInetClient* session) override;
    // Bytes held from position on without a server round trip.
    uint64_t GetDataRemaining(uint16_t kind, uint64_t position) override;
    // Stops the server's transfer.
    void DoAbort();

    void HandleObjData(uint8_t* record) override;
    ZPErr RequestMatch(int cls, uint8_t* record) override;
    void DoObjClose(int32_t delay, int option) override { CInetObject::DoObjClose(0, option); }
    bool CanCache() override { return false; }
    bool IsStreamDownload() override { return true; }

    int16_t Fork = 0;
    int32_t ReadingBuf = 0;  // 0 none (A next), 1 on A, 2 done with A (B next), 3 on B
    int32_t FillingBuf = 0;
    Buffer BufA, BufB;
    uint64_t BytesReceived = 0;
    uint64_t ResumeOffset = 0;
    int32_t Requests = 0;  // range requests sent (for reports and tests)
    bool RangeAsked = false;  // a range request is out and none of its bytes came yet

private:
    uint64_t ForkTotal(uint16_t kind) const;
    void Restart(uint16_t kind, uint64_t position);
};

// Installs the download as the taker of large files (see SetStreamDownloadFactory).
void InstallStreamDownload();
