// The IMAP client dialogue against scripted servers: each row is the smallest dialogue that shows
// one behaviour, with the commands the dialogue must send, what the decoder is handed and what is
// left on the server. Every row runs twice: the server's bytes whole, and one byte at a time.
// Beside the table: the response reader, the pieces of the wire grammar, and inputs no real
// server sends (8 KB capabilities, 100 KB lines, a literal of 2 GB, text after STARTTLS).
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "clients/imap4_dialogue.h"
#include "clients/imap4_msg.h"
#include "dialogue_script.h"
#include "zp/zp_version.h"

namespace {

using dialogue_script::ScriptHost;
using dialogue_script::Unescape;

// Builds the account for a test. Port 143 starts in clear and port 993 starts with TLS, so the
// port decides whether a script opens with CAPABILITY and STARTTLS or goes straight to LOGIN. A
// perLogin of 0 sets no limit: the test of 2,000 messages gets them all in one login with it.
CollectorDialogueSettings Settings(uint16_t port = 143, bool del = false, bool noTLS = false, uint32_t perLogin = 0,
                                   const char* uid = "bob", const char* password = "Bob-Imap-2",
                                   const char* mailbox = "INBOX") {
    CollectorDialogueSettings s;
    s.host = "imap.example.net";
    // This differs from uid on purpose in the rows that log in as "tim": the commands must carry
    // uid, so a dialogue that sent userName would show "bob" in its LOGIN.
    s.userName = "bob";
    s.uid = uid;
    s.password = password;
    s.port = port;
    s.noTLS = noTLS;
    s.messagesPerLogin = perLogin;
    // Decides both the search and the mark: when set, the dialogue searches "1:* NOT DELETED",
    // stores \Deleted and expunges; when not set, it adds UNSEEN to the search, stores \Seen and
    // sends no EXPUNGE.
    s.deleteAfterImport = del;
    s.mailbox = mailbox;
    return s;
}

// One dialogue and its expected outcome. The rows are filled by position, so a new field belongs
// at the end or every row has to change with it.
struct Row {
    const char* name;
    CollectorDialogueSettings settings;
    // One letter for each message in the order they are opened: O fails the open, R is a refusal
    // by a mail rule, A an abort, f a close by the core server before the end returns. Messages
    // past the last letter get the normal course, where the script says when the close comes: with
    // "RA" and three messages, the third waits for its "X confirm".
    const char* verdicts;
    // False makes the handshake after STARTTLS fail; the dialogue must then send nothing more, not
    // even LOGOUT.
    bool tlsWorks;
    // One step a line: "S text" a server line (CR LF added), "R bytes" raw server bytes (\r, \n,
    // \\ and \xHH escapes), "C text" the command expected next, "X close reconnect" / "X close end"
    // the server closes (and what the dialogue decides), "X timeout", "X confirm" / "X unconfirmed"
    // the core server closes the message.
    const char* script;
    // What the decoder was handed, messages separated by a blank: a number, the lines joined with
    // "|" in brackets, then the events. The number matches the UID's place in the latest search
    // answer, so it starts again at 1 after a reconnect. E is the message's end, D a drop, O a
    // failed open, and M follows E once the core server's close has come, confirmed or not.
    // "1[Subject: a||body]EM" is a header line, an empty line and a body line, ended and closed.
    const char* filed;
    // Counts run on across the logins of one dialogue: the row with five messages at two a login
    // expects 5 after its third login. A message counts as deleted when its STORE of \Deleted is
    // answered OK, so a refused STORE moves it to kept.
    uint32_t deleted;
    // Messages begun but left on the server: unconfirmed, aborted, dropped, empty, or not opened.
    // A FETCH that brings no message at all, or one that names another UID before its literal,
    // adds nothing here, and neither does a message marked \Seen.
    uint32_t kept;
};

// Plays a script; byteWise feeds the server's bytes one at a time.
std::string Play(const Row& row, bool byteWise, ScriptHost* host, IMAP4Dialogue** out) {
    // The host needs its verdicts and TLS outcome before the dialogue runs, since the dialogue
    // calls back into it while the script plays.
    host->verdicts = row.verdicts;
    host->tlsWorks = row.tlsWorks;
    // The dialogue keeps a pointer to the host, so the host has to outlive it. The caller gets the
    // dialogue through out and deletes it, because the counters and the substate are read after
    // the script has ended.
    auto* d = new IMAP4Dialogue(host, row.settings);
    host->dialogue = d;
    // Only reports that the connection is up; the dialogue then waits for the greeting, which is
    // why the scripts start with a server line.
    d->Connected();
    *out = d;
    // Returns what went wrong as text, empty when each step matched. The lambda is the one way the
    // script's server bytes reach the dialogue, whole or a byte at a time.
    return dialogue_script::PlayScript(row.script, byteWise, host, d,
                                       {[d](const char* bytes, size_t length) { d->Input(bytes, length); }});
}

// The login of most rows: port 993 (TLS from the start), LOGIN, SELECT, and a search that finds
// the UIDs given.
#define LOGIN993(uids)                                                                              \
    "S * OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready\nC 0001 LOGIN \"bob\" \"Bob-Imap-2\"\nS 0001 OK\n" \
    "C 0002 SELECT \"INBOX\"\nS * 3 EXISTS\nS * OK [UNSEEN 1]\nS 0002 OK [READ-WRITE]\n"                  \
    "C 0003 UID SEARCH 1:* UNSEEN NOT DELETED\n"                                                          \
    "S * SEARCH" uids "\nS 0003 OK\n"

// Literal sizes count the CR LF that "S" adds: {20} covers "Subject: a" (12 with its line end),
// the empty line (2) and "body" (6). Raw "R" bytes get none, so the {15} row ends its literal
// right after "last", before the ")". Backslashes are undone twice, by the compiler and by the
// script: four of them before Deleted reach the wire as one. Tags go on counting through a
// reconnect, so the login after 0009 is 0010.
const Row kRows[] = {
    {"a greeting with IMAP4rev1, STARTTLS and AUTH=PLAIN: STARTTLS at once, CAPABILITY after it, LOGIN",
     Settings(), "", true,
     "S * OK [CAPABILITY IMAP4rev1 STARTTLS AUTH=PLAIN] ready\nC 0001 STARTTLS\nS 0001 OK Begin TLS\n"
     "C 0002 CAPABILITY\nS * CAPABILITY IMAP4rev1 AUTH=PLAIN\nS 0002 OK\nC 0003 LOGIN \"bob\" \"Bob-Imap-2\"\n"
     "S 0003 OK [CAPABILITY IMAP4rev1] in\nC 0004 SELECT \"INBOX\"\nS * 0 EXISTS\nS 0004 OK\n"
     "C 0005 UID SEARCH 1:* UNSEEN NOT DELETED\nS * SEARCH\nS 0005 OK\nC 0006 LOGOUT\nS * BYE bye\nS 0006 OK\n"
     "X close end\n",
     "", 0, 0},
    {"no capabilities in the greeting: CAPABILITY first; without STARTTLS the LOGIN; one message filed, "
     "confirmed, marked deleted and expunged",
     Settings(143, true), "", true,
     "S * OK ready\nC 0001 CAPABILITY\nS * CAPABILITY IMAP4rev1 AUTH=PLAIN\nS 0001 OK\n"
     "C 0002 LOGIN \"bob\" \"Bob-Imap-2\"\nS 0002 OK\nC 0003 SELECT \"INBOX\"\nS * OK [UNSEEN 1] first unseen\n"
     "S 0003 OK\nC 0004 UID SEARCH 1:* UNSEEN NOT DELETED\nS * SEARCH 7\nS 0004 OK\nC 0005 UID FETCH 7 (BODY.PEEK[])\n"
     "S * 1 FETCH (UID 7 BODY[] {20}\nS Subject: a\nS \nS body\nS )\nS 0005 OK\nX confirm\n"
     "C 0006 UID STORE 7 +FLAGS.SILENT (\\\\Deleted)\nS 0006 OK\nC 0007 EXPUNGE\nS * 1 EXPUNGE\nS 0007 OK\n"
     "C 0008 LOGOUT\nS 0008 OK\nX close end\n",
     "1[Subject: a||body]EM", 1, 0},
    {"the core server's confirmation before the FETCH is answered: the STORE waits for the answer",
     Settings(993, true), "", true,
     LOGIN993(" 7") "C 0004 UID FETCH 7 (BODY.PEEK[])\nS * 1 FETCH (UID 7 BODY[] {3}\nS a\nS )\nX confirm\n"
     "S 0004 OK\nC 0005 UID STORE 7 +FLAGS.SILENT (\\\\Deleted)\nS 0005 OK\nC 0006 EXPUNGE\nS 0006 OK\nC 0007 LOGOUT\n"
     "S 0007 OK\n",
     "1[a]EM", 1, 0},
    {"unseen 0 with deleteAfterImport searches every message not deleted",
     Settings(993, true), "", true,
     "S * OK hi\nC 0001 LOGIN \"bob\" \"Bob-Imap-2\"\nS 0001 OK\nC 0002 SELECT \"INBOX\"\nS 0002 OK\n"
     "C 0003 UID SEARCH 1:* NOT DELETED\nS * SEARCH\nS 0003 OK\nC 0004 LOGOUT\nS 0004 OK\n",
     "", 0, 0},
    {"AUTHENTICATE CRAM-MD5 where only it is offered (RFC 2195's example)",
     Settings(993, false, false, 0, "tim", "tanstaaftanstaaf"), "", true,
     "S * OK [CAPABILITY IMAP4rev1 AUTH=CRAM-MD5] ready\nC 0001 AUTHENTICATE CRAM-MD5\n"
     "S + PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+\n"
     "C dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw\nS 0001 OK\nC 0002 SELECT \"INBOX\"\nS 0002 OK\n"
     "C 0003 UID SEARCH 1:* UNSEEN NOT DELETED\nS * SEARCH\nS 0003 OK\nC 0004 LOGOUT\nS 0004 OK\n",
     "", 0, 0},
    {"a refused CRAM-MD5 falls back to LOGIN",
     Settings(993, false, false, 0, "tim", "tanstaaftanstaaf"), "", true,
     "S * OK [CAPABILITY IMAP4rev1 AUTH=CRAM-MD5] ready\nC 0001 AUTHENTICATE CRAM-MD5\n"
     "S + PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+\n"
     "C dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw\nS 0001 NO wrong\nC 0002 LOGIN \"tim\" \"tanstaaftanstaaf\"\n"
     "S 0002 NO wrong too\nC 0003 LOGOUT\nS 0003 OK\n",
     "", 0, 0},
    {"an unexpected answer in place of the challenge falls back to LOGIN",
     Settings(993), "", true,
     "S * OK [CAPABILITY IMAP4rev1 AUTH=CRAM-MD5] ready\nC 0001 AUTHENTICATE CRAM-MD5\nS * OK still here\n"
     "S 0001 BAD no such mechanism\nC 0002 LOGIN \"bob\" \"Bob-Imap-2\"\nS 0002 OK\nC 0003 SELECT \"INBOX\"\n"
     "S 0003 NO gone\nC 0004 LOGOUT\nS 0004 OK\n",
     "", 0, 0},
    {"a second challenge is cancelled with \"*\" before the LOGIN",
     Settings(993), "", true,
     "S * OK [CAPABILITY IMAP4rev1 AUTH=CRAM-MD5] ready\nC 0001 AUTHENTICATE CRAM-MD5\nS + PDE+\n"
     "C Ym9iIGIxZDlhMjM5NDZjNTE4OWJlYzg2YTg4ZGQ0YWVmYTlh\nS + again\nC *\nS 0001 BAD cancelled\n"
     "C 0002 LOGIN \"bob\" \"Bob-Imap-2\"\nS 0002 NO\nC 0003 LOGOUT\nS 0003 OK\n",
     "", 0, 0},
    {"AUTH=PLAIN beside AUTH=CRAM-MD5: LOGIN",
     Settings(993), "", true,
     "S * OK [CAPABILITY IMAP4rev1 AUTH=PLAIN AUTH=CRAM-MD5] ready\nC 0001 LOGIN \"bob\" \"Bob-Imap-2\"\nS 0001 NO\n"
     "C 0002 LOGOUT\nS 0002 OK\n",
     "", 0, 0},
    {"STARTTLS refused: LOGOUT, no password in clear",
     Settings(), "", true,
     "S * OK [CAPABILITY IMAP4rev1 STARTTLS AUTH=PLAIN] hi\nC 0001 STARTTLS\nS 0001 NO not now\nC 0002 LOGOUT\n"
     "S 0002 OK\nX close end\n",
     "", 0, 0},
    {"the TLS handshake after STARTTLS failed: nothing more is sent",
     Settings(), "", false,
     "S * OK [CAPABILITY IMAP4rev1 STARTTLS] hi\nC 0001 STARTTLS\nS 0001 OK\nX close end\n",
     "", 0, 0},
    {"CAPABILITY refused: LOGOUT, no LOGIN in clear",
     Settings(), "", true,
     "S * OK hi\nC 0001 CAPABILITY\nS 0001 BAD what\nC 0002 LOGOUT\nS 0002 OK\nX close end\n",
     "", 0, 0},
    {"a CAPABILITY answered with another tag: LOGOUT, no LOGIN in clear",
     Settings(), "", true,
     "S * OK hi\nC 0001 CAPABILITY\nS 0007 OK\nC 0002 LOGOUT\nS 0002 OK\n",
     "", 0, 0},
    {"the TLS client table turns TLS off: LOGIN on the greeting, no CAPABILITY, no STARTTLS",
     Settings(143, false, true), "", true,
     "S * OK [CAPABILITY IMAP4rev1 STARTTLS] hi\nC 0001 LOGIN \"bob\" \"Bob-Imap-2\"\nS 0001 OK\n"
     "C 0002 SELECT \"INBOX\"\nS 0002 OK\nC 0003 UID SEARCH 1:* UNSEEN NOT DELETED\nS * SEARCH\nS 0003 OK\n"
     "C 0004 LOGOUT\nS 0004 OK\n",
     "", 0, 0},
    {"LOGINDISABLED: no LOGIN",
     Settings(), "", true,
     "S * OK [CAPABILITY IMAP4rev1 LOGINDISABLED] hi\nC 0001 LOGOUT\nS 0001 OK\n",
     "", 0, 0},
    {"a password with '\"', '\\' and '{' goes quoted and escaped",
     Settings(993, false, false, 0, "bob", "a\"b\\c{d}"), "", true,
     "S * OK hi\nC 0001 LOGIN \"bob\" \"a\\\\\"b\\\\\\\\c{d}\"\nS 0001 NO\nC 0002 LOGOUT\nS 0002 OK\n",
     "", 0, 0},
    {"a user name with 8-bit bytes and a password with a line end go as literals after \"+\"",
     Settings(993, false, false, 0, "b\xc3\xb6", "pa\rss"), "", true,
     "S * OK hi\nC 0001 LOGIN {3}\nS + go on\nC b\\xc3\\xb6 {5}\nS + more\nC pa\\rss\nS 0001 OK\n"
     "C 0002 SELECT \"INBOX\"\nS 0002 OK\nC 0003 UID SEARCH 1:* UNSEEN NOT DELETED\nS 0003 OK\nC 0004 LOGOUT\n"
     "S 0004 OK\n",
     "", 0, 0},
    {"ID when the server offers it, then SELECT of the account's folder",
     Settings(993, false, false, 0, "bob", "Bob-Imap-2", "Archive 2024"), "", true,
     "S * OK hi\nC 0001 LOGIN \"bob\" \"Bob-Imap-2\"\nS 0001 OK [CAPABILITY IMAP4rev1 ID] in\n"
     "C 0002 ID (\"name\" \"Rivorovovu\" \"version\" \"" ZR_VERSION_TEXT "\" \"vendor\" \"Kestrove Corporation\" "
     "\"support\" NIL)\nS * ID NIL\nS 0002 OK\nC 0003 SELECT \"Archive 2024\"\nS 0003 OK\n"
     "C 0004 UID SEARCH 1:* UNSEEN NOT DELETED\nS 0004 OK\nC 0005 LOGOUT\nS 0005 OK\n",
     "", 0, 0},
    {"a greeting BYE: LOGOUT",
     Settings(), "", true, "S * BYE too busy\nC 0001 LOGOUT\nX close end\n", "", 0, 0},
    {"PREAUTH: SELECT at once",
     Settings(), "", true,
     "S * PREAUTH [CAPABILITY IMAP4rev1] welcome\nC 0001 SELECT \"INBOX\"\nS 0001 NO\nC 0002 LOGOUT\nS 0002 OK\n",
     "", 0, 0},
    {"the message literal is exactly its bytes: bare LF, CR LF, a CR inside a line, no final line end; "
     "a tagged line and a \")\" inside it are message text",
     Settings(993), "", true,
     LOGIN993(" 7 8") "C 0004 UID FETCH 7 (BODY.PEEK[])\nS * 1 FETCH (UID 7 BODY[] {15}\n"
     "R a\\nb\\r\\nc\\r\\rd\\r\\nlast)\\r\\n\nS 0004 OK\nX confirm\nC 0005 UID STORE 7 +FLAGS.SILENT (\\\\Seen)\n"
     "S 0005 OK\nC 0006 UID FETCH 8 (BODY.PEEK[])\nS * 2 FETCH (UID 8 BODY[] {17}\nS 0006 OK fake\nS )\nS )\n"
     "S 0006 OK\nX confirm\nC 0007 UID STORE 8 +FLAGS.SILENT (\\\\Seen)\nS 0007 OK\nC 0008 LOGOUT\nS 0008 OK\n",
     "1[a|b|c\r\rd|last]EM 2[0006 OK fake|)]EM", 0, 0},
    {"EXISTS and EXPUNGE around the message's FETCH response are passed over",
     Settings(993), "", true,
     LOGIN993(" 7") "C 0004 UID FETCH 7 (BODY.PEEK[])\nS * 4 EXISTS\nS * 1 EXPUNGE\n"
     "S * 1 FETCH (UID 7 BODY[] {6}\nS body\nS )\nS * 2 EXPUNGE\nS * 1 FETCH (FLAGS (\\\\Seen))\nS * 5 EXISTS\n"
     "S 0004 OK\nX confirm\nC 0005 UID STORE 7 +FLAGS.SILENT (\\\\Seen)\nS 0005 OK\nC 0006 LOGOUT\nS 0006 OK\n",
     "1[body]EM", 0, 0},
    {"the UID after the literal, and the flags the fetch set (as Dovecot writes them)",
     Settings(993), "", true,
     LOGIN993(" 7") "C 0004 UID FETCH 7 (BODY.PEEK[])\nS * 1 FETCH (BODY[] {3}\nS a\nS  UID 7 FLAGS (\\\\Seen))\n"
     "S 0004 OK\nX confirm\nC 0005 UID STORE 7 +FLAGS.SILENT (\\\\Seen)\nS 0005 OK\nC 0006 LOGOUT\nS 0006 OK\n",
     "1[a]EM", 0, 0},
    {"a FETCH response of another UID is not the message: not filed, the next UID follows",
     Settings(993), "", true,
     LOGIN993(" 7 8") "C 0004 UID FETCH 7 (BODY.PEEK[])\nS * 1 FETCH (UID 9 BODY[] {3}\nS a\nS )\nS 0004 OK\n"
     "C 0005 UID FETCH 8 (BODY.PEEK[])\nS * 2 FETCH (BODY[] {3}\nS b\nS  UID 6)\nS 0005 OK\nC 0006 LOGOUT\n"
     "S 0006 OK\n",
     "2[b]D", 0, 1},
    {"a literal of 0 bytes files nothing and leaves the message; the next UID follows",
     Settings(993, true), "", true,
     "S * OK hi\nC 0001 LOGIN \"bob\" \"Bob-Imap-2\"\nS 0001 OK\nC 0002 SELECT \"INBOX\"\nS 0002 OK\n"
     "C 0003 UID SEARCH 1:* NOT DELETED\nS * SEARCH 7 8\nS 0003 OK\nC 0004 UID FETCH 7 (BODY.PEEK[])\n"
     "S * 1 FETCH (UID 7 BODY[] {0}\nS )\nS 0004 OK\nC 0005 UID FETCH 8 (BODY.PEEK[])\n"
     "S * 2 FETCH (UID 8 BODY[] {3}\nS b\nS )\nS 0005 OK\nX confirm\nC 0006 UID STORE 8 +FLAGS.SILENT (\\\\Deleted)\n"
     "S 0006 OK\nC 0007 EXPUNGE\nS 0007 OK\nC 0008 LOGOUT\nS 0008 OK\n",
     "2[b]EM", 1, 1},
    {"a tagged OK without a message, and a refused FETCH: the next UID at once",
     Settings(993), "", true,
     LOGIN993(" 7 8 9") "C 0004 UID FETCH 7 (BODY.PEEK[])\nS 0004 OK nothing\nC 0005 UID FETCH 8 (BODY.PEEK[])\n"
     "S 0005 NO gone\nC 0006 UID FETCH 9 (BODY.PEEK[])\nS * 3 FETCH (UID 9 BODY[] {3}\nS c\nS )\nS 0006 OK\n"
     "X confirm\nC 0007 UID STORE 9 +FLAGS.SILENT (\\\\Seen)\nS 0007 OK\nC 0008 LOGOUT\nS 0008 OK\n",
     "3[c]EM", 0, 0},
    {"an unconfirmed message stays on the server, and the next UID follows at once",
     Settings(993, true), "", true,
     "S * OK hi\nC 0001 LOGIN \"bob\" \"Bob-Imap-2\"\nS 0001 OK\nC 0002 SELECT \"INBOX\"\nS 0002 OK\n"
     "C 0003 UID SEARCH 1:* NOT DELETED\nS * SEARCH 7 8\nS 0003 OK\nC 0004 UID FETCH 7 (BODY.PEEK[])\n"
     "S * 1 FETCH (UID 7 BODY[] {3}\nS a\nS )\nS 0004 OK\nX unconfirmed\nC 0005 UID FETCH 8 (BODY.PEEK[])\n"
     "S * 2 FETCH (UID 8 BODY[] {3}\nS b\nS )\nS 0005 OK\nX confirm\nC 0006 UID STORE 8 +FLAGS.SILENT (\\\\Deleted)\n"
     "S 0006 OK\nC 0007 EXPUNGE\nS 0007 OK\nC 0008 LOGOUT\nS 0008 OK\n",
     "1[a]EM 2[b]EM", 1, 1},
    {"the core server's close before the end returns is taken when the message ends",
     Settings(993, true), "f", true,
     "S * OK hi\nC 0001 LOGIN \"bob\" \"Bob-Imap-2\"\nS 0001 OK\nC 0002 SELECT \"INBOX\"\nS 0002 OK\n"
     "C 0003 UID SEARCH 1:* NOT DELETED\nS * SEARCH 7\nS 0003 OK\nC 0004 UID FETCH 7 (BODY.PEEK[])\n"
     "S * 1 FETCH (UID 7 BODY[] {3}\nS a\nS )\nS 0004 OK\nC 0005 UID STORE 7 +FLAGS.SILENT (\\\\Deleted)\n"
     "S 0005 OK\nC 0006 EXPUNGE\nS 0006 OK\nC 0007 LOGOUT\nS 0007 OK\n",
     "1[a]EM", 1, 0},
    {"a message a mail rule refused is marked deleted; an aborted one stays",
     Settings(993, true), "RA", true,
     "S * OK hi\nC 0001 LOGIN \"bob\" \"Bob-Imap-2\"\nS 0001 OK\nC 0002 SELECT \"INBOX\"\nS 0002 OK\n"
     "C 0003 UID SEARCH 1:* NOT DELETED\nS * SEARCH 7 8 9\nS 0003 OK\nC 0004 UID FETCH 7 (BODY.PEEK[])\n"
     "S * 1 FETCH (UID 7 BODY[] {3}\nS a\nS )\nS 0004 OK\nC 0005 UID STORE 7 +FLAGS.SILENT (\\\\Deleted)\n"
     "S 0005 OK\nC 0006 UID FETCH 8 (BODY.PEEK[])\nS * 2 FETCH (UID 8 BODY[] {3}\nS b\nS )\nS 0006 OK\n"
     "C 0007 UID FETCH 9 (BODY.PEEK[])\nS * 3 FETCH (UID 9 BODY[] {3}\nS c\nS )\nS 0007 OK\nX confirm\n"
     "C 0008 UID STORE 9 +FLAGS.SILENT (\\\\Deleted)\nS 0008 OK\nC 0009 EXPUNGE\nS 0009 OK\nC 0010 LOGOUT\n"
     "S 0010 OK\n",
     "1[a]ED 2[b]ED 3[c]EM", 2, 1},
    {"a message whose open fails is read to its end and left there",
     Settings(993), "O", true,
     LOGIN993(" 7 8") "C 0004 UID FETCH 7 (BODY.PEEK[])\nS * 1 FETCH (UID 7 BODY[] {3}\nS a\nS )\nS 0004 OK\n"
     "C 0005 UID FETCH 8 (BODY.PEEK[])\nS * 2 FETCH (UID 8 BODY[] {3}\nS b\nS )\nS 0005 OK\nX confirm\n"
     "C 0006 UID STORE 8 +FLAGS.SILENT (\\\\Seen)\nS 0006 OK\nC 0007 LOGOUT\nS 0007 OK\n",
     "1[]O 2[b]EM", 0, 1},
    {"a failed STORE of \\Deleted is logged; the message counts as left there, and no EXPUNGE follows",
     Settings(993, true), "", true,
     "S * OK hi\nC 0001 LOGIN \"bob\" \"Bob-Imap-2\"\nS 0001 OK\nC 0002 SELECT \"INBOX\"\nS 0002 OK\n"
     "C 0003 UID SEARCH 1:* NOT DELETED\nS * SEARCH 7\nS 0003 OK\nC 0004 UID FETCH 7 (BODY.PEEK[])\n"
     "S * 1 FETCH (UID 7 BODY[] {3}\nS a\nS )\nS 0004 OK\nX confirm\nC 0005 UID STORE 7 +FLAGS.SILENT (\\\\Deleted)\n"
     "S 0005 NO read-only\nC 0006 LOGOUT\nS 0006 OK\n",
     "1[a]EM", 0, 1},
    {"two messages a login with five: EXPUNGE, LOGOUT and a new login and search after every two",
     Settings(993, true, false, 2), "", true,
     "S * OK hi\nC 0001 LOGIN \"bob\" \"Bob-Imap-2\"\nS 0001 OK\nC 0002 SELECT \"INBOX\"\nS 0002 OK\n"
     "C 0003 UID SEARCH 1:* NOT DELETED\nS * SEARCH 1 2 3 4 5\nS 0003 OK\n"
     "C 0004 UID FETCH 1 (BODY.PEEK[])\nS * 1 FETCH (UID 1 BODY[] {4}\nS m1\nS )\nS 0004 OK\nX confirm\n"
     "C 0005 UID STORE 1 +FLAGS.SILENT (\\\\Deleted)\nS 0005 OK\n"
     "C 0006 UID FETCH 2 (BODY.PEEK[])\nS * 2 FETCH (UID 2 BODY[] {4}\nS m2\nS )\nS 0006 OK\nX confirm\n"
     "C 0007 UID STORE 2 +FLAGS.SILENT (\\\\Deleted)\nS 0007 OK\nC 0008 EXPUNGE\nS 0008 OK\nC 0009 LOGOUT\n"
     "S 0009 OK\nX close reconnect\n"
     "S * OK hi\nC 0010 LOGIN \"bob\" \"Bob-Imap-2\"\nS 0010 OK\nC 0011 SELECT \"INBOX\"\nS 0011 OK\n"
     "C 0012 UID SEARCH 1:* NOT DELETED\nS * SEARCH 3 4 5\nS 0012 OK\n"
     "C 0013 UID FETCH 3 (BODY.PEEK[])\nS * 1 FETCH (UID 3 BODY[] {4}\nS m3\nS )\nS 0013 OK\nX confirm\n"
     "C 0014 UID STORE 3 +FLAGS.SILENT (\\\\Deleted)\nS 0014 OK\n"
     "C 0015 UID FETCH 4 (BODY.PEEK[])\nS * 2 FETCH (UID 4 BODY[] {4}\nS m4\nS )\nS 0015 OK\nX confirm\n"
     "C 0016 UID STORE 4 +FLAGS.SILENT (\\\\Deleted)\nS 0016 OK\nC 0017 EXPUNGE\nS 0017 OK\nC 0018 LOGOUT\n"
     "S 0018 OK\nX close reconnect\n"
     "S * OK hi\nC 0019 LOGIN \"bob\" \"Bob-Imap-2\"\nS 0019 OK\nC 0020 SELECT \"INBOX\"\nS 0020 OK\n"
     "C 0021 UID SEARCH 1:* NOT DELETED\nS * SEARCH 5\nS 0021 OK\n"
     "C 0022 UID FETCH 5 (BODY.PEEK[])\nS * 1 FETCH (UID 5 BODY[] {4}\nS m5\nS )\nS 0022 OK\nX confirm\n"
     "C 0023 UID STORE 5 +FLAGS.SILENT (\\\\Deleted)\nS 0023 OK\nC 0024 EXPUNGE\nS 0024 OK\nC 0025 LOGOUT\n"
     "S 0025 OK\nX close end\n",
     "1[m1]EM 2[m2]EM 1[m3]EM 2[m4]EM 1[m5]EM", 5, 0},
    {"after a login that left a message on the server, the next login's search passes over it",
     Settings(993, false, false, 1), "", true,
     LOGIN993(" 1 2") "C 0004 UID FETCH 1 (BODY.PEEK[])\nS * 1 FETCH (UID 1 BODY[] {4}\nS m1\nS )\nS 0004 OK\n"
     "X unconfirmed\nC 0005 LOGOUT\nS 0005 OK\nX close reconnect\n"
     "S * OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready\nC 0006 LOGIN \"bob\" \"Bob-Imap-2\"\nS 0006 OK\n"
     "C 0007 SELECT \"INBOX\"\nS 0007 OK\nC 0008 UID SEARCH 1:* UNSEEN NOT DELETED\nS * SEARCH 1 2\nS 0008 OK\n"
     "C 0009 UID FETCH 2 (BODY.PEEK[])\nS * 2 FETCH (UID 2 BODY[] {4}\nS m2\nS )\nS 0009 OK\nX confirm\n"
     "C 0010 UID STORE 2 +FLAGS.SILENT (\\\\Seen)\nS 0010 OK\nC 0011 LOGOUT\nS 0011 OK\nX close end\n",
     "1[m1]EM 2[m2]EM", 0, 1},
    {"the connection ends inside the literal: dropped, nothing filed",
     Settings(993, true), "", true,
     LOGIN993(" 7") "C 0004 UID FETCH 7 (BODY.PEEK[])\nS * 1 FETCH (UID 7 BODY[] {100}\nS a\nS b\nX close end\n",
     "1[a|b]D", 0, 1},
    {"the stream's time limit inside the literal: closed without LOGOUT, the message dropped",
     Settings(993), "", true,
     LOGIN993(" 7") "C 0004 UID FETCH 7 (BODY.PEEK[])\nS * 1 FETCH (UID 7 BODY[] {100}\nS a\nX timeout\n"
     "X close end\n",
     "1[a]D", 0, 1},
    {"the connection ends while the core server has the message: its later confirmation sends nothing",
     Settings(993, true), "", true,
     LOGIN993(" 7") "C 0004 UID FETCH 7 (BODY.PEEK[])\nS * 1 FETCH (UID 7 BODY[] {3}\nS a\nS )\nS 0004 OK\n"
     "X close end\nX confirm\n",
     "1[a]EM", 0, 1},
    {"LOGIN refused: LOGOUT without SELECT",
     Settings(993), "", true,
     "S * OK hi\nC 0001 LOGIN \"bob\" \"Bob-Imap-2\"\nS 0001 NO [AUTHENTICATIONFAILED] no\nC 0002 LOGOUT\n"
     "S * BYE\nS 0002 OK\n",
     "", 0, 0},
    {"answers in any letter case; a search that names nothing",
     Settings(993), "", true,
     "S * ok hi\nC 0001 LOGIN \"bob\" \"Bob-Imap-2\"\nS 0001 ok\nC 0002 SELECT \"INBOX\"\nS 0002 Ok\n"
     "C 0003 UID SEARCH 1:* UNSEEN NOT DELETED\nS * search\nS 0003 oK\nC 0004 LOGOUT\nS 0004 OK\n",
     "", 0, 0},
};

// The parameter is byteWise: false feeds each piece of server text whole, true a byte at a time,
// so that line ends, tags and literal sizes get split at every possible place.
class IMAP4DialogueTable : public ::testing::TestWithParam<bool> {};

// Uses EXPECT throughout so that one failing row neither hides the rows after it nor skips the
// delete at the end of the loop.
TEST_P(IMAP4DialogueTable, ScriptsPlayAsWritten) {
    const bool byteWise = GetParam();
    for (const Row& row : kRows) {
        // A new host for each row, so that verdicts, queued commands and recorded messages of one
        // row can't reach the next. It is declared before the dialogue is made and still lives
        // when the dialogue is deleted.
        ScriptHost host;
        IMAP4Dialogue* d = nullptr;
        std::string failures = Play(row, byteWise, &host, &d);
        // The row's name, feed and script go with each failure, since all rows share one test
        // name.
        const std::string shown = std::string(row.name) + (byteWise ? " (byte by byte)" : "") + "\n" + row.script;
        EXPECT_EQ(failures, "") << shown;
        EXPECT_EQ(host.Filed(), row.filed) << shown;
        EXPECT_EQ(d->Deleted(), row.deleted) << shown;
        EXPECT_EQ(d->KeptRemote(), row.kept) << shown;
        // Holds for every way a row ends: LOGOUT answered, the connection closed in the middle of
        // a literal, the time limit, or a failed handshake.
        EXPECT_EQ(d->Substate(), kIMAPClosing) << shown;
        // Catches a message that was opened but neither ended nor dropped, as could happen where
        // the connection ends inside a literal.
        EXPECT_FALSE(d->MessageOpen()) << shown;
        delete d;
    }
}

// The folder's UIDVALIDITY and each message's UID name a filed message: one filed by an earlier run
// that ended before it was marked is marked without being fetched again, and the ids of messages
// the folder no longer lists are forgotten.
struct IMAPFiledRow {
    // Shown with a failure, as these rows run in a single test.
    const char* name;
    // Ids have the form UIDVALIDITY.UID: "9.7" is UID 7 in the folder while its UIDVALIDITY is 9.
    // The same UID under another validity is a different message, so "8.8" does not keep UID 8
    // from being fetched under validity 9.
    const char* collectedBefore;  // blank-separated
    // Each line here needs its "S " and its line end, because the text is pasted into the script
    // as it stands. Empty means the server names no UIDVALIDITY.
    const char* select;           // the untagged lines of the SELECT's answer
    // Starts with the answer to the search, which has tag 0003, so the first command in here is
    // 0004.
    const char* script;           // from the SEARCH on
    const char* filed;
    // The ids the dialogue reported as filed in this run. A message that was already known is not
    // reported again: the first row marks UID 7 and fetches UID 8, and notes only "9.8".
    const char* noted;
    // The ids left once the run is over. In the first row "9.3" goes because the search no longer
    // lists UID 3, "8.8" because its validity is not 9, while "9.7" stays although its message was
    // just marked, as the search still listed it.
    const char* collectedAfter;
};

// The second row shows that an id is no use without a validity: "9.7" is known, yet UID 7 is
// fetched again, and "9.7" is left alone because nothing proves it stale. The validity 4000000000
// in the third is above 2147483647, so it comes out right only if it is read as an unsigned 32-bit
// number or wider.
const IMAPFiledRow kIMAPFiledRows[] = {
    {"a message filed earlier is marked, not fetched; ids of another validity or no longer listed go",
     "9.7 9.3 8.8", "S * OK [UIDVALIDITY 9] UIDs valid\n",
     "S * SEARCH 7 8\nS 0003 OK\nC 0004 UID STORE 7 +FLAGS.SILENT (\\\\Deleted)\nS 0004 OK\n"
     "C 0005 UID FETCH 8 (BODY.PEEK[])\nS * 2 FETCH (UID 8 BODY[] {3}\nS b\nS )\nS 0005 OK\nX confirm\n"
     "C 0006 UID STORE 8 +FLAGS.SILENT (\\\\Deleted)\nS 0006 OK\nC 0007 EXPUNGE\nS 0007 OK\nC 0008 LOGOUT\n"
     "S 0008 OK\n",
     "2[b]EM", "9.8", "9.7 9.8"},
    {"no UIDVALIDITY: no id is kept or dropped", "9.7", "",
     "S * SEARCH 7\nS 0003 OK\nC 0004 UID FETCH 7 (BODY.PEEK[])\nS * 1 FETCH (UID 7 BODY[] {3}\nS a\nS )\n"
     "S 0004 OK\nX confirm\nC 0005 UID STORE 7 +FLAGS.SILENT (\\\\Deleted)\nS 0005 OK\nC 0006 EXPUNGE\n"
     "S 0006 OK\nC 0007 LOGOUT\nS 0007 OK\n",
     "1[a]EM", "", "9.7"},
    {"filed after the connection ended: noted, so the next run does not file it again", "",
     "S * OK [UIDVALIDITY 4000000000] UIDs valid\n",
     "S * SEARCH 7\nS 0003 OK\nC 0004 UID FETCH 7 (BODY.PEEK[])\nS * 1 FETCH (UID 7 BODY[] {3}\nS a\nS )\n"
     "S 0004 OK\nX close end\nX confirm\n",
     "1[a]EM", "4000000000.7", "4000000000.7"},
    {"not confirmed: not noted", "", "S * OK [UIDVALIDITY 9] UIDs valid\n",
     "S * SEARCH 7\nS 0003 OK\nC 0004 UID FETCH 7 (BODY.PEEK[])\nS * 1 FETCH (UID 7 BODY[] {3}\nS a\nS )\n"
     "S 0004 OK\nX unconfirmed\nC 0005 LOGOUT\nS 0005 OK\n",
     "1[a]EM", "", ""},
};

// Runs the rows through Play with a fixed login and SELECT in front, then compares the host's ids
// as well as the filed messages.
TEST(IMAP4Dialogue, FiledMessagesAreNotFiledAgain) {
    for (bool byteWise : {false, true}) {
        for (const IMAPFiledRow& u : kIMAPFiledRows) {
            ScriptHost host;
            const std::string before = u.collectedBefore;
            // Splits at single blanks: "9.7 9.3 8.8" gives three ids, the last one ending at the
            // end of the text. An empty text skips the loop; two blanks in a row would put an
            // empty id into the set.
            for (size_t at = 0; at < before.size();) {
                size_t end = before.find(' ', at);
                if (end == std::string::npos) end = before.size();
                host.collected.insert(before.substr(at, end - at));
                at = end + 1;
            }
            // The search has no UNSEEN because these rows delete after import; changing the
            // settings below means changing this command too.
            const std::string script = std::string("S * OK hi\nC 0001 LOGIN \"bob\" \"Bob-Imap-2\"\nS 0001 OK\n"
                                                   "C 0002 SELECT \"INBOX\"\n") +
                                       u.select + "S 0002 OK\nC 0003 UID SEARCH 1:* NOT DELETED\n" + u.script;
            // The row borrows the text of script, which therefore has to live until Play returns.
            // The two zeros for deleted and kept are not looked at in this test.
            const Row row{u.name, Settings(993, true), "", true, script.c_str(), u.filed, 0, 0};
            IMAP4Dialogue* d = nullptr;
            const std::string failures = Play(row, byteWise, &host, &d);
            // The ids belong to the host, so they can be read after the dialogue is gone, just as
            // a later run would find them.
            delete d;
            std::string after;
            // Joined with blanks in the order the host holds them, to be compared with
            // collectedAfter as one text.
            for (const std::string& id : host.collected) after += (after.empty() ? "" : " ") + id;
            EXPECT_EQ(failures, "") << u.name << "\n" << script;
            EXPECT_EQ(host.Filed(), u.filed) << u.name;
            EXPECT_EQ(host.noted, u.noted) << u.name;
            EXPECT_EQ(after, u.collectedAfter) << u.name;
        }
    }
}

// The generator gives the two runs readable names in place of indexes. googletest wants these
// names unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Feeds, IMAP4DialogueTable, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "ByteWise" : "Whole"; });


// ---- the wire grammar and the reader -------------------------------------------------------------

TEST(IMAP4Wire, Capabilities) {
    // Letter case and extra blanks must not matter, but a name that only begins or ends like a
    // known one must set no bit.
    struct Case {
        const char* text;
        uint32_t bits;
    } cases[] = {
        {"IMAP4rev1 STARTTLS AUTH=PLAIN", kIMAPCapRev1 | kIMAPCapStartTLS | kIMAPCapAuthPlain},
        {"imap4REV1 logindisabled auth=cram-md5 id", kIMAPCapRev1 | kIMAPCapLoginDisabled | kIMAPCapCramMD5 | kIMAPCapID},
        {"  IMAP4rev1   ID  ", kIMAPCapRev1 | kIMAPCapID},
        {"IDLE AUTH=PLAINX XSTARTTLS AUTH=CRAM-MD5X IMAP4", 0},  // names are compared whole
        {"", 0},
    };
    for (const Case& c : cases) {
        // The whole mask is compared, so a bit set too many fails as well as one missing.
        uint32_t bits = 0;
        ParseIMAPCapabilities(c.text, std::strlen(c.text), &bits);
        EXPECT_EQ(bits, c.bits) << c.text;
    }
}

// Covers the split of a response into tag, status word and rest, and what is handed out when a
// part is absent.
TEST(IMAP4Wire, SplitResponse) {
    struct Case {
        const char* line;
        // Without a blank after the first word the split fails, which separates "+" from "+ ": the
        // second has an empty status, not a null one.
        bool split;
        const char* tag;
        const char* status;
        // Null and empty differ: "* SEARCH" has nothing after its status, so rest is null and
        // callers must test for that before reading it.
        const char* rest;  // null: none
    } cases[] = {
        {"0001 OK LOGIN completed", true, "0001", "OK", "LOGIN completed"},
        {"* 3 EXISTS", true, "*", "3", "EXISTS"},
        {"* SEARCH", true, "*", "SEARCH", nullptr},
        {"+ ", true, "+", "", nullptr},
        {"+", false, nullptr, nullptr, nullptr},
        {"garbage", false, nullptr, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        // The split works on a writable buffer and hands back pointers that are read here as
        // terminated strings, so each case gets its own copy and that copy must outlive the
        // checks.
        std::string line = c.line;
        char *tag = nullptr, *status = nullptr, *rest = nullptr;
        // ASSERT, because the pointers below would still be null if the split failed unexpectedly.
        ASSERT_EQ(SplitIMAPResponse(line.data(), &tag, &status, &rest), c.split) << c.line;
        if (!c.split) continue;
        EXPECT_STREQ(tag, c.tag) << c.line;
        EXPECT_STREQ(status, c.status) << c.line;
        if (c.rest) EXPECT_STREQ(rest, c.rest) << c.line;
        else EXPECT_EQ(rest, nullptr) << c.line;
    }
}

// The form of a string depends on its bytes: quotes, backslashes and braces stay in a quoted
// string, with the first two escaped, while 8-bit bytes or a line end force a literal.
TEST(IMAP4Wire, Strings) {
    struct Case {
        const char* text;
        // Each segment after the first may go out only when the server has answered the one before
        // with "+". The size counts bytes, not characters: the four letters of the 8-bit case take
        // 6 bytes, hence {6}.
        std::vector<std::string> segments;
    } cases[] = {
        {"bob", {"x \"bob\""}},
        {"", {"x \"\""}},
        {"a\"b\\c{5}", {"x \"a\\\"b\\\\c{5}\""}},
        {"gr\xc3\xbc\xc3\x9f", {"x {6}", "gr\xc3\xbc\xc3\x9f"}},
        {"two\r\nlines", {"x {10}", "two\r\nlines"}},
    };
    for (const Case& c : cases) {
        // Starts with a command already begun, to show that the string goes on the end of the last
        // segment. That is how a second literal's size comes to stand right after the first one's
        // bytes, as in the row that sends a user name and then {5}.
        std::vector<std::string> segments = {"x "};
        AppendIMAPString(&segments, c.text);
        EXPECT_EQ(segments, c.segments) << c.text;
    }
}

// The first slash separates host and folder, so "Lists/ietf" keeps its own slash. No slash, or
// nothing after it, means INBOX.
TEST(IMAP4Msg, HostAndFolder) {
    struct Case {
        const char* text;
        const char* host;
        const char* mailbox;
    } cases[] = {
        {"imap.example.net", "imap.example.net", "INBOX"},
        {"imap.example.net/Archive", "imap.example.net", "Archive"},
        {"imap.example.net/Lists/ietf", "imap.example.net", "Lists/ietf"},
        {"imap.example.net/", "imap.example.net", "INBOX"},
    };
    for (const Case& c : cases) {
        std::string host, mailbox;
        SplitIMAPHost(c.text, &host, &mailbox);
        EXPECT_EQ(host, c.host) << c.text;
        EXPECT_EQ(mailbox, c.mailbox) << c.text;
    }
}

// What the reader hands on, as one text: lines as L[...] (c: continues, x: cut, {n}: announces),
// literal data as D[...] (merged), literal ends as E.
class ReaderLog : public IMAPResponseReader::Events {
  public:
    // Holds all events in one text, so that a comparison checks their order along with their
    // content.
    std::string text;
    // The text is taken with its length and never as a terminated string. A negative literal means
    // that the line announces none; 0 is a real announcement and is written as {0}.
    void ResponseLine(const char* t, size_t n, bool continues, bool cut, int64_t literal) override {
        text += "L";
        if (continues) text += "c";
        if (cut) text += "x";
        if (literal >= 0) text += "{" + std::to_string(literal) + "}";
        // Lines over 40 bytes are shown as their first 20 and their length, which lets the
        // overlong line be checked without a huge expected text.
        text += "[" + (n > 40 ? std::string(t, 20) + "..." + std::to_string(n) : std::string(t, n)) + "]";
    }
    // Merges pieces so that both feeds give the same log: "abc" in three calls reads D[abc], as it
    // does in one. A new D[] is opened unless the log ends with an open one that is later than the
    // last line; "L{1}[x {1}]D[a]ELc{2}[ y {2}]" thus gets a second one. The test is a search for
    // the letter L, so literal data in the cases must not contain a capital L.
    void LiteralData(const char* d, size_t n) override {
        if (text.size() < 2 || text.back() != ']' || text.rfind("D[") == std::string::npos ||
            text.rfind("D[") < text.rfind("L")) {
            text += "D[]";
        }
        // Puts the bytes in front of the closing bracket, which keeps the log ending in "]" for
        // the next piece.
        text.insert(text.size() - 1, std::string(d, n));
    }
    // Also comes for a literal of 0 bytes, where no data call precedes it and the log reads E
    // straight after the line.
    void LiteralEnd() override { text += "E"; }
};

TEST(IMAP4Reader, LinesAndLiterals) {
    // After a literal the rest of the same response arrives as a line of its own marked "c", which
    // may announce another literal. The 2 GB case has no E, since only 2 of its bytes have come.
    // An oversized number stops at 9223372036854775807 and does not wrap round to a small or
    // negative size.
    struct Case {
        const char* name;
        std::string input;
        std::string read;
    } cases[] = {
        {"plain lines, CR LF or LF", "* OK hi\r\n0001 OK\n", "L[* OK hi]L[0001 OK]"},
        {"a literal of exactly its bytes, then the rest of its response",
         "* 1 FETCH (BODY[] {5}\r\na\r\nb\r)\r\n", "L{5}[* 1 FETCH (BODY[] {5}]D[a\r\nb\r]ELc[)]"},
        {"a non-synchronising announcement", "x {3+}\r\nabc)\r\n", "L{3}[x {3+}]D[abc]ELc[)]"},
        {"a literal of 0 bytes", "x {0}\r\n)\r\n", "L{0}[x {0}]ELc[)]"},
        {"two literals in one response", "x {1}\r\na y {2}\r\nbc)\r\n",
         "L{1}[x {1}]D[a]ELc{2}[ y {2}]D[bc]ELc[)]"},
        {"braces that announce nothing", "x {a}\r\ny {}\r\nz {1\r\n", "L[x {a}]L[y {}]L[z {1]"},
        {"an announcement of 2 GB", "x {2147483648}\r\nab", "L{2147483648}[x {2147483648}]D[ab]"},
        {"a size past 64 bits is read as the largest", "x {99999999999999999999999}\r\n",
         "L{9223372036854775807}[x {99999999999999999999999}]"},
    };
    for (const Case& c : cases) {
        // Fed by single bytes, the reader has to keep its place between calls in the middle of a
        // number, between CR and LF, and inside a literal.
        for (bool byteWise : {false, true}) {
            IMAPResponseReader r;
            ReaderLog log;
            if (byteWise) {
                for (char ch : c.input) r.More(&ch, 1, &log);
            } else {
                r.More(c.input.data(), c.input.size(), &log);
            }
            EXPECT_EQ(log.text, c.read) << c.name << (byteWise ? " (byte by byte)" : "");
        }
    }
}

// A line past the reader's limit is cut, but its literal is still read as announced.
TEST(IMAP4Reader, OverlongLineKeepsItsAnnouncement) {
    // 5,000 bytes more than the limit, so that the " {4}" lies wholly in the part that is cut. If
    // it were lost with the rest, "abcd)" would be read as a response line.
    const std::string head(IMAPResponseReader::kMaxLine + 5000, 'h');
    const std::string input = head + " {4}\r\nabcd)\r\n";
    IMAPResponseReader r;
    ReaderLog log;
    // Blocks of 4,096 bytes make the limit fall across several calls; the last block is only what
    // is left.
    for (size_t at = 0; at < input.size(); at += 4096) r.More(input.data() + at, std::min<size_t>(4096, input.size() - at), &log);
    // The reader hands on exactly kMaxLine bytes, flags them as cut with "x", and still reports
    // the 4.
    EXPECT_EQ(log.text, "Lx{4}[hhhhhhhhhhhhhhhhhhhh..." + std::to_string(IMAPResponseReader::kMaxLine) + "]D[abcd]ELc[)]");
}

// ---- inputs no real server sends -------------------------------------------------------------------

struct Player {
    // Declared before the dialogue, so it is built first and destroyed last: the dialogue holds a
    // pointer to it. As the host also points back at the dialogue, a Player has to stay where it
    // was made.
    ScriptHost host;
    IMAP4Dialogue d;
    // Leaves the dialogue connected and waiting for a greeting, with nothing sent yet.
    explicit Player(const CollectorDialogueSettings& s) : d(&host, s) {
        host.dialogue = &d;
        d.Connected();
    }
    // Takes wire bytes as they are: unlike the script's "S" lines, the text must bring its own CR
    // LF.
    void Feed(const std::string& bytes, bool byteWise = false) {
        if (byteWise) {
            for (char c : bytes) d.Input(&c, 1);
        } else {
            d.Input(bytes.data(), bytes.size());
        }
    }
    // Takes the oldest command not yet looked at. The text for an empty queue makes a missing
    // command a readable mismatch, where front() on an empty queue would be undefined.
    std::string Next() {
        if (host.sent.empty()) return "(nothing)";
        std::string s = host.sent.front();
        host.sent.pop_front();
        return s;
    }
};

// An 8 KB capability list whose STARTTLS comes last is read whole; an 8 KB greeting too.
TEST(IMAP4Dialogue, EightKilobyteCapabilities) {
    // Both feeds, since a long line given whole and one gathered byte by byte take different paths
    // through the buffering.
    for (bool byteWise : {false, true}) {
        Player p(Settings());
        std::string caps;
        // Each name brings its own leading blank, so the list can follow "IMAP4rev1" directly.
        for (int i = 0; caps.size() < 8192; i++) caps += " X-CAPABILITY-" + std::to_string(i);
        p.Feed("* OK " + std::string(8192, 'g') + "\r\n", byteWise);
        EXPECT_EQ(p.Next(), "0001 CAPABILITY");
        // STARTTLS stands after more than 8,192 bytes of other names; if the line were cut short,
        // the dialogue would not see it and would send something other than 0002 STARTTLS.
        p.Feed("* CAPABILITY IMAP4rev1" + caps + " STARTTLS\r\n0001 OK\r\n", byteWise);
        EXPECT_EQ(p.Next(), "0002 STARTTLS");
        EXPECT_TRUE(p.d.Capabilities() & kIMAPCapStartTLS);
        EXPECT_FALSE(p.d.Capabilities() & kIMAPCapAuthPlain);
    }
}

// A 100 KB untagged line before the message and 100 KB lines inside it: the message whole.
TEST(IMAP4Dialogue, HundredKilobyteLines) {
    for (bool byteWise : {false, true}) {
        Player p(Settings(993));
        // All the answers go in at once, ahead of the commands they answer. The tags still match,
        // because the dialogue sends each command as it takes in the answer before it; the four
        // commands are then checked from the queue.
        p.Feed(std::string("* OK hi\r\n0001 OK\r\n* OK [UNSEEN 1]\r\n0002 OK\r\n* SEARCH 4\r\n0003 OK\r\n"), byteWise);
        for (const char* c : {"0001 LOGIN \"bob\" \"Bob-Imap-2\"", "0002 SELECT \"INBOX\"",
                              "0003 UID SEARCH 1:* UNSEEN NOT DELETED", "0004 UID FETCH 4 (BODY.PEEK[])"})
            EXPECT_EQ(p.Next(), c);
        const std::string longLine(100 * 1024, 'x');
        // Four lines, the last without a line end: 13 + 2 + 2 + 102400 + 2 + 102400 = 204819
        // bytes, the size announced below.
        const std::string literal = "Subject: long\r\n\r\n" + longLine + "\r\n" + longLine;
        p.Feed("* 1 NOTE " + longLine + "\r\n* 1 FETCH (UID 4 BODY[] {" + std::to_string(literal.size()) + "}\r\n" +
                   literal + ")\r\n0004 OK\r\n",
               byteWise);
        // ASSERT here and on the line count, as the indexes below need both.
        ASSERT_EQ(p.host.messages.size(), 1u);
        const auto& lines = p.host.messages[0].lines;
        ASSERT_EQ(lines.size(), 4u);
        // Compared inside EXPECT_TRUE so that a failure prints the length and not two texts of 100
        // KB.
        EXPECT_TRUE(lines[2] == longLine) << lines[2].size();
        EXPECT_TRUE(lines[3] == longLine) << lines[3].size();
        // The FETCH has been answered, yet only the end is recorded: the core server has not
        // closed the message, and until it does no STORE goes out.
        EXPECT_EQ(p.host.messages[0].events, "E");
        p.d.CoreClosed(true);
        EXPECT_EQ(p.Next(), "0005 UID STORE 4 +FLAGS.SILENT (\\Seen)");
    }
}

// A literal announced at 2 GB of which a little comes: nothing filed, the message left there,
// and the reader holds no more than the bytes that came.
TEST(IMAP4Dialogue, TwoGigabyteLiteralCutShort) {
    Player p(Settings(993, true));
    // Drops the login, SELECT and search commands and leaves the newest.
    p.Feed("* OK hi\r\n0001 OK\r\n* OK [UNSEEN 1]\r\n0002 OK\r\n* SEARCH 4\r\n0003 OK\r\n");
    while (p.host.sent.size() > 1) p.Next();
    EXPECT_EQ(p.Next(), "0004 UID FETCH 4 (BODY.PEEK[])");
    // The "0004 OK" falls inside the announced 2147483648 bytes, so it is message text and must
    // not end the FETCH. That number is one above the largest signed 32-bit value, so a narrower
    // size would turn negative.
    p.Feed("* 1 FETCH (UID 4 BODY[] {2147483648}\r\nSubject: big\r\n\r\n0004 OK\r\n");
    EXPECT_TRUE(p.d.MessageOpen());
    // Nothing may be sent while the literal is still open.
    EXPECT_TRUE(p.host.sent.empty());
    // A close in the middle of a message ends the run; the dialogue doesn't ask for a new
    // connection to try again.
    EXPECT_EQ(p.d.Closed(), CollectorDialogue::AfterClose::kEnd);
    // The line that looks like a tagged answer shows up as the message's third line, and D in
    // place of E says that it was dropped.
    EXPECT_EQ(p.host.Filed(), "1[Subject: big||0004 OK]D");
    EXPECT_EQ(p.d.KeptRemote(), 1u);
    EXPECT_EQ(p.d.Deleted(), 0u);
}

// What came in clear after the server's OK to STARTTLS is not taken for an answer on the secured
// connection (RFC 3207 and 2595's caution): the injected "0002 OK" does not answer CAPABILITY.
TEST(IMAP4Dialogue, TextAfterStartTLSIsDropped) {
    Player p(Settings());
    p.Feed("* OK [CAPABILITY IMAP4rev1 STARTTLS] hi\r\n");
    EXPECT_EQ(p.Next(), "0001 STARTTLS");
    // Given in a single call, so the extra lines already lie in the input behind the OK when TLS
    // starts.
    p.Feed("0001 OK go\r\n* CAPABILITY IMAP4rev1 AUTH=CRAM-MD5\r\n0002 OK\r\n");
    EXPECT_EQ(p.host.tlsStarts, 1);
    EXPECT_EQ(p.Next(), "0002 CAPABILITY");
    // Had the early "0002 OK" been taken, a login command would be waiting here. front() in the
    // message is reached only on failure, when the queue holds something.
    EXPECT_TRUE(p.host.sent.empty()) << p.host.sent.front();
    p.Feed("* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\n0002 OK\r\n");
    EXPECT_EQ(p.Next(), "0003 LOGIN \"bob\" \"Bob-Imap-2\"");
    // An exact comparison: neither the AUTH=CRAM-MD5 sent in clear nor the STARTTLS of the
    // greeting may survive the second CAPABILITY.
    EXPECT_EQ(p.d.Capabilities(), kIMAPCapRev1 | kIMAPCapAuthPlain);
}

// The LOGIN line is logged with "<password>" in place of the password, its literals not at all.
TEST(IMAP4Dialogue, LoginIsLoggedWithoutThePassword) {
    // The second password has 8-bit bytes, so it travels as a literal after "+", a separate path
    // on which it could reach the log.
    for (const char* password : {"Bob-Imap-2", "pass\xc3\xa9"}) {
        Player p(Settings(993, false, false, 0, "bob", password));
        p.Feed("* OK hi\r\n");
        // Without this answer the literal would not be sent, and the loop below would have nothing
        // to find.
        if (std::strcmp(password, "Bob-Imap-2") != 0) p.Feed("+ go\r\n");
        for (const std::string& s : p.host.shown) EXPECT_EQ(s.find(password), std::string::npos) << s;
        // Needed for shown[0], and also because the loop above passes on an empty log.
        ASSERT_FALSE(p.host.shown.empty());
        // The same text for both passwords, so the log doesn't show whether the password went
        // quoted or as a literal.
        EXPECT_EQ(p.host.shown[0], "0001 LOGIN \"bob\" <password>");
    }
}

// With TLS off for the host, port 993 is connected with TLS once and then as plain port 143.
TEST(IMAP4Dialogue, TLSOffTurnsPort993Into143AfterTheGreeting) {
    // The last argument is noTLS; the port given is still 993.
    Player p(Settings(993, false, true));
    EXPECT_TRUE(p.d.ImplicitTLS());
    p.Feed("* OK [CAPABILITY IMAP4rev1 STARTTLS] hi\r\n");
    // The switch happens on the greeting, so code that reads ImplicitTLS or Port gets different
    // answers before and after it.
    EXPECT_FALSE(p.d.ImplicitTLS());
    EXPECT_EQ(p.d.Port(), 143);
    // LOGIN comes at once, although the greeting offers STARTTLS.
    EXPECT_EQ(p.Next(), "0001 LOGIN \"bob\" \"Bob-Imap-2\"");
}

// A mailbox of 2,000 messages: each fetched, filed and marked once, in order, in one login; the
// core server's confirmations come before and after the FETCH's answers.
TEST(IMAP4Dialogue, TwoThousandMessagesEachFiledAndMarkedOnce) {
    constexpr uint32_t kCount = 2000;
    Player p(Settings(993, true));
    std::string search = "* SEARCH";
    // UIDs are three times the message's place, 3 to 6000, so a command that used the sequence
    // number in place of the UID would fail from the first message.
    for (uint32_t u = 1; u <= kCount; u++) search += " " + std::to_string(u * 3);
    p.Feed("* OK hi\r\n0001 OK\r\n* OK [UNSEEN 1]\r\n0002 OK\r\n" + search + "\r\n0003 OK\r\n");
    // Tags 1 to 3 went to LOGIN, SELECT and the search. Each message then takes two, so message n
    // is fetched with tag 4 + 2(n - 1) and the EXPUNGE gets 4004.
    uint32_t tag = 4;
    auto tagText = [](uint32_t t) {
        char b[16];
        // Pads to four digits as the dialogue does; the buffer has room for any 32-bit number.
        std::snprintf(b, sizeof b, "%04u", t);
        return std::string(b);
    };
    for (uint32_t n = 1; n <= kCount; n++) {
        while (p.host.sent.size() > 1) p.Next();
        const std::string uid = std::to_string(n * 3);
        // ASSERT, because one command out of step would make every later tag wrong too.
        ASSERT_EQ(p.Next(), tagText(tag) + " UID FETCH " + uid + " (BODY.PEEK[])") << n;
        const std::string body = "Subject: " + uid + "\r\n\r\nbody\r\n";
        p.Feed("* " + std::to_string(n) + " FETCH (UID " + uid + " BODY[] {" + std::to_string(body.size()) + "}\r\n" +
               body + ")\r\n");
        // Odd messages are confirmed before the FETCH's tagged answer and even ones after it. Both
        // orders must lead to the same STORE, sent once and only when both have come.
        if (n % 2) p.d.CoreClosed(true);
        p.Feed(tagText(tag) + " OK\r\n");
        if (n % 2 == 0) p.d.CoreClosed(true);
        tag++;
        ASSERT_EQ(p.Next(), tagText(tag) + " UID STORE " + uid + " +FLAGS.SILENT (\\Deleted)") << n;
        // The OK counts the message as deleted and brings the next FETCH, or the EXPUNGE after the
        // last one.
        p.Feed(tagText(tag) + " OK\r\n");
        tag++;
    }
    EXPECT_EQ(p.Next(), tagText(tag) + " EXPUNGE");
    // Already complete while the EXPUNGE is unanswered, as the count follows the answers to STORE.
    EXPECT_EQ(p.d.Deleted(), kCount);
    EXPECT_EQ(p.d.KeptRemote(), 0u);
    ASSERT_EQ(p.host.messages.size(), size_t(kCount));
    for (uint32_t n = 1; n <= kCount; n++) {
        ASSERT_EQ(p.host.messages[n - 1].events, "EM") << n;
        // Subject, empty line and body: the line end after "body" closes the third line and does
        // not begin a fourth.
        ASSERT_EQ(p.host.messages[n - 1].lines.size(), 3u) << n;
    }
}

}  // namespace
