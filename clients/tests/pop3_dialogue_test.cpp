// The POP3 client dialogue against scripted servers: each row is the smallest dialogue that shows
// one behaviour, with the commands the dialogue must send, what the decoder is handed and what is
// left on the server. Every row runs twice: the server's bytes whole, and one byte at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "clients/pop3_dialogue.h"
#include "dialogue_script.h"

namespace {

using dialogue_script::ScriptHost;

// Checks the POP3 dialogue and its line reader without a network. Play wires a ScriptHost, a
// POP3Dialogue and one CollectorLineReader together, feeds the reader the scripted server bytes,
// and lets it hand lines to the dialogue, whose commands and messages the host records. The table
// tests compare the command order inside the script and the host's records afterwards; later tests
// drive the dialogue directly where a script would be too long or would hide the point. The last
// tests exercise the reader alone. A host must outlive its dialogue, and Connected() comes before
// the first server byte.
struct Row {
    const char* name;
    CollectorDialogueSettings settings;
    // One letter for each message in the order retrieved. 'f' and 'u' confirm or refuse
    // confirmation before the message has ended, 'F' waits for an X line, 'R' is a mail rule's
    // refusal, 'A' an abort, 'O' a failed open. A message past the end of the string waits like
    // 'F', so "" makes every message wait and "RA" leaves the third one waiting.
    const char* verdicts;
    // False makes the handshake fail after the server has accepted STLS; it does not change what
    // the server offers.
    bool tlsWorks;
    // One step a line: "S text" a server line, "C text" the command expected next, "X close
    // reconnect" / "X close end" the server closes (and what the dialogue decides), "X timeout",
    // "X confirm" / "X unconfirmed" the core server closes the message.
    const char* script;
    // What the host recorded, one entry a message, separated by blanks: the number used in RETR,
    // the lines joined by '|', then the event letters. "1[Subject: a||body]EM" is message 1 with
    // an empty line between header and body. Confirmed and unconfirmed messages both show EM, so
    // whether one was deleted is seen only from the DELE in the script. Numbers start again with
    // each login.
    const char* filed;
    // Read after the whole script has been played, which is why Play can hand the dialogue back
    // instead of deleting it.
    int32_t finalSubstate;
};

// The defaults give port 110 with TLS allowed, so the dialogue asks for CAPA. A 0 in either limit
// means no limit: the test with 10,000 messages runs in one login with both at 0.
CollectorDialogueSettings Settings(uint16_t port = 110, bool noTLS = false, uint32_t perLogin = 0, uint64_t bytes = 0,
                              const char* uid = "bob", const char* password = "Bob-Pop-1") {
    CollectorDialogueSettings s;
    s.host = "pop.example.net";
    s.userName = "bob";
    // The uid is the name that goes out in USER and APOP. The mrose row shows it: userName stays
    // "bob" there and the expected command is still "APOP mrose".
    s.uid = uid;
    s.password = password;
    s.port = port;
    s.noTLS = noTLS;
    s.messagesPerLogin = perLogin;
    s.bytesPerLogin = bytes;
    return s;
}

// Plays a script; byteWise feeds the server's lines one byte at a time.
std::string Play(const Row& row, bool byteWise, ScriptHost* host, POP3Dialogue** out = nullptr) {
    host->verdicts = row.verdicts;
    host->tlsWorks = row.tlsWorks;
    // Allocated on the heap so that it can outlive this function when the caller wants to look at
    // it afterwards.
    auto* d = new POP3Dialogue(host, row.settings);
    host->dialogue = d;
    CollectorLineReader reader;
    // Only tells the dialogue that the connection stands. The server speaks first in POP3, so the
    // first command is expected after the greeting.
    d->Connected();
    const std::string failures = dialogue_script::PlayScript(
        row.script, byteWise, host, d,
        {[&](const char* bytes, size_t length) { reader.More(bytes, length, POP3Dialogue::LineProc, d); },
         [&] {
             // Finish comes before Reset, since it hands on a last line that lacks its line end.
             // One reader serves all connections of a script, so Reset is needed to keep the rest
             // of one connection out of the greeting of the next.
             reader.Finish(POP3Dialogue::LineProc, d);
             reader.Reset();
         }});
    // With out given, the caller owns the dialogue and must delete it. Otherwise it is gone when
    // Play returns, and only the host's records may be read.
    if (out) *out = d;
    else delete d;
    return failures;
}

// Rows with noTLS or port 995 go from the greeting straight to the login, the others pass through
// CAPA first. The limits are tested after each message: with a limit of 5 bytes and messages of 4,
// the first leaves 4 and the login goes on, the second makes 8 and QUIT follows. A count kept over
// the whole run would already stand at 12 after the first message of the second login and end it
// one message early. Two messages a login out of five give logins of 2, 2 and 1.
const Row kRows[] = {
    {"USER and PASS after a greeting without timestamp; one message filed, confirmed, deleted",
     Settings(), "", true,
     "S +OK ready\nC CAPA\nS +OK\nS USER\nS .\nC USER bob\nS +OK\nC PASS Bob-Pop-1\nS +OK\nC STAT\n"
     "S +OK 1 20\nC UIDL\nS -ERR unknown command\nC RETR 1\nS +OK\nS Subject: a\nS \nS body\nS .\nX confirm\nC DELE 1\nS +OK\nC QUIT\nS +OK\n",
     "1[Subject: a||body]EM", kPOP3Closing},
    {"APOP with the MD5 of timestamp and secret (RFC 1939's example); port 995 sends no CAPA",
     Settings(995, false, 0, 0, "mrose", "tanstaaf"), "", true,
     "S +OK POP3 server ready <1896.697170952@dbc.mtview.ca.us>\nC APOP mrose c4c9334bac560ecc979e58001b3e22fb\n"
     "S +OK\nC STAT\nS +OK 0 0\nC QUIT\nS +OK\n",
     "", kPOP3Closing},
    {"a refused APOP falls back to USER and PASS on the same connection",
     Settings(995), "", true,
     "S +OK <1.2@h>\nC APOP bob f4b5a4829f197b4cffd5291c75fc1bf2\nS -ERR no\nC USER bob\nS +OK\nC PASS Bob-Pop-1\n"
     "S +OK\nC STAT\nS +OK 0\nC QUIT\nS +OK\n",
     "", kPOP3Closing},
    {"a server that closes after APOP: connect again, USER and PASS",
     Settings(995), "", true,
     "S +OK <1.2@h>\nC APOP bob f4b5a4829f197b4cffd5291c75fc1bf2\nX close reconnect\n"
     "S +OK <3.4@h>\nC USER bob\nS +OK\nC PASS Bob-Pop-1\nS +OK\nC STAT\nS +OK 0\nC QUIT\nS +OK\nX close end\n",
     "", kPOP3Closing},
    {"a server that closes during every login: three reconnections, then the run ends",
     Settings(995), "", true,
     "S +OK <1.2@h>\nC APOP bob f4b5a4829f197b4cffd5291c75fc1bf2\nX close reconnect\n"
     "S +OK <1.2@h>\nC USER bob\nX close reconnect\nS +OK\nC USER bob\nX close reconnect\n"
     "S +OK\nC USER bob\nX close end\n",
     "", kPOP3Closing},
    {"STLS offered: upgraded before the login",
     Settings(), "", true,
     "S +OK hi\nC CAPA\nS +OK\nS TOP\nS STLS\nS .\nC STLS\nS +OK go\nC USER bob\nS +OK\nC PASS Bob-Pop-1\nS +OK\n"
     "C STAT\nS +OK 0 0\nC QUIT\nS +OK\n",
     "", kPOP3Closing},
    {"STLS refused: QUIT, no password in clear",
     Settings(), "", true,
     "S +OK hi\nC CAPA\nS +OK\nS STLS\nS .\nC STLS\nS -ERR not now\nC QUIT\nS +OK\nX close end\n",
     "", kPOP3Closing},
    {"TLS handshake failed after STLS: nothing more is sent",
     Settings(), "", false,
     "S +OK hi\nC CAPA\nS +OK\nS STLS\nS .\nC STLS\nS +OK\nX close end\n",
     "", kPOP3Closing},
    {"CAPA refused: login in clear (no STLS offered)",
     Settings(), "", true,
     "S +OK hi\nC CAPA\nS -ERR what\nC USER bob\nS +OK\nC PASS Bob-Pop-1\nS +OK\nC STAT\nS +OK 0\nC QUIT\nS +OK\n",
     "", kPOP3Closing},
    {"the TLS client table turns TLS off: no CAPA, no STLS",
     Settings(110, true), "", true,
     "S +OK hi\nC USER bob\nS +OK\nC PASS Bob-Pop-1\nS +OK\nC STAT\nS +OK 0\nC QUIT\nS +OK\n",
     "", kPOP3Closing},
    {"+OK without a number to STAT: QUIT",
     Settings(), "", true,
     "S +OK\nC CAPA\nS .\nC USER bob\nS +OK\nC PASS Bob-Pop-1\nS +OK\nC STAT\nS +OK\nC QUIT\nS +OK\n",
     "", kPOP3Closing},
    {"USER refused: QUIT without PASS",
     Settings(), "", true,
     "S +OK\nC CAPA\nS .\nC USER bob\nS -ERR who\nC QUIT\nS +OK\n",
     "", kPOP3Closing},
    {"PASS refused: QUIT without STAT",
     Settings(), "", true,
     "S +OK\nC CAPA\nS .\nC USER bob\nS +OK\nC PASS Bob-Pop-1\nS -ERR bad\nC QUIT\nS +OK\n",
     "", kPOP3Closing},
    {"lines beginning with a dot lose one dot; a line of two dots is one dot",
     Settings(110, true), "", true,
     "S +OK\nC USER bob\nS +OK\nC PASS Bob-Pop-1\nS +OK\nC STAT\nS +OK 1 9\nC UIDL\nS -ERR unknown command\nC RETR 1\nS +OK\n"
     "S ..hidden\nS ..\nS ...\nS a.b\nS .\nX confirm\nC DELE 1\nS +OK\nC QUIT\nS +OK\n",
     "1[.hidden|.|..|a.b]EM", kPOP3Closing},
    {"a message whose only line is the final dot is opened and ended",
     Settings(110, true), "", true,
     "S +OK\nC USER bob\nS +OK\nC PASS Bob-Pop-1\nS +OK\nC STAT\nS +OK 1\nC UIDL\nS -ERR unknown command\nC RETR 1\nS +OK\nS .\nX confirm\n"
     "C DELE 1\nS +OK\nC QUIT\nS +OK\n",
     "1[]EM", kPOP3Closing},
    {"an unconfirmed message stays on the server and the run goes on at once",
     Settings(110, true), "", true,
     "S +OK\nC USER bob\nS +OK\nC PASS Bob-Pop-1\nS +OK\nC STAT\nS +OK 2\nC UIDL\nS -ERR unknown command\nC RETR 1\nS +OK\nS a\nS .\n"
     "X unconfirmed\nC RETR 2\nS +OK\nS b\nS .\nX confirm\nC DELE 2\nS +OK\nC QUIT\nS +OK\n",
     "1[a]EM 2[b]EM", kPOP3Closing},
    {"the core server's close before the end returns: taken when the message ends",
     Settings(110, true), "fu", true,
     "S +OK\nC USER bob\nS +OK\nC PASS Bob-Pop-1\nS +OK\nC STAT\nS +OK 2\nC UIDL\nS -ERR unknown command\nC RETR 1\nS +OK\nS a\nS .\n"
     "C DELE 1\nS +OK\nC RETR 2\nS +OK\nS b\nS .\nC QUIT\nS +OK\n",
     "1[a]EM 2[b]EM", kPOP3Closing},
    {"a message refused by a mail rule is deleted; an aborted one stays",
     Settings(110, true), "RA", true,
     "S +OK\nC USER bob\nS +OK\nC PASS Bob-Pop-1\nS +OK\nC STAT\nS +OK 3\nC UIDL\nS -ERR unknown command\nC RETR 1\nS +OK\nS a\nS .\nC DELE 1\n"
     "S +OK\nC RETR 2\nS +OK\nS b\nS .\nC RETR 3\nS +OK\nS c\nS .\nX confirm\nC DELE 3\nS +OK\nC QUIT\nS +OK\n",
     "1[a]ED 2[b]ED 3[c]EM", kPOP3Closing},
    {"a message whose open fails is read to its end, left there, and the run ends",
     Settings(110, true), "O", true,
     "S +OK\nC USER bob\nS +OK\nC PASS Bob-Pop-1\nS +OK\nC STAT\nS +OK 2\nC UIDL\nS -ERR unknown command\nC RETR 1\nS +OK\nS a\nS .\nC QUIT\nS +OK\n",
     "1[]O", kPOP3Closing},
    {"a failed DELE is logged and the next message follows",
     Settings(110, true), "", true,
     "S +OK\nC USER bob\nS +OK\nC PASS Bob-Pop-1\nS +OK\nC STAT\nS +OK 2\nC UIDL\nS -ERR unknown command\nC RETR 1\nS +OK\nS a\nS .\nX confirm\n"
     "C DELE 1\nS -ERR locked\nC RETR 2\nS +OK\nS b\nS .\nX confirm\nC DELE 2\nS +OK\nC QUIT\nS +OK\n",
     "1[a]EM 2[b]EM", kPOP3Closing},
    {"RETR refused: QUIT",
     Settings(110, true), "", true,
     "S +OK\nC USER bob\nS +OK\nC PASS Bob-Pop-1\nS +OK\nC STAT\nS +OK 1\nC UIDL\nS -ERR unknown command\nC RETR 1\nS -ERR gone\nC QUIT\nS +OK\n",
     "", kPOP3Closing},
    {"two messages a login with five messages: three logins",
     Settings(110, true, 2), "", true,
     "S +OK\nC USER bob\nS +OK\nC PASS Bob-Pop-1\nS +OK\nC STAT\nS +OK 5\nC UIDL\nS -ERR unknown command\n"
     "C RETR 1\nS +OK\nS m1\nS .\nX confirm\nC DELE 1\nS +OK\nC RETR 2\nS +OK\nS m2\nS .\nX confirm\nC DELE 2\nS +OK\n"
     "C QUIT\nS +OK\nX close reconnect\n"
     "S +OK\nC USER bob\nS +OK\nC PASS Bob-Pop-1\nS +OK\nC STAT\nS +OK 3\nC UIDL\nS -ERR unknown command\n"
     "C RETR 1\nS +OK\nS m3\nS .\nX confirm\nC DELE 1\nS +OK\nC RETR 2\nS +OK\nS m4\nS .\nX confirm\nC DELE 2\nS +OK\n"
     "C QUIT\nS +OK\nX close reconnect\n"
     "S +OK\nC USER bob\nS +OK\nC PASS Bob-Pop-1\nS +OK\nC STAT\nS +OK 1\nC UIDL\nS -ERR unknown command\n"
     "C RETR 1\nS +OK\nS m5\nS .\nX confirm\nC DELE 1\nS +OK\nC QUIT\nS +OK\nX close end\n",
     "1[m1]EM 2[m2]EM 1[m3]EM 2[m4]EM 1[m5]EM", kPOP3Closing},
    {"after a login that left a message on the server, the next login starts behind it",
     Settings(110, true, 1), "", true,
     "S +OK\nC USER bob\nS +OK\nC PASS Bob-Pop-1\nS +OK\nC STAT\nS +OK 2\nC UIDL\nS -ERR unknown command\n"
     "C RETR 1\nS +OK\nS m1\nS .\nX unconfirmed\nC QUIT\nS +OK\nX close reconnect\n"
     "S +OK\nC USER bob\nS +OK\nC PASS Bob-Pop-1\nS +OK\nC STAT\nS +OK 2\nC UIDL\nS -ERR unknown command\n"
     "C RETR 2\nS +OK\nS m2\nS .\nX confirm\nC DELE 2\nS +OK\nC QUIT\nS +OK\nX close end\n",
     "1[m1]EM 2[m2]EM", kPOP3Closing},
    {"a byte limit below the first message: a new login after every message",
     Settings(110, true, 0, 3), "", true,
     "S +OK\nC USER bob\nS +OK\nC PASS Bob-Pop-1\nS +OK\nC STAT\nS +OK 2\nC UIDL\nS -ERR unknown command\n"
     "C RETR 1\nS +OK\nS long\nS .\nX confirm\nC DELE 1\nS +OK\nC QUIT\nS +OK\nX close reconnect\n"
     "S +OK\nC USER bob\nS +OK\nC PASS Bob-Pop-1\nS +OK\nC STAT\nS +OK 1\nC UIDL\nS -ERR unknown command\n"
     "C RETR 1\nS +OK\nS x\nS .\nX confirm\nC DELE 1\nS +OK\nC QUIT\nS +OK\nX close end\n",
     "1[long]EM 1[x]EM", kPOP3Closing},
    {"the byte limit counts the bytes of each login, not of the whole run",
     Settings(110, true, 0, 5), "", true,
     "S +OK\nC USER bob\nS +OK\nC PASS Bob-Pop-1\nS +OK\nC STAT\nS +OK 4\nC UIDL\nS -ERR unknown command\n"
     "C RETR 1\nS +OK\nS m111\nS .\nX confirm\nC DELE 1\nS +OK\nC RETR 2\nS +OK\nS m222\nS .\nX confirm\nC DELE 2\n"
     "S +OK\nC QUIT\nS +OK\nX close reconnect\n"
     "S +OK\nC USER bob\nS +OK\nC PASS Bob-Pop-1\nS +OK\nC STAT\nS +OK 2\nC UIDL\nS -ERR unknown command\n"
     "C RETR 1\nS +OK\nS m333\nS .\nX confirm\nC DELE 1\nS +OK\nC RETR 2\nS +OK\nS m444\nS .\nX confirm\nC DELE 2\n"
     "S +OK\nC QUIT\nS +OK\nX close end\n",
     "1[m111]EM 2[m222]EM 1[m333]EM 2[m444]EM", kPOP3Closing},
    {"a QUIT that is not answered +OK: no new login (the deletions may not have taken)",
     Settings(110, true, 1), "", true,
     "S +OK\nC USER bob\nS +OK\nC PASS Bob-Pop-1\nS +OK\nC STAT\nS +OK 2\nC UIDL\nS -ERR unknown command\n"
     "C RETR 1\nS +OK\nS m1\nS .\nX confirm\nC DELE 1\nS +OK\nC QUIT\nS -ERR\nX close end\n",
     "1[m1]EM", kPOP3Closing},
    {"the connection ends before the message's final dot: dropped, nothing filed",
     Settings(110, true), "", true,
     "S +OK\nC USER bob\nS +OK\nC PASS Bob-Pop-1\nS +OK\nC STAT\nS +OK 1\nC UIDL\nS -ERR unknown command\nC RETR 1\nS +OK\nS a\nS b\nX close end\n",
     "1[a|b]D", kPOP3Closing},
    {"the stream's time limit during a message: closed without QUIT, the message dropped",
     Settings(110, true), "", true,
     "S +OK\nC USER bob\nS +OK\nC PASS Bob-Pop-1\nS +OK\nC STAT\nS +OK 1\nC UIDL\nS -ERR unknown command\nC RETR 1\nS +OK\nS a\nX timeout\nX close end\n",
     "1[a]D", kPOP3Closing},
    {"the connection ends while the core server has the message: its later confirmation sends nothing",
     Settings(110, true), "", true,
     "S +OK\nC USER bob\nS +OK\nC PASS Bob-Pop-1\nS +OK\nC STAT\nS +OK 1\nC UIDL\nS -ERR unknown command\nC RETR 1\nS +OK\nS a\nS .\nX close end\n"
     "X confirm\n",
     "1[a]EM", kPOP3Closing},
    {"a server that closes after each command: the run ends at the first close",
     Settings(), "", true,
     "S +OK\nC CAPA\nX close end\n",
     "", kPOP3Closing},
    {"an empty mailbox: QUIT at once",
     Settings(110, true), "", true,
     "S +OK\nC USER bob\nS +OK\nC PASS Bob-Pop-1\nS +OK\nC STAT\nS +OK 0 0\nC QUIT\nS +OK\n",
     "", kPOP3Closing},
    {"answers are recognised in any letter case",
     Settings(110, true), "", true,
     "S +ok\nC USER bob\nS +Ok\nC PASS Bob-Pop-1\nS +oK\nC STAT\nS +ok 0\nC QUIT\nS +OK\n",
     "", kPOP3Closing},
};

// The parameter is byteWise: true feeds the server's lines one byte at a time.
class DialogueTable : public ::testing::TestWithParam<bool> {};

TEST_P(DialogueTable, ScriptsPlayAsWritten) {
    const bool byteWise = GetParam();
    for (const Row& row : kRows) {
        // A new host for each row, so that messages, verdicts and commands of one dialogue cannot
        // show up in the next.
        ScriptHost host;
        POP3Dialogue* d = nullptr;
        std::string failures = Play(row, byteWise, &host, &d);
        const std::string shown = std::string(row.name) + (byteWise ? " (byte by byte)" : "") + "\n" + row.script;
        // EXPECT and not ASSERT: an ASSERT would leave the function on the first failure, skip the
        // remaining rows and never reach the delete below.
        EXPECT_EQ(failures, "") << shown;
        EXPECT_EQ(host.Filed(), row.filed) << shown;
        EXPECT_EQ(d->Substate(), row.finalSubstate) << shown;
        // Play handed the dialogue over through out. It is deleted while the host it was built
        // with still exists.
        delete d;
    }
}

// The generated names become part of the test names, where googletest accepts only letters, digits
// and underscores and wants each one different.
INSTANTIATE_TEST_SUITE_P(Feeds, DialogueTable, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "ByteWise" : "Whole"; });

