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
        held += bytes.size();
        if (holds == 0) Flush();
        return 0;
    }
    // Writes counted as a stream would make them: held bytes leave when the outermost hold ends.
    void HoldSends(bool hold) override {
        if (hold) {
            holds++;
        } else if (holds > 0 && --holds == 0) {
            Flush();
        }
    }
    void Close() override {}
    bool IsSecure() override { return false; }
    ZPErr StartTLS(std::string_view) override { return kIMAP4ErrClosed; }
    ZPErr Login(const IMAP4LoginRequest&) override { return 0; }
    void Logout() override {}
    void CountFailedLogin(ZPErr, const char*) override {}
    CInetClient* Core() override { return fCore; }
    std::string out;
    int writes = 0;  // writes to the client so far
    int holds = 0;

  private:
    void Flush() {
        if (held > 0) writes++;
        held = 0;
    }
    size_t held = 0;
    CInetClient* fCore;
};
