// A host for dispatcher tests against the core-server stand-in: it owns no socket, gathers what
// the commands send, and hands them the test's core session.
#pragma once

#include <string>
#include <string_view>

#include "imap4/imap_protocol.h"

class CoreHost : public IMAP4Host {
  public:
    explicit CoreHost(CInetClient* core) : fCore(core) {}
    ZPErr ReadLine(std::string*, size_t) override { return kIMAP4ErrClosed; }
    ZPErr ReadBytes(uint64_t, std::string*) override { return kIMAP4ErrClosed; }
    ZPErr Send(std::string_view bytes) override {
        out.append(bytes);
        return 0;
    }
    void Close() override {}
    bool IsSecure() override { return false; }
    ZPErr StartTLS(std::string_view) override { return kIMAP4ErrClosed; }
    ZPErr Login(const IMAP4LoginRequest&) override { return 0; }
    void Logout() override {}
    void CountFailedLogin(ZPErr, const char*) override {}
    CInetClient* Core() override { return fCore; }
    std::string out;

  private:
    CInetClient* fCore;
};
