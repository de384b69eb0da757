// OAuth on a request: the credential reader that finds a request's OAuth parameters (the
// Authorization header, URL arguments, a form body) and checks them, the token end points under
// "__OAuth" (Initiate, Login, Validate) and the authorisation that a user's login on the OAuth
// login page ends with. The tables and checks themselves are in http/oauth.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "zp/zp_types.h"

class CICHTTP;
class CICMGConnObject;

// What an OAuth user session keeps on its pooled connection (record kConnRecOAuthVerifier): the
// client it was granted to, the token secret the client signs with, and the site.
struct OAuthVerifierRecord {
    char consumerKey[64] = {};
    char tokenSecret[41] = {};  // 40 lower-case hexadecimal digits
    char siteName[65] = {};
};
// The release routine of the record: the site's grant is uncounted, the secret wiped.
void ReleaseOAuthVerifierRecord(CICMGConnObject* conn, void* record);

// What the reader found besides the consumer key and the token.
struct tOAuthExtras {
    std::string callback;  // "oauth_callback"
    std::string verifier;  // "oauth_verifier"
};

// The OAuth credentials of the request. Mode 0 an ordinary request (an OAuth 2 session key, or an
// OAuth 1 signed request with or without a user token: its session becomes the request's login),
// 1 the request-token request (signed, no token), 2 the access-token request (signed with a
// request token). 0 when the request is authenticated; else 1010, 1081 (a token or session check
// failed), 1017 (the signature), 1002 or 7105 (PLAINTEXT on a plain connection of a site that
// offers TLS: the 426 was answered, curOp is opDone); *message then receives a constant text.
// consumerKey and token (when their sizes are not 0) start empty and receive the request's on
// success.
ZPErr GetOAuthCredentials(CICHTTP& s, int32_t mode, const char** message, char* consumerKey, size_t keySize,
                          char* token, size_t tokenSize, tOAuthExtras* extras = nullptr);

// The request under "__OAuth" (curOp opOAuth), run by the decoder in place of its cache and login
// steps: 0 when it was answered (curOp opDone) or is to log in (curOp still opOAuth: the login
// form of the OAuth login page held a user's credentials), else a failure code.
ZPErr HTTPDecodeOAuthRequest(CICHTTP& s);

// Installs the operation that a login on the OAuth login page runs: the request token is
// authorised for the session and the browser sent on to the client's callback with the verifier.
void HTTPInstallOAuthOperation();
