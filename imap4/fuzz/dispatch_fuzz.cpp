// Arbitrary client bytes, literals included, through the not-authenticated loop and, after a
// login that always succeeds, through the dispatcher of the logged-in state.
#include <cstddef>
#include <cstdint>
#include <string>

#include "imap4/imap_protocol.h"

namespace {

class FuzzHost : public IMAP4Host {
  public:
    std::string in;
    size_t pos = 0;
    bool closed = false;
    CIMAP4Protocol* proto = nullptr;
    size_t sent = 0;

    ZPErr ReadLine(std::string* line, size_t max) override {
        if (closed) return kIMAP4ErrClosed;
        size_t e = in.find("\r\n", pos);
        if (e == std::string::npos) return pos = in.size(), kIMAP4ErrClosed;
        size_t len = e - pos;
        size_t start = pos;
        pos = e + 2;
        if (len > max) return kIMAP4ErrTooLong;
        line->assign(in, start, len);
        return 0;
    }
    ZPErr ReadBytes(uint64_t n, std::string* out) override {
        if (closed || in.size() - pos < n) return pos = in.size(), kIMAP4ErrClosed;
        out->assign(in, pos, size_t(n));
        pos += size_t(n);
        return 0;
    }
    ZPErr Send(std::string_view b) override {
        if (closed) return kIMAP4ErrClosed;
        sent += b.size();
        return 0;
    }
    void Close() override { closed = true; }
    bool IsSecure() override { return false; }
    ZPErr StartTLS(std::string_view okLine) override {
        sent += okLine.size();
        return 0;
    }
    ZPErr Login(const IMAP4LoginRequest& r) override {
        if (r.user.empty()) return 1003;
        proto->OnLoginCompleted();
        while (!closed) {
            std::string line;
            ZPErr e = ReadLine(&line, 8000);
            if (e == kIMAP4ErrTooLong) continue;
            if (e) break;
            proto->DispatchCommand(line);
        }
        return 0;
    }
    void Logout() override {}
    void CountFailedLogin(ZPErr, const char*) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzHost host;
    host.in.assign(reinterpret_cast<const char*>(data), size);
    IMAP4Settings settings;
    settings.certificate = "server";
    settings.limits.lineMax = 200;
    CIMAP4Protocol p(&host, settings);
    host.proto = &p;
    p.Run();
    // The same bytes straight to the logged-in dispatcher.
    FuzzHost after;
    after.in = host.in;
    CIMAP4Protocol q(&after, settings);
    after.proto = &q;
    while (!after.closed) {
        std::string line;
        ZPErr e = after.ReadLine(&line, 200);
        if (e == kIMAP4ErrTooLong) continue;
        if (e) break;
        q.DispatchCommand(line);
    }
    return 0;
}
