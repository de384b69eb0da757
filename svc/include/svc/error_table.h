// The error table of a protocol server: one table per protocol turns the status codes of the
// session API (inetcli/inet_status.h) and of the network layer into the words its clients see.
//
// How a protocol adds its table (IMAP4, POP3, FTP, LDAP and XMPP have theirs; an SMTP or HTTP
// session adds its own the same way):
// 1. In the protocol's src/ folder, define one constant array of ErrorReply rows, the most
//    particular codes first, ending with a row of code kAnyError that holds the answer for every
//    other code:
//        constexpr ErrorReply kFTPLoginErrors[] = {
//            {kInetErrNoRights, 530, "Login incorrect."},
//            {kAnyError, 530, "Unknown error: %d"},
//        };
//    `reply` holds the protocol's own number where it has one (FTP reply code, LDAP resultCode,
//    SMTP reply code, HTTP status), 0 where it has none (IMAP4, POP3). `text` is the client's text
//    and may hold one "%d" for the code; nothing else is formatted into it.
// 2. Look rows up with FindErrorReply and send the row's text through the session's own reply
//    function, and write the code into the session's log line as well (the client's reply alone
//    is not enough for the administrator).
// 3. Keep the texts byte for byte as clients and tests know them: a table changes where a reply is
//    chosen, not what it says.
#pragma once

#include <cstddef>
#include <span>

#include "zp/zp_types.h"

// The code of a table's last row: it answers every code the rows above it do not name.
constexpr ZPErr kAnyError = 0;

struct ErrorReply {
    ZPErr code;
    int reply;        // the protocol's own reply number, 0 where it has none
    const char* text; // the client's words, with at most one "%d" for the code
};

// The row of code, else the table's closing kAnyError row (the last row whatever its code).
// The table must not be empty.
inline const ErrorReply& FindErrorReply(std::span<const ErrorReply> table, ZPErr code) {
    for (size_t i = 0; i + 1 < table.size(); i++)
        if (table[i].code == code) return table[i];
    return table.back();
}