// A server whose CAPA lists UIDL: the ids of filed messages are noted, a message filed by an
// earlier run is deleted without being retrieved again, and ids the server no longer lists are
// forgotten.
struct UidlRow {
    const char* name;
    const char* collectedBefore;  // blank-separated
    // Same letters as in Row. The row with "FA" needs its 'F' only to hold the first place, so
    // that the abort falls on the second message.
    const char* verdicts;
    const char* script;
    const char* filed;
    // The ids noted during this run, in order. An id known from before is not noted again: with
    // id-a collected earlier, the run that deletes message 1 unread and files message 2 notes only
    // id-b.
    const char* noted;
    // The ids known after the run, in the order host.collected yields them. Ids are forgotten only
    // against a listing the server gave: "gone" disappears after a UIDL answer without it, while
    // "old" survives an empty mailbox and id-a survives a refused UIDL.
    const char* collectedAfter;
};

// Ends with the STAT command, so every row's script begins with the server's answer to it. The
// CAPA answer lists no STLS, hence the login without an upgrade.
const char* const kUidlLogin =
    "S +OK hi\nC CAPA\nS +OK\nS TOP\nS UIDL\nS .\nC USER bob\nS +OK\nC PASS Bob-Pop-1\nS +OK\nC STAT\n";

// Noting and deleting are separate steps. A confirmation that comes after the connection has ended
// can send no DELE but still notes the id, which lets the next run delete the message without
// filing it twice. A message whose id is not usable is retrieved, filed and deleted like any
// other, only nothing is noted.
const UidlRow kUidlRows[] = {
    {"each filed message's id is noted", "", "",
     "S +OK 2 40\nC UIDL\nS +OK\nS 1 id-a\nS 2 id-b\nS .\nC RETR 1\nS +OK\nS a\nS .\nX confirm\nC DELE 1\n"
     "S +OK\nC RETR 2\nS +OK\nS b\nS .\nX confirm\nC DELE 2\nS +OK\nC QUIT\nS +OK\n",
     "1[a]EM 2[b]EM", "id-a id-b", "id-a id-b"},
    {"a message filed by an earlier run is deleted unread; an id no longer listed is forgotten", "id-a gone", "",
     "S +OK 2 40\nC UIDL\nS +OK\nS 1 id-a\nS 2 id-b\nS .\nC DELE 1\nS +OK\nC RETR 2\nS +OK\nS b\nS .\n"
     "X confirm\nC DELE 2\nS +OK\nC QUIT\nS +OK\n",
     "2[b]EM", "id-b", "id-a id-b"},
    {"every message filed earlier: all deleted, none retrieved", "id-a id-b", "",
     "S +OK 2 40\nC UIDL\nS +OK\nS 1 id-a\nS 2 id-b\nS .\nC DELE 1\nS +OK\nC DELE 2\nS +OK\nC QUIT\nS +OK\n",
     "", "", "id-a id-b"},
    {"UIDL refused: the messages go without ids", "id-a", "",
     "S +OK 1 20\nC UIDL\nS -ERR no\nC RETR 1\nS +OK\nS a\nS .\nX confirm\nC DELE 1\nS +OK\nC QUIT\nS +OK\n",
     "1[a]EM", "", "id-a"},
    {"an unconfirmed or aborted message is not noted", "", "FA",
     "S +OK 2 40\nC UIDL\nS +OK\nS 1 id-a\nS 2 id-b\nS .\nC RETR 1\nS +OK\nS a\nS .\nX unconfirmed\n"
     "C RETR 2\nS +OK\nS b\nS .\nC QUIT\nS +OK\n",
     "1[a]EM 2[b]ED", "", ""},
    {"filed after the connection ended: noted, so the next run does not file it again", "", "",
     "S +OK 1 20\nC UIDL\nS +OK\nS 1 id-a\nS .\nC RETR 1\nS +OK\nS a\nS .\nX close end\nX confirm\n",
     "1[a]EM", "id-a", "id-a"},
    {"an id with a blank or past 70 characters is not used", "", "",
     "S +OK 2 40\nC UIDL\nS +OK\nS 1 two words\nS 2 "
     "x2345678901234567890123456789012345678901234567890123456789012345678901\nS .\nC RETR 1\nS +OK\nS a\nS .\n"
     "X confirm\nC DELE 1\nS +OK\nC RETR 2\nS +OK\nS b\nS .\nX confirm\nC DELE 2\nS +OK\nC QUIT\nS +OK\n",
     "1[a]EM 2[b]EM", "", ""},
    {"an empty mailbox asks for no UIDL", "old", "", "S +OK 0 0\nC QUIT\nS +OK\n", "", "", "old"},
};

