// Reads a header block line by line.
#pragma once

#include <cstddef>
#include <string_view>

namespace mimehdr {

// The lines of a text, each without its line end (CR LF, CR or LF).
class HeaderLines {
  public:
    explicit HeaderLines(std::string_view text) : text_(text) {}
    // The next line; false at the end of the text.
    bool Next(std::string_view* line) {
        if (at_ >= text_.size()) return false;
        size_t end = text_.find_first_of("\r\n", at_);
        if (end == std::string_view::npos) end = text_.size();
        *line = text_.substr(at_, end - at_);
        at_ = end;
        if (at_ < text_.size() && text_[at_] == '\r') at_++;
        if (at_ < text_.size() && text_[at_] == '\n') at_++;
        return true;
    }
    // Where the text after the lines read so far begins.
    size_t Offset() const { return at_; }

  private:
    std::string_view text_;
    size_t at_ = 0;
};

}  // namespace mimehdr
