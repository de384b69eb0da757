// Arbitrary IMAP server bytes through the account session's response reader and dialogue, cut
// into pieces at the places the input's first bytes choose, with the core server's answers, the
// decoder's verdicts and the TLS handshakes also chosen by the input.
// Checks: nothing is read or written out of bounds (AddressSanitizer); no message line handed on
// is longer than the line reader's limit; one message is open at a time; a UID STORE names only
// the UID being fetched, and \Deleted only for a message the core server confirmed or a mail
// rule refused; nothing goes out once the stream is closing or a TLS handshake failed; no LOGIN,
// no AUTHENTICATE answer and no password leaves on a connection whose STARTTLS was sent without a
// handshake that succeeded.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "clients/imap4_dialogue.h"

namespace {

const char kPassword[] = "fu\"zz\\pw";

class FuzzHost : public CollectorDialogueHost {
  public:
    const uint8_t* choices = nullptr;
    size_t choiceCount = 0;
    size_t next = 0;
    IMAP4Dialogue* dialogue = nullptr;
    bool closed = false;
    bool tlsFailed = false;
    bool startTLSSent = false;  // on this connection
    bool secured = false;
    bool open = false;
    bool mayMark = false;  // the open message was confirmed or refused
    uint32_t markUID = 0;

    uint8_t Choose() { return choiceCount ? choices[next++ % choiceCount] : 0; }

    void NewConnection(bool implicitTLS) {
        closed = tlsFailed = startTLSSent = false;
        secured = implicitTLS;
    }
    int32_t SendCommand(const char* line, const char*) override {
        if (closed || tlsFailed) std::abort();  // nothing goes out once the stream is closing
        const char* command = std::strchr(line, ' ');
        command = command ? command + 1 : "";
        if (std::strstr(line, " STARTTLS")) startTLSSent = true;
        const bool secret = std::strncmp(command, "LOGIN", 5) == 0 || std::strstr(line, "pw") != nullptr ||
                            std::strchr(line, ' ') == nullptr;
        if (secret && startTLSSent && !secured) std::abort();  // nothing secret in clear after STARTTLS
        if (std::strncmp(command, "UID STORE ", 10) == 0) {
            const unsigned long uid = std::strtoul(command + 10, nullptr, 10);
            if (uid != dialogue->CurrentUID()) std::abort();
            if (std::strstr(command, "\\Deleted") && !(mayMark && markUID == uid)) std::abort();
        }
        return Choose() % 23 == 0 ? 7155 : 0;
    }
    bool StartTLS() override {
        const bool ok = Choose() % 3 != 0;
        tlsFailed = !ok;
        secured = ok;
        return ok;
    }
    void Status(const char*) override {}
    void Log(int, const char*) override {}
    void LoggedIn() override {}
    int32_t OpenMessage(uint32_t) override {
        if (open) std::abort();  // one message at a time
        if (Choose() % 13 == 0) return 7001;
        open = true;
        mayMark = false;
        return 0;
    }
    void MessageLine(const char*, size_t length) override {
        if (!open || length > CollectorLineReader::kMaxLine) std::abort();
    }
    CollectorVerdict EndMessage() override {
        if (!open) std::abort();
        switch (Choose() % 5) {
            case 0:
                mayMark = true;
                markUID = dialogue->CurrentUID();
                return CollectorVerdict::kRejected;
            case 1: return CollectorVerdict::kAborted;
            case 2: {
                const bool confirmed = Choose() & 1;
                if (confirmed) {
                    mayMark = true;
                    markUID = dialogue->CurrentUID();
                }
                dialogue->CoreClosed(confirmed);
                return CollectorVerdict::kFiled;
            }
            default: return CollectorVerdict::kFiled;
        }
    }
    void DropMessage() override { open = false; }
    void MessageDone() override { open = false; }
    void CloseStream() override { closed = true; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    // The first four bytes: settings; then 16 bytes of choices; the rest is the server's input.
    CollectorDialogueSettings settings;
    settings.host = "imap.example.net";
    settings.userName = "fuzz";
    settings.uid = "fuzz";
    settings.password = kPassword;
    settings.port = (data[0] & 1) ? 993 : 143;
    settings.noTLS = (data[0] & 2) != 0;
    settings.deleteAfterImport = (data[0] & 4) != 0;
    settings.messagesPerLogin = data[1] % 4;
    settings.bytesPerLogin = data[2] % 2 ? 0 : uint64_t(data[2]) * 16;
    const size_t cut = 1 + data[3] % 61;
    data += 4;
    size -= 4;
    FuzzHost host;
    const size_t nChoices = size < 16 ? size : 16;
    host.choices = data;
    host.choiceCount = nChoices;
    data += nChoices;
    size -= nChoices;

    IMAP4Dialogue dialogue(&host, settings);
    host.dialogue = &dialogue;
    host.NewConnection(dialogue.ImplicitTLS());
    dialogue.Connected();
    for (size_t at = 0; at < size;) {
        const size_t n = size - at < cut ? size - at : cut;
        if (!host.closed && !host.tlsFailed) {
            dialogue.Input(reinterpret_cast<const char*>(data + at), n);
        } else {
            // The stream was closed: the server's close follows, and maybe a new connection.
            if (dialogue.Closed() != CollectorDialogue::AfterClose::kReconnect) break;
            host.NewConnection(dialogue.ImplicitTLS());
            dialogue.Connected();
        }
        if (host.open != dialogue.MessageOpen()) std::abort();
        // Now and then the core server closes the message it was handed.
        if (dialogue.AwaitingCore() && host.Choose() % 2) {
            const bool confirmed = host.Choose() & 1;
            if (confirmed) {
                host.mayMark = true;
                host.markUID = dialogue.CurrentUID();
            }
            dialogue.CoreClosed(confirmed);
        }
        at += n;
    }
    (void)dialogue.Closed();
    if (host.open != dialogue.MessageOpen()) std::abort();
    return 0;
}
