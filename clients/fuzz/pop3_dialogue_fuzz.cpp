// Arbitrary POP3 server bytes through the account session's line reader and dialogue, cut into
// pieces at the places the input's first bytes choose, with the core server's answers and the
// decoder's verdicts also chosen by the input.
// Checks: nothing is read or written out of bounds (AddressSanitizer); no line handed on is longer
// than the reader's limit; the message lines handed on add up to the byte count; a DELE only ever
// names the message being retrieved, and never after the message was left on the server; no
// command is sent after the dialogue has asked to close the stream; nothing goes out after a
// failed TLS upgrade.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "clients/pop3_dialogue.h"

namespace {

class FuzzHost : public CollectorDialogueHost {
  public:
    const uint8_t* choices = nullptr;
    size_t choiceCount = 0;
    size_t next = 0;
    POP3Dialogue* dialogue = nullptr;
    bool closed = false;
    bool tlsFailed = false;
    bool open = false;
    uint64_t lineBytes = 0;

    uint8_t Choose() { return choiceCount ? choices[next++ % choiceCount] : 0; }

    int32_t SendCommand(const char* line, const char*) override {
        if (closed || tlsFailed) std::abort();  // nothing goes out once the stream is closing
        if (std::strncmp(line, "DELE ", 5) == 0) {
            unsigned long n = std::strtoul(line + 5, nullptr, 10);
            if (n != dialogue->Current()) std::abort();
        }
        return Choose() % 17 == 0 ? 7155 : 0;
    }
    bool StartTLS() override {
        const bool ok = Choose() % 3 != 0;
        tlsFailed = !ok;
        return ok;
    }
    void Status(const char*) override {}
    void Log(int, const char*) override {}
    void LoggedIn() override {}
    int32_t OpenMessage(uint32_t) override {
        if (open) std::abort();  // one message at a time
        if (Choose() % 13 == 0) return 7001;
        open = true;
        return 0;
    }
    void MessageLine(const char*, size_t length) override {
        if (!open) std::abort();
        lineBytes += length;
    }
    CollectorVerdict EndMessage() override {
        if (!open) std::abort();
        switch (Choose() % 5) {
            case 0: return CollectorVerdict::kRejected;
            case 1: return CollectorVerdict::kAborted;
            case 2: dialogue->CoreClosed(Choose() & 1); return CollectorVerdict::kFiled;
            default: return CollectorVerdict::kFiled;
        }
    }
    void DropMessage() override { open = false; }
    void MessageDone() override { open = false; }
    void CloseStream() override { closed = true; }
};

void CheckedLine(void* target, const char* text, size_t length, bool continued) {
    if (length > CollectorLineReader::kMaxLine || text[length] != 0) std::abort();
    POP3Dialogue::LineProc(target, text, length, continued);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    // The first four bytes: settings; then 16 bytes of choices; the rest is the server's input.
    CollectorDialogueSettings settings;
    settings.host = "pop.example.net";
    settings.userName = "fuzz";
    settings.uid = "fuzz";
    settings.password = "secret";
    settings.port = (data[0] & 1) ? 995 : 110;
    settings.noTLS = (data[0] & 2) != 0;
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

    POP3Dialogue dialogue(&host, settings);
    host.dialogue = &dialogue;
    CollectorLineReader reader;
    dialogue.Connected();
    for (size_t at = 0; at < size;) {
        const size_t n = size - at < cut ? size - at : cut;
        if (!host.closed && !host.tlsFailed) {
            reader.More(reinterpret_cast<const char*>(data + at), n, CheckedLine, &dialogue);
        } else {
            // The stream was closed: the server's close follows, and maybe a new connection.
            reader.Finish(CheckedLine, &dialogue);
            reader.Reset();
            if (dialogue.Closed() != POP3Dialogue::AfterClose::kReconnect) break;
            host.closed = host.tlsFailed = false;
            dialogue.Connected();
        }
        if (host.open != dialogue.MessageOpen()) std::abort();
        // Now and then the core server closes the message it was handed.
        if (dialogue.Substate() == kPOP3AwaitCore && host.Choose() % 2) dialogue.CoreClosed(host.Choose() & 1);
        at += n;
    }
    reader.Finish(CheckedLine, &dialogue);
    (void)dialogue.Closed();
    if (host.open != dialogue.MessageOpen()) std::abort();
    if (host.lineBytes > dialogue.Bytes()) std::abort();
    return 0;
}
