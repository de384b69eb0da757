// Test kit of the collectors' client dialogues (POP3, IMAP4) against scripted servers: the session
// side as a dialogue sees it, and the player of a script's steps.
//
// The host queues the commands for the script to check; each opened message keeps its lines and
// the events of its end (E end, D dropped, M done after the core server's close), and the
// decoder's verdicts come from the row.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "clients/collector_dialogue.h"

namespace dialogue_script {

class ScriptHost : public CollectorDialogueHost {
  public:
    std::deque<std::string> sent;
    std::vector<std::string> shown;  // what the log showed of each command
    std::vector<std::string> log;
    struct Message {
        uint32_t number;
        std::vector<std::string> lines;
        std::string events;
    };
    std::vector<Message> messages;
    std::string verdicts;  // per opened message: F filed, R rejected, A aborted, O the open fails,
                           // f filed and closed with confirmation before the end returns,
                           // u filed and closed unconfirmed before the end returns
    bool tlsWorks = true;
    bool sendFails = false;
    int tlsStarts = 0;
    int closes = 0;
    int logins = 0;
    CollectorDialogue* dialogue = nullptr;

    int32_t SendCommand(const char* line, const char* show) override {
        sent.push_back(line);
        shown.push_back(show ? show : line);
        return sendFails ? 7155 : 0;
    }
    bool StartTLS() override {
        tlsStarts++;
        return tlsWorks;
    }
    void Status(const char*) override {}
    void Log(int, const char* text) override { log.push_back(text); }
    void LoggedIn() override { logins++; }
    char Verdict() const {
        size_t i = messages.empty() ? 0 : messages.size() - 1;
        return i < verdicts.size() ? verdicts[i] : 'F';
    }
    int32_t OpenMessage(uint32_t number) override {
        messages.push_back({number, {}, ""});
        if (Verdict() == 'O') {
            messages.back().events += "O";
            return 7001;
        }
        return 0;
    }
    void MessageLine(const char* text, size_t length) override { messages.back().lines.emplace_back(text, length); }
    CollectorVerdict EndMessage() override {
        messages.back().events += "E";
        switch (Verdict()) {
            case 'R': return CollectorVerdict::kRejected;
            case 'A': return CollectorVerdict::kAborted;
            case 'f': dialogue->CoreClosed(true); return CollectorVerdict::kFiled;
            case 'u': dialogue->CoreClosed(false); return CollectorVerdict::kFiled;
            default: return CollectorVerdict::kFiled;
        }
    }
    void DropMessage() override { messages.back().events += "D"; }
    void MessageDone() override { messages.back().events += "M"; }
    void CloseStream() override { closes++; }

    // The ids the account keeps of messages filed by earlier runs, and those noted in this one.
    std::set<std::string> collected;
    std::string noted;
    bool Collected(const std::string& id) override { return collected.count(id) != 0; }
    void NoteCollected(const std::string& id) override {
        collected.insert(id);
        noted += (noted.empty() ? "" : " ") + id;
    }
    void KeepCollected(const std::vector<std::string>& listed) override {
        std::set<std::string> next;
        for (const std::string& id : listed)
            if (collected.count(id)) next.insert(id);
        collected.swap(next);
    }

    // "1[Subject: a||body]EM 2[...]E": what each opened message got.
    std::string Filed() const {
        std::string out;
        for (const Message& m : messages) {
            if (!out.empty()) out += " ";
            out += std::to_string(m.number) + "[";
            for (size_t i = 0; i < m.lines.size(); i++) out += (i ? "|" : "") + m.lines[i];
            out += "]" + m.events;
        }
        return out;
    }
};

// \r, \n, \\ and \xHH escapes undone.
inline std::string Unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        if (c == 'r') out += '\r';
        else if (c == 'n') out += '\n';
        else if (c == 'x' && i + 2 < text.size()) {
            out += char(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else out += c;
    }
    return out;
}

// How a script reaches the dialogue: the server's bytes, and what is done before the dialogue is
// told that the server closed (a line reader finishing its last line, say).
struct ScriptFeed {
    std::function<void(const char* bytes, size_t length)> input;
    std::function<void()> beforeClose = [] {};
};

// Plays a script against the dialogue d (already told it is connected), one step a line: "S text"
// a server line (CR LF added), "R bytes" raw server bytes (Unescape), "C text" the command
// expected next (Unescape), "X close reconnect" / "X close end" the server closes (and what the
// dialogue decides), "X timeout", "X confirm" / "X unconfirmed" the core server closes the
// message. byteWise feeds the server's bytes one at a time. The failures, one a line; empty when
// the dialogue did as written.
inline std::string PlayScript(const char* script, bool byteWise, ScriptHost* host, CollectorDialogue* d,
                              const ScriptFeed& feed) {
    std::string failures;
    const char* p = script;
    int step = 0;
    while (*p) {
        const char* end = std::strchr(p, '\n');
        std::string line = end ? std::string(p, size_t(end - p)) : std::string(p);
        p = end ? end + 1 : p + line.size();
        step++;
        if (line.size() < 2) continue;
        const char kind = line[0];
        const std::string text = line.substr(2);
        if (kind == 'S' || kind == 'R') {
            const std::string bytes = kind == 'S' ? text + "\r\n" : Unescape(text);
            if (byteWise) {
                for (char c : bytes) feed.input(&c, 1);
            } else {
                feed.input(bytes.data(), bytes.size());
            }
        } else if (kind == 'C') {
            const std::string want = Unescape(text);
            if (host->sent.empty()) {
                failures += "step " + std::to_string(step) + ": expected \"" + text + "\", nothing was sent\n";
                continue;
            }
            if (host->sent.front() != want)
                failures += "step " + std::to_string(step) + ": expected \"" + text + "\", sent \"" + host->sent.front() + "\"\n";
            host->sent.pop_front();
        } else if (text == "close reconnect" || text == "close end") {
            feed.beforeClose();
            const bool again = d->Closed() == CollectorDialogue::AfterClose::kReconnect;
            if (again != (text == "close reconnect"))
                failures += "step " + std::to_string(step) + ": the close was to " + (again ? "reconnect" : "end") + "\n";
            if (again) d->Connected();
        } else if (text == "timeout") {
            d->TimedOut();
        } else if (text == "confirm" || text == "unconfirmed") {
            d->CoreClosed(text == "confirm");
        } else {
            failures += "bad script line: " + line + "\n";
        }
    }
    for (const std::string& extra : host->sent) failures += "sent beyond the script: \"" + extra + "\"\n";
    return failures;
}

}  // namespace dialogue_script