TEST(POP3Dialogue, UidlKeepsFiledMessagesFromBeingFiledAgain) {
    for (bool byteWise : {false, true}) {
        for (const UidlRow& u : kUidlRows) {
            ScriptHost host;
            std::string before = u.collectedBefore;
            // Splits at single blanks: "id-a gone" finds the blank at 4 and inserts "id-a", then
            // goes on at 5 and inserts "gone". An empty string skips the loop and leaves the set
            // empty.
            for (size_t at = 0; at < before.size();) {
                size_t end = before.find(' ', at);
                // The last id has no blank behind it. Without this line end + 1 would wrap round
                // from npos to 0 and the loop would start over without end.
                if (end == std::string::npos) end = before.size();
                host.collected.insert(before.substr(at, end - at));
                at = end + 1;
            }
            // A named string, because Row keeps only the pointer from c_str(); a temporary would
            // be gone before Play reads it.
            const std::string script = std::string(kUidlLogin) + u.script;
            const Row row{u.name, Settings(), u.verdicts, true, script.c_str(), u.filed, kPOP3Closing};
            // No out argument, so the dialogue is already deleted when the checks below read the
            // host.
            const std::string failures = Play(row, byteWise, &host);
            std::string after;
            for (const std::string& id : host.collected) after += (after.empty() ? "" : " ") + id;
            EXPECT_EQ(failures, "") << u.name << "\n" << script;
            EXPECT_EQ(host.Filed(), u.filed) << u.name;
            EXPECT_EQ(host.noted, u.noted) << u.name;
            EXPECT_EQ(after, u.collectedAfter) << u.name;
        }
    }
}

