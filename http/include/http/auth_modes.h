// The authentication modes a request may use: one bit a mode, the groups of them, and the words
// that name them in the configuration and the header-match rules ("allowedauthmodes" and its kin).
// The server keeps a request's allowed modes; the credential sources (http/auth/) read them.
#pragma once

#include <cstdint>
#include <span>

enum : uint32_t {
    kAuthBrowserBasic = 0x1,
    kAuthBrowserDigest = 0x2,
    kAuthURLParamPlaintext = 0x4,
    kAuthURLParamMD5 = 0x8,
    kAuthURLParamSHA1 = 0x10,
    kAuthURLParamTicket = 0x20,
    kAuthFormPlainText = 0x40,
    kAuthFormMD5 = 0x80,
    kAuthFormSHA1 = 0x100,
    kAuthFormTicket = 0x200,
    kAuthSessionKeyURLHash = 0x400,
    kAuthSessionKeyCookie = 0x800,
    kAuthSavedPasswords = 0x1000,
    kAuthSessionKeyURLParam = 0x2000,
    kAuthSessionTicketURLParam = 0x4000,
    kAuthBrowserOAuth1 = 0x8000,
    kAuthBrowserOAuth2 = 0x10000,
    kAuthURLParamSHA256 = 0x20000,
    kAuthFormSHA256 = 0x40000,
    kAuthURLParamSHA512 = 0x80000,
    kAuthFormSHA512 = 0x100000,
    // Groups.
    kAuthBrowserOAuth = 0x18000,
    kAuthBrowserAll = 0x18003,
    kAuthFormAll = 0x1403C0,
    kAuthURLParamAll = 0xA603C,
    kAuthSessionKeyAll = 0x6C00,
    kAuthFormLogin = 0x144FC0,
    kAuthURLParamLogin = 0xA6C3C,
    kAuthLegacy91 = 0x167FFD,
    kAuthSecure = 0x14CA02,
    kAuthAny = 0x1FFFFF,
    kAuthDefault = 0x1E7FFF,
};

// A word of the mode lists ("allowedauthmodes" and its kin in the header-match rules) and the bits
// it names.
struct HTTPAuthModeWord {
    const char* word;
    uint32_t bits;
};
// The words of the 21 modes, "None", and the groups, in that order; the one table of them.
std::span<const HTTPAuthModeWord> HTTPAuthModeWords();
