// The FTP error table: status codes of the session API to the replies the client sees. Every
// reply chosen here also writes its code to the log.
#include <cstdio>

#include "ftp_session_internal.h"
#include "inetcli/inet_status.h"
#include "svc/error_table.h"

namespace {

constexpr const char kLoginIncorrect[] = "Login incorrect.";
constexpr const char kPublicNotFound[] = "Couldn't open public directory (not found)";

// A refused login.
constexpr ErrorReply kFTPLoginErrors[] = {
    {kInetErrNoRights, 530, kLoginIncorrect},      {kInetLoginRefused, 530, kLoginIncorrect},
    {kInetLoginUnknownUser, 530, kLoginIncorrect}, {kInetLoginBlocked, 530, kLoginIncorrect},
    {kAnyError, 530, "Unknown error: %d"},
};

// A refused anonymous login (the codes not named answer as a refused login).
constexpr ErrorReply kFTPGuestErrors[] = {
    {kInetErrNoRights, 530, "No anonymous access"},
    {kInetLoginRefused, 530, "No anonymous access"},
    {kInetLoginUnknownUser, 530, "No anonymous access"},
    {kAnyError, 0, nullptr},
};

// The public directory of a fresh login could not be opened.
constexpr ErrorReply kFTPPublicDirErrors[] = {
    {kInetErrNoRights, 550, "Couldn't open public directory (access denied)"},
    {kInetErrNoCurrent, 550, kPublicNotFound},
    {kInetErrOpenFailed, 550, kPublicNotFound},
    {kInetErrNoObject, 550, kPublicNotFound},
    {kAnyError, 550, "Couldn't open public directory (unknown error)"},
};

// An object named by the client could not be opened: null keeps the command's own words.
constexpr ErrorReply kFTPOpenErrors[] = {
    {kInetErrNoRights, 550, "Access denied"},
    {kAnyError, 550, nullptr},
};

} // namespace

const char* FTPOpenErrorText(ZPErr r, const char* other) {
    FTPLog(3, "Open failed, code %d", int(r));
    const char* text = FindErrorReply(kFTPOpenErrors, r).text;
    return text ? text : other;
}

bool CICFTP::ReplyError(FTPErrorKind kind, ZPErr code) {
    std::span<const ErrorReply> table = kFTPLoginErrors;
    if (kind == kFTPErrGuestLogin)
        table = kFTPGuestErrors;
    else if (kind == kFTPErrPublicDir)
        table = kFTPPublicDirErrors;
    const ErrorReply& row = FindErrorReply(table, code);
    if (!row.text) return ReplyError(kFTPErrLogin, code);
    char text[200];
    std::snprintf(text, sizeof text, row.text, int(code));
    FTPLog(2, "Reply %d for code %d: %s", row.reply, int(code), text);
    return Reply("%d %s", row.reply, text);
}

bool CICFTP::HasErrorReply(FTPErrorKind kind, ZPErr code) {
    return kind != kFTPErrGuestLogin || FindErrorReply(kFTPGuestErrors, code).text != nullptr;
}