// A server whose CAPA does not list UIDL, or that has no CAPA, is asked for UIDL all the same, and
// its ids keep a message filed by an earlier run from being filed again; only a refusal leaves the
// messages without ids, said once a run however many logins it takes.
TEST(POP3Dialogue, UidlIsAskedForWithoutCapaAndARefusalIsLoggedOnce) {
    struct Case {
        const char* name;
        CollectorDialogueSettings settings;
        const char* script;
        const char* filed;
        // How many log lines may mention the refusal over the whole run, not for each login.
        size_t refusalLines;
    };
    const std::string login = "C USER bob\nS +OK\nC PASS Bob-Pop-1\nS +OK\nC STAT\n";
    // CAPA is refused here, which says nothing about UIDL; the script still expects the UIDL
    // command after STAT.
    const std::string noCapa = "S +OK hi\nC CAPA\nS -ERR unknown command\n" + login;
    const std::string capaWithoutUidl = "S +OK hi\nC CAPA\nS +OK\nS TOP\nS USER\nS .\n" + login;
    // Message 1 carries the id that is in the host's set beforehand, so it must be deleted without
    // a RETR and only message 2 is filed.
    const std::string listed = "S +OK 2 40\nC UIDL\nS +OK\nS 1 id-a\nS 2 id-b\nS .\nC DELE 1\nS +OK\nC RETR 2\nS +OK\n"
                               "S b\nS .\nX confirm\nC DELE 2\nS +OK\nC QUIT\nS +OK\n";
    // No CAPA in this one, as its case turns TLS off. The limit of one message a login makes QUIT
    // follow the first DELE although STAT reported two messages.
    const std::string refusedLogin = "S +OK\n" + login + "S +OK 2\nC UIDL\nS -ERR unknown command\nC RETR 1\nS +OK\nS m\n"
                                     "S .\nX confirm\nC DELE 1\nS +OK\nC QUIT\nS +OK\n";
    // The array keeps the joined scripts alive for the pointers in cases. The third script logs in
    // three times: two logins are refused UIDL, the last finds an empty mailbox and does not ask,
    // so one log line has to cover two refusals.
    const std::string scripts[] = {noCapa + listed, capaWithoutUidl + listed,
                                   refusedLogin + "X close reconnect\n" + refusedLogin + "X close reconnect\n" +
                                       "S +OK\n" + login + "S +OK 0\nC QUIT\nS +OK\nX close end\n"};
    const Case cases[] = {
        {"no CAPA", Settings(), scripts[0].c_str(), "2[b]EM", 0},
        {"CAPA without UIDL", Settings(), scripts[1].c_str(), "2[b]EM", 0},
        {"UIDL refused at every login", Settings(110, true, 1), scripts[2].c_str(), "1[m]EM 1[m]EM", 1},
    };
    for (bool byteWise : {false, true}) {
        for (const Case& c : cases) {
            ScriptHost host;
            // Known beforehand in all three cases. Where UIDL is refused the id cannot be matched
            // to a message, so message 1 is retrieved in both logins.
            host.collected.insert("id-a");
            const Row row{c.name, c.settings, "", true, c.script, c.filed, kPOP3Closing};
            EXPECT_EQ(Play(row, byteWise, &host), "") << c.name << "\n" << c.script;
            EXPECT_EQ(host.Filed(), c.filed) << c.name;
            // Searches for a part of the text, so the rest of the log line may change, but the
            // words "UIDL refused" may not.
            const size_t refusals = size_t(std::count_if(host.log.begin(), host.log.end(), [](const std::string& l) {
                return l.find("UIDL refused") != std::string::npos;
            }));
            EXPECT_EQ(refusals, c.refusalLines) << c.name;
        }
    }
}

