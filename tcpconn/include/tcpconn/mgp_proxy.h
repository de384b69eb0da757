// The MGP proxy: the product's own clients reach the core server through the gateway. Each
// accepted connection on the proxy port gets a connection of its own to the core server named in
// "zaruvevu.mg" and the bytes are relayed unchanged both ways through two ring buffers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tcpconn/inet_svc.h"
#include "zp/zp_clock.h"

// A ring buffer with a two-step read: bytes are handed out for sending first and confirmed as
// consumed only when the send has completed.
class CCircBuffer {
  public:
    explicit CCircBuffer(size_t size = 0);
    ~CCircBuffer();
    CCircBuffer(const CCircBuffer&) = delete;
    CCircBuffer& operator=(const CCircBuffer&) = delete;

    bool SetSize(size_t size);
    void Free();
    void Reset();
    uint8_t* GetWritePtr(size_t* length);
    bool CommitWrite(size_t count);
    uint8_t* GetReadPtr(size_t* length);
    bool CommitRead(size_t count);
    size_t DataAvail() const;
    size_t FreeSpace() const;
    void Dump() const;
    // Takes back the last n bytes handed out (a send that could not start offers them again).
    void UnhandRead(size_t n);

    size_t Size() const { return size_; }
    size_t CurRead() const { return curRead_; }
    size_t NextRead() const { return nextRead_; }
    size_t NextWrite() const { return nextWrite_; }
    int32_t Full() const { return full_; }

  private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t nextRead_ = 0;
    size_t nextWrite_ = 0;
    size_t curRead_ = 0;
    int32_t full_ = 0;
};

class CMGPProxy : public CInetSvc {
  public:
    CMGPProxy();
    ~CMGPProxy() override;
    void Run(ZPTaskID handler) override;
    uint64_t GetBytesTransferred() override;
    ZPErr Result() const { return result_; }

    ZPTaskID taskId;
    CTCPConn* server = nullptr;
    int32_t sessionTimeout = 120;
    CCircBuffer toServer;
    CCircBuffer toClient;
    ZPTimeout idleTimer{};

  private:
    struct Side {
        bool finished = false;
        size_t inFlight = 0;
    };
    ZPErr RelayStep(CTCPConn* conn, CCircBuffer& readBuffer, CCircBuffer& sendBuffer, Side& side,
                    const Side& other, const char* name);
    ZPErr result_ = 0;
    bool moved_ = false;  // something was read, sent or closed in this pass
};

// Reads the target ("SERVER") and port ("TCPREMPORT", 510 when absent) from "zaruvevu.mg" in the
// program folder (or the given path); 0, 1002, 1072 or the file layer's error.
ZPErr ProxyInit(const char* documentPath = nullptr);
// Sets the target directly (tests, and a document already read); enables when not empty.
void ProxySetTarget(const char* server, uint16_t port);
bool ProxyStop();
int32_t ProxyActiveSessions();
const char* ProxyTarget();
uint16_t ProxyServerPort();
bool ProxyEnabled();
// Seconds of inactivity after which sessions made from now on end (0: the configured minutes).
void ProxySetSessionTimeout(int32_t seconds);
// The listener's factory.
CInetSvc* NewMGPProxy();
