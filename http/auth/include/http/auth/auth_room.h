// The room of the logins: credentials, web sessions and OAuth, as the server reaches them. The
// program's start-up adds the room (HTTPInstallAuthRoom) before the HTTP module starts; when the
// module starts, the room installs its credential readers and web-session services (unless others
// were installed before) and the OAuth authorisation operation, and when the module stops it
// forgets every web session.
#pragma once

class HTTPCredentialReaders;
class HTTPSessionKeys;

void HTTPInstallAuthRoom();

// The module's credential readers (http/auth/http_credentials.h): the Authorization header (Basic
// and Digest), URL arguments, the "mgisac" cookie, the "/Login" key, the Referer, the login form
// and the OAuth end points.
HTTPCredentialReaders* HTTPAuthCredentialReaders();
// The services of the module's web sessions (keys, login-in-progress nonces, the public login's
// connection, the record of a completed login).
HTTPSessionKeys* HTTPWebSessionKeys();