// The password never goes out before TLS once STLS was offered and the upgrade failed.
TEST(POP3Dialogue, FailedUpgradeSendsNoPassword) {
    for (bool refused : {true, false}) {
        ScriptHost host;
        host.tlsWorks = refused;  // refused: the server says -ERR; else the handshake fails
        // Declared after the host and therefore destroyed before it. The other tests that build
        // the dialogue on the stack keep the same order.
        POP3Dialogue d(&host, Settings());
        host.dialogue = &d;
        CollectorLineReader reader;
        d.Connected();
        // The server's side of the whole exchange in one piece: greeting, the CAPA answer listing
        // STLS, then the answer to STLS. The dialogue takes it line by line and answers each as if
        // it had just arrived.
        std::string server = std::string("+OK\r\n+OK\r\nSTLS\r\n.\r\n") + (refused ? "-ERR no\r\n" : "+OK\r\n");
        reader.More(server.data(), server.size(), POP3Dialogue::LineProc, &d);
        // A refused STLS must not start a handshake at all; an accepted one starts exactly one,
        // which then fails.
        EXPECT_EQ(host.tlsStarts, refused ? 0 : 1);
        for (const std::string& c : host.sent) {
            // rfind with position 0 looks only at the start of the command and returns 0 just when
            // it begins with the word. All three login commands are ruled out, so no way of
            // logging in is left.
            EXPECT_NE(c.rfind("PASS", 0), 0u) << c;
            EXPECT_NE(c.rfind("USER", 0), 0u) << c;
            EXPECT_NE(c.rfind("APOP", 0), 0u) << c;
        }
        // The run must end here. A new connection would only meet the same failed upgrade again.
        EXPECT_EQ(d.Closed(), POP3Dialogue::AfterClose::kEnd);
    }
}

