// The check of an SMTP client's credentials (AUTH PLAIN, LOGIN and CRAM-MD5): a login to the core
// server as that user over a pooled connection, logged out again at once; the login reply tells
// whether the user may relay. Failed logins count strikes against the client's address.
#pragma once

#include <cstdint>
#include <string>

#include "inetcli/inet_client.h"

class CLoginAttempts;

class CSMTPUserLogin : public CInetClient {
  public:
    // attempts: the session's refused credentials (a password refused before on the session does
    // not count again); may be null.
    CSMTPUserLogin(uint64_t task, int32_t logLevel, const char* peer, CLoginAttempts* attempts = nullptr);
    ~CSMTPUserLogin() override;

    // The challenge for the host name, in base64 (sent after "334 ").
    const char* CramMD5Challenge(const char* hostName);
    // SMTP reply codes: 235 authenticated, 334 send the next line, 501 malformed or cancelled,
    // 535 refused.
    int32_t AuthPlain(const char* response);
    int32_t AuthLoginStep(const char* userLine, const char* passwordLine);
    int32_t AuthCramMD5(const char* response);

    ZPErr Idle() override;

    bool MayRelay = false;
    bool StruckOut = false;
    // The last refusal was of credentials the session had tried before (not counted again).
    bool Repeated = false;
    // The user name of the last attempt (as the client gave it).
    const std::string& User() const { return user_; }
    int32_t Result = 0;
    bool Done = false;

  private:
    int32_t LoginWithPassword(const char* user, const char* password);
    int32_t LoginWithChallenge(const char* user, const char* challenge, const char* digest);
    int32_t WaitForLogin(ZPErr loginResult);
    void UpdateAuthStatus(ZPErr code);

    uint64_t task_;
    int32_t logLevel_;
    std::string peer_;
    std::string user_;
    CLoginAttempts* attempts_ = nullptr;
    char NameBuffer[256] = {0};
    char ResponseBuffer[256] = {0};
    int32_t StrikeLimit = 50;
};
