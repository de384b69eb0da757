// The line reader of the collectors' dialogues.
#include "clients/collector_dialogue.h"

#include <openssl/crypto.h>

void CollectorLineReader::More(const char* data, size_t length, LineProc proc, void* target) {
    size_t start = 0;
    for (size_t i = 0; i < length; i++) {
        if (data[i] != '\n') continue;
        size_t n = i - start;
        if (held_.empty()) {
            // The common case: the line lies whole in this piece of input.
            if (n > 0 && data[start + n - 1] == '\r') n--;
            held_.assign(data + start, n);
            proc(target, held_.c_str(), held_.size(), false);
        } else {
            held_.append(data + start, n);
            if (!held_.empty() && held_.back() == '\r') held_.pop_back();
            proc(target, held_.c_str(), held_.size(), continued_);
        }
        held_.clear();
        continued_ = false;
        start = i + 1;
    }
    held_.append(data + start, length - start);
    // An overlong line goes on in pieces; a CR at the end of the piece is kept back, since the LF
    // that ends the line may follow it.
    while (held_.size() > kMaxLine) {
        const size_t take = held_[kMaxLine - 1] == '\r' ? kMaxLine - 1 : kMaxLine;
        std::string piece = held_.substr(0, take);
        held_.erase(0, take);
        proc(target, piece.c_str(), piece.size(), continued_);
        continued_ = true;
    }
}

void CollectorLineReader::Finish(LineProc proc, void* target) {
    if (held_.empty()) return;
    std::string last;
    last.swap(held_);
    proc(target, last.c_str(), last.size(), continued_);
    continued_ = false;
}

CollectorDialogueSettings::~CollectorDialogueSettings() {
    // The password does not outlive the settings in memory.
    if (!password.empty()) OPENSSL_cleanse(password.data(), password.size());
}