// With TLS off for the host, port 995 is connected with TLS once and then as plain port 110.
TEST(POP3Dialogue, TLSOffTurnsPort995Into110AfterTheGreeting) {
    ScriptHost host;
    POP3Dialogue d(&host, Settings(995, true));
    host.dialogue = &d;
    d.Connected();
    // Still true although the settings turn TLS off: the change takes effect only when the
    // greeting arrives.
    EXPECT_TRUE(d.ImplicitTLS());
    // Passed straight to the dialogue, past the reader, so the text has no line end and 11 is its
    // exact length.
    d.Line("+OK <1.2@h>", 11);
    EXPECT_FALSE(d.ImplicitTLS());
    EXPECT_EQ(d.Port(), 110);
    // An ASSERT, because front() on an empty container is undefined.
    ASSERT_FALSE(host.sent.empty());
    // Only the start is compared. The digest for this greeting is checked with bob's password in
    // the table above.
    EXPECT_EQ(host.sent.front().rfind("APOP bob ", 0), 0u);
}

// An 8 KB greeting whose timestamp comes last, and message lines of 100 KB, pass whole.
TEST(POP3Dialogue, LongGreetingAndLongLinesPassWhole) {
    for (bool byteWise : {false, true}) {
        ScriptHost host;
        POP3Dialogue d(&host, Settings(995, false, 0, 0, "mrose", "tanstaaf"));
        host.dialogue = &d;
        CollectorLineReader reader;
        d.Connected();
        auto feed = [&](const std::string& s) {
            if (byteWise) {
                // Each byte sits in a loop variable that is gone with the next turn, so the reader
                // has to keep its own copy of a line until the line is complete.
                for (char c : s) reader.More(&c, 1, POP3Dialogue::LineProc, &d);
            } else {
                reader.More(s.data(), s.size(), POP3Dialogue::LineProc, &d);
            }
        };
        // The timestamp stands behind more than 8,000 characters. A greeting cut short would lose
        // it, and the dialogue would send USER instead of the APOP expected below.
        feed("+OK " + std::string(8192, 'g') + " <1896.697170952@dbc.mtview.ca.us>\r\n");
        ASSERT_EQ(host.sent.size(), 1u);
        EXPECT_EQ(host.sent.front(), "APOP mrose c4c9334bac560ecc979e58001b3e22fb");
        const std::string longLine(100 * 1024, 'x');
        // Answers in order APOP, STAT with one message, UIDL and RETR, followed by the message
        // itself. The second long line starts with an extra dot, which the dialogue has to remove.
        feed("+OK\r\n+OK 1\r\n-ERR no UIDL\r\n+OK\r\nSubject: long\r\n\r\n" + longLine + "\r\n." + longLine + "\r\n.\r\n");
        ASSERT_EQ(host.messages.size(), 1u);
        const auto& lines = host.messages[0].lines;
        // Subject, the empty line and the two long ones. The final dot is not a line of the
        // message.
        ASSERT_EQ(lines.size(), 4u);
        // Compared whole, shown by length and head: a 100 KB text is no help in a failure.
        EXPECT_TRUE(lines[2] == longLine) << lines[2].size() << " " << lines[2].substr(0, 20);
        // The leading dot taken off, nothing else.
        EXPECT_TRUE(lines[3] == longLine) << lines[3].size() << " " << lines[3].substr(0, 20);
        // Counts text only: 13 for the subject, 0 for the empty line and 2 * 102,400 for the long
        // ones make 204,813. Line ends and the removed dot are left out.
        EXPECT_EQ(d.Bytes(), std::string("Subject: long").size() + 2 * longLine.size());
    }
}

