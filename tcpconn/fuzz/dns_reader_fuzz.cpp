// Feeds arbitrary datagrams to the DNS answer reader: every section, every record, the names
// inside record data and the debug print must stay inside the message.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tcpconn/dns.h"
#include "zp/zp_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = [] {
        gLogModules[kLogResolver].level = 6;  // run the debug print too
        return true;
    }();
    (void)once;
    DNSRequest req{};
    size_t n = size < kDNSMessageMax ? size : kDNSMessageMax;
    // A copy of exactly the received length, so that the sanitizer sees any read past it.
    uint8_t* msg = new uint8_t[n ? n : 1];
    std::memcpy(msg, data, n);
    DNSMessageReader r(msg, n);
    char name[256];
    uint16_t type, cls;
    DNSReadQuestion(&r, name, sizeof name, &type, &cls);
    r.Truncated();
    for (int s = 0; s < 3; s++) {
        for (int i = 0; i < 70; i++) {
            const DNSRecordView* rec = s == 0 ? r.Answer(i) : s == 1 ? r.Authority(i) : r.Additional(i);
            if (!rec) break;
            if (rec->rdlength) ExpandName(&r, rec->rdata, name, sizeof name);
            if (rec->rdlength > 2) ExpandName(&r, rec->rdata + 2, nullptr, 0);
        }
    }
    std::memcpy(req.message, msg, n);
    req.length = n;
    SendRequest(&req);
    delete[] msg;
    return 0;
}
