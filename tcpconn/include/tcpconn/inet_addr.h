// The machine's own addresses and host name, worked out once with the system's look-ups on a
// worker thread and cached for the life of the process; host-name look-ups; the connected UDP
// socket and the syslog sender's socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zp/zp_ipaddr.h"
#include "zp/zp_types.h"

constexpr int kLocalAddressMax = 100;
struct LocalAddressList {
    int32_t count;
    ZPIPAddr addr[kLocalAddressMax];
};

ZPErr GetLocalAddressList(const LocalAddressList** out);
bool IsLocalIPAddress(const ZPIPAddr& addr);
void GetLocalAddr(ZPIPAddr* out);
// The primary local address as text (dotted for IPv4). The syslog sender's GetLocalIPText
// answers from the same cache once UDPInit has run.
const char* LocalIPText();
uint32_t GetLocalIPv4();
// The canonical host name; when there is none and bracketFallback is set, "[address]".
const char* GetLocalHostName(bool bracketFallback);
// First IPv4 or IPv6 address of a name or address text (all zero when none); the canonical
// name, when the look-up gives one, into canonical (at most size - 1 characters).
void ResolveHostAddress(ZPIPAddr* out, const char* name, char* canonical, size_t size);
// Forgets every cached answer (the default bind address changed, tests).
void ResetLocalAddressCaches();

// One address of the machine's network interfaces, as the system lists them.
struct InterfaceAddress {
    std::string name;  // the interface ("eth0", "lo")
    ZPIPAddr addr;
    bool up;
};
// Every IPv4 and IPv6 address of the interfaces, in the system's order (getifaddrs).
std::vector<InterfaceAddress> ListInterfaceAddresses();
// The address a machine whose host name gives none goes by: of the interfaces that are up, the
// first IPv4 address that is not loopback, else the first such IPv6 address that is not
// link-local, else the first loopback address (IPv4 first); nullptr when there is none.
const InterfaceAddress* ChooseInterfaceAddress(const std::vector<InterfaceAddress>& list);
// The interface whose address GetLocalAddr took because the host name gave none; empty when the
// address came from "-ip" or from the host name.
std::string LocalAddrInterface();
// Where the host name comes from: gethostname unless a test puts its own in (nullptr restores
// it). A non-zero answer is a failure, as gethostname's.
typedef int (*HostNameProc)(char* name, size_t size);
void SetHostNameProc(HostNameProc proc);

// ---- UDP ------------------------------------------------------------------------------------

// 10054 empty datagram, 10060 receive limit passed, -1 aborted.
enum : int32_t { kUDPErrEmpty = 10054, kUDPErrTimeout = 10060, kUDPErrAborted = -1 };

typedef int32_t (*UDPAbortProc)();

class CUDPSocket {
  public:
    explicit CUDPSocket(UDPAbortProc abort = nullptr) : fAbort(abort) {}
    ~CUDPSocket() {
        if (fSocket >= 0) Close();
    }
    CUDPSocket(const CUDPSocket&) = delete;
    CUDPSocket& operator=(const CUDPSocket&) = delete;

    int32_t Open(const ZPIPAddr& peer, uint16_t port);
    int32_t Close();
    int32_t Send(const void* data, size_t length);
    // Limit in tenths of a second; at most 512 bytes. The abort callback is asked before each
    // wait. On a task the wait sleeps until a datagram comes, the task is woken (ZPTaskWake) or
    // the limit passes; off a task the abort callback does the waiting.
    int32_t Receive(uint32_t limitTenths, void* buffer, size_t* length);
    int32_t LastError() const { return fLastError; }
    bool IsOpen() const { return fSocket >= 0; }
    uint16_t LocalPort() const;

  private:
    int64_t fSocket = -1;
    bool fMonitored = false;  // in the kernel's epoll set, so that a task can sleep on it
    UDPAbortProc fAbort;
    int32_t fLastError = 0;
};

// Starts the UDP side once (-1 when already started) and hands the syslog sender this layer's
// socket, look-ups and address cache.
int32_t UDPInit();
void UDPEnd();