// A mailbox of 10,000 messages: each retrieved, filed and deleted once, in order, in one login;
// the core server's closes alternate between coming before and after the message's end.
TEST(POP3Dialogue, TenThousandMessagesEachFiledAndDeletedOnce) {
    // The STAT answer fed below spells this number out, so the two must be changed together.
    constexpr uint32_t kCount = 10000;
    ScriptHost host;
    host.verdicts.assign(kCount, 'F');
    // Even indexes are odd message numbers: message 1 is confirmed before its end, message 2 waits
    // for the CoreClosed call in the loop, and so on.
    for (uint32_t i = 0; i < kCount; i += 2) host.verdicts[i] = 'f';
    POP3Dialogue d(&host, Settings(110, true));
    host.dialogue = &d;
    CollectorLineReader reader;
    d.Connected();
    auto feed = [&](const std::string& s) { reader.More(s.data(), s.size(), POP3Dialogue::LineProc, &d); };
    // Answers to everything before the first RETR: greeting, USER, PASS, STAT and the refused
    // UIDL.
    feed("+OK\r\n+OK\r\n+OK\r\n+OK 10000 300000\r\n-ERR no UIDL\r\n");
    uint32_t deletes = 0;
    for (uint32_t n = 1; n <= kCount; n++) {
        ASSERT_FALSE(host.sent.empty()) << n;
        while (host.sent.size() > 1) host.sent.pop_front();  // USER, PASS, STAT, UIDL, the DELE's answer
        ASSERT_EQ(host.sent.front(), "RETR " + std::to_string(n));
        host.sent.clear();
        // The body line is sent with two dots, so each round also checks that exactly one is taken
        // off.
        feed("+OK\r\nSubject: " + std::to_string(n) + "\r\n\r\n..body\r\n.\r\n");
        // Only for messages with 'F'; for the others the host has already confirmed and the DELE
        // is out once the final dot is read.
        if (host.verdicts[n - 1] == 'F') d.CoreClosed(true);
        // Exactly one command may follow a message. A second DELE, or a RETR sent before the DELE
        // is answered, would show up here.
        ASSERT_EQ(host.sent.size(), 1u) << n;
        ASSERT_EQ(host.sent.front(), "DELE " + std::to_string(n));
        deletes++;
        host.sent.clear();
        // The answer to DELE triggers the next RETR, which the following round checks, or QUIT
        // after the last message.
        feed("+OK\r\n");
    }
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(host.sent.front(), "QUIT");
    EXPECT_EQ(deletes, kCount);
    EXPECT_EQ(d.Deleted(), kCount);
    EXPECT_EQ(d.KeptRemote(), 0u);
    ASSERT_EQ(host.messages.size(), size_t(kCount));
    // Checks what was filed, which the commands alone do not prove. ASSERT stops at the first
    // wrong message instead of reporting thousands.
    for (uint32_t n = 1; n <= kCount; n++) {
        const auto& m = host.messages[n - 1];
        ASSERT_EQ(m.number, n);
        ASSERT_EQ(m.events, "EM") << n;
        ASSERT_EQ(m.lines.size(), 3u) << n;
        ASSERT_EQ(m.lines[2], ".body") << n;
    }
}

