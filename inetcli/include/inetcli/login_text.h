// The user name and password of a login as a client typed them, made UTF-8 for the core server.
// Clients of the text protocols send what their platform's keyboard gave: mostly UTF-8, but an
// older client sends its own 8-bit or multibyte character set. The IMAP4 LOGIN and the SMTP AUTH
// mechanisms share this one step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The site's default character set: number field 7018 of the system profile of the program's
// configuration session (0 when the site names none). The program installs where it is read.
typedef uint16_t (*SiteDefaultCharsetSource)();
void SetSiteDefaultCharsetSource(SiteDefaultCharsetSource source);
uint16_t GetSiteDefaultCharset();

// A user name that is not valid UTF-8 is read in the program's resource code page, a password that
// is not in the site's default character set (the resource code page when the site names none);
// each is converted to UTF-8 and cut to its most bytes without splitting a character. Text that
// is valid UTF-8 (plain ASCII is) stays as it is. Either pointer may be null.
void LoginCredentialsToUTF8(std::string* user, size_t userMax, std::string* password, size_t passwordMax);