// Lines beyond the reader's limit go on in pieces that add up to the line: nothing is lost.
TEST(CollectorLineReader, OverlongLinesArriveInPiecesWithoutLoss) {
    struct Got {
        std::vector<std::pair<std::string, bool>> lines;
    } got;
    // Captures nothing and finds its target through the void pointer, the same way LineProc is
    // handed its dialogue.
    auto proc = [](void* t, const char* text, size_t length, bool continued) {
        static_cast<Got*>(t)->lines.emplace_back(std::string(text, length), continued);
    };
    CollectorLineReader reader;
    // Two full pieces and 17 bytes more, so at least three pieces are needed when none may be
    // longer than kMaxLine.
    std::string big(CollectorLineReader::kMaxLine * 2 + 17, 'y');
    big[CollectorLineReader::kMaxLine - 1] = '\r';  // a CR where a piece would end stays in the line
    // The second line ends in LF alone and shows that the reader finds its way back to normal
    // lines after an overlong one.
    std::string input = big + "\r\nnext\n";
    // Chunks of 4096 bytes, the last one shorter; min keeps the read inside the input.
    for (size_t at = 0; at < input.size(); at += 4096)
        reader.More(input.data() + at, std::min<size_t>(4096, input.size() - at), proc, &got);
    std::string joined;
    size_t pieces = 0;
    for (const auto& [text, continued] : got.lines) {
        if (text == "next") break;
        // The first piece of a line comes with continued false, every later one with true. That
        // flag is how a receiver tells a further piece from a new line.
        EXPECT_EQ(continued, pieces > 0);
        EXPECT_LE(text.size(), CollectorLineReader::kMaxLine);
        joined += text;
        pieces++;
    }
    EXPECT_TRUE(joined == big) << joined.size() << " of " << big.size();
    EXPECT_GE(pieces, 3u);
    ASSERT_FALSE(got.lines.empty());
    EXPECT_EQ(got.lines.back(), std::make_pair(std::string("next"), false));
    // Nothing may stay behind in the reader once the last line has ended.
    EXPECT_EQ(reader.Held(), 0u);
}

// LF alone ends a line too, a CR elsewhere and NUL stay in the line, and the end of input hands
// on a last line without its end.
TEST(CollectorLineReader, LineEnds) {
    std::vector<std::string> lines;
    auto proc = [](void* t, const char* text, size_t length, bool) {
        static_cast<std::vector<std::string>*>(t)->emplace_back(text, length);
    };
    CollectorLineReader reader;
    // The array keeps the NUL inside the text. The length is taken with sizeof less one for the
    // terminating NUL, since strlen would stop behind the 'e'.
    const char input[] = "a\r\nb\nc\rd\r\n\r\ne\0f\r\n\r\ntail";
    reader.More(input, sizeof input - 1, proc, &lines);
    // "tail" has no line end and reaches the list only through this call.
    reader.Finish(proc, &lines);
    // The explicit length 3 is needed for the same NUL; built from the literal alone, the string
    // would be just "e". The two empty strings are the empty lines after "c\rd" and "e\0f".
    const std::vector<std::string> want = {"a", "b", "c\rd", "", std::string("e\0f", 3), "", "tail"};
    EXPECT_EQ(lines, want);
}

}  // namespace
