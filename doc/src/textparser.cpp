// Readers of text/enriched and text/richtext.
#include "doc/textparser.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "doc/dttextplain.h"

namespace {

const char* const kBuiltInNames[] = {"Default", "Chicago", "New York", "Geneva", "Monaco", "Venice",
                                     "London", "Athens", "San Francisco", "Toronto", "Cairo", "Los Angeles",
                                     "Times New Roman", "Helvetica", "Courier", "Symbol", "Palatino"};

struct NamedColour {
    const char* name;
    uint8_t r, g, b;
};
const NamedColour kColours[] = {{"red", 255, 0, 0},     {"green", 0, 255, 0},   {"blue", 0, 0, 255},
                                {"yellow", 255, 255, 0}, {"cyan", 0, 255, 255},  {"magenta", 255, 0, 255},
                                {"black", 0, 0, 0},      {"white", 255, 255, 255}};

void CopyName(char* dst, const char* src) {
    std::snprintf(dst, 256, "%s", src);
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// ---- base ----

CTextParser::CTextParser(CDocTranslator* partner) : partner_(partner) {
    int16_t face = 0, size = 10;
    char name[256] = {0};
    GetMailFontInfo(&face, name, sizeof name, &size, &colour_[0], &colour_[1], &colour_[2]);
    face_ = appliedFace_ = face;
    size_ = appliedSize_ = size > 0 ? size : 10;
    CopyName(font_, name);
    CopyName(appliedFont_, name);
    for (int i = 0; i < 3; ++i) appliedColour_[i] = uint8_t(colour_[i] + 1);
    bold_ = (face & 1) ? 1 : 0;
    italic_ = (face & 2) ? 1 : 0;
    underline_ = (face & 4) ? 1 : 0;
}

int32_t CTextParser::Parse(const char* text, uint64_t len) {
    if (!started_) {
        started_ = true;
        if (const int32_t st = ApplyFormat()) return st;
    }
    if (!text) return FlushText(true);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
    for (uint64_t i = 0; i < len; ++i) {
        const uint8_t b = p[i];
        // A NUL byte is no text of either format: it is passed over, the rest of the chunk is read.
        if (b == 0) continue;
        TrackISO2022(b);
        int32_t st = 0;
        switch (state_) {
            case State::Text:
                if (twoByte_ || (b != '<' && b != '\r'))
                    st = PutChar(b);
                else if (b == '<')
                    state_ = State::CmdStart;
                else
                    st = NewLine();
                break;
            case State::CmdStart:
                opening_ = true;
                nameLen_ = 0;
                name_[0] = 0;
                if (b == '\r') {
                    // A "<" alone at a line end is no command.
                    state_ = State::Text;
                    st = NewLine();
                } else if (SpecialCommandStart(b)) {
                    st = DoCommand();
                    state_ = AfterCommand();
                } else if (b == '/') {
                    opening_ = false;
                    state_ = State::CmdName;
                } else if (b == '>') {
                    st = DoCommand();
                    state_ = AfterCommand();
                } else {
                    name_[nameLen_++] = char(b);
                    name_[nameLen_] = 0;
                    state_ = State::CmdName;
                }
                break;
            case State::CmdName:
                if (b == '>') {
                    name_[nameLen_] = 0;
                    st = DoCommand();
                    state_ = AfterCommand();
                } else if (b == '\r') {
                    // A command cut by a line end is dropped; the line end counts.
                    state_ = State::Text;
                    st = NewLine();
                } else if (nameLen_ < 60) {
                    name_[nameLen_++] = char(b);
                    name_[nameLen_] = 0;
                }
                break;
            case State::Param:
                if (b == '<') {
                    st = ParamEnd();
                    state_ = State::CmdStart;
                } else {
                    ParamByte(b);
                }
                break;
            case State::SkipToLt:
                if (b == '<') state_ = State::CmdStart;
                break;
        }
        if (st) return st;
    }
    return 0;
}

void CTextParser::TrackISO2022(uint8_t b) {
    const bool before = twoByte_;
    escByte_ = b == 0x1B || escState_ != 0;
    if (b == 0x1B) {
        escState_ = 1;
        escRecLen_ = 0;
        escRecorded_ = false;
        escRec_[escRecLen_++] = b;
    } else if (escState_ == 1 && (b == '$' || b == '(')) {
        escState_ = b == '$' ? 2 : 3;
        if (escRecLen_ < 3) escRec_[escRecLen_++] = b;
    } else if (escState_ == 2 && b == '(') {
        escState_ = 3;
    } else if ((escState_ == 2 && (b == 'A' || b == 'B' || b == 'C' || b == 'D')) || (escState_ == 3 && b == 'I')) {
        twoByte_ = true;
        secondByte_ = false;
        if (escRecLen_ < 3) escRec_[escRecLen_++] = b;
        escRecorded_ = escRecLen_ == 3;
        escState_ = 0;
        return;
    } else if (escState_ == 3 && (b == 'B' || b == 'J' || b == 'T')) {
        twoByte_ = false;
        escRecLen_ = 0;
        escRecorded_ = false;
        escState_ = 0;
    } else if (escState_ != 0) {
        escByte_ = false;
        escState_ = 0;
        escRecLen_ = 0;
        escRecorded_ = false;
        twoByte_ = false;
    }
    if (before != twoByte_) escState_ = 0;
}

int32_t CTextParser::PutChar(uint8_t c) {
    if (formatPending_)
        if (const int32_t st = ApplyFormat()) return st;
    uint32_t need = 1;
    if (twoByte_) {
        if (c == 0x1B)
            need = 3;
        else if (escByte_)
            need = 2;
        else
            need = secondByte_ ? 1 : 2;
    }
    if (fill_ + need > sizeof buf_) {
        if (const int32_t st = FlushText(false)) return st;
        // The new chunk must read on its own: it starts with the designation of the double-byte set.
        if (twoByte_ && escRecorded_) {
            std::memcpy(buf_, escRec_, escRecLen_);
            fill_ = escRecLen_;
        }
    }
    buf_[fill_++] = char(c);
    if (twoByte_ && !escByte_) secondByte_ = !secondByte_;
    if (!twoByte_ && c == '\r') return FlushText(false);
    return 0;
}

int32_t CTextParser::FlushText(bool) {
    if (!fill_) return 0;
    const uint32_t n = fill_;
    fill_ = 0;
    return partner_ ? partner_->Body(buf_, n) : 0;
}

int32_t CTextParser::ApplyFormat() {
    formatPending_ = false;
    if (!partner_) return 0;
    bool flushed = false;
    auto flush = [&]() -> int32_t {
        if (flushed) return 0;
        flushed = true;
        return FlushText(false);
    };
    if (std::memcmp(colour_, appliedColour_, 3) != 0) {
        if (const int32_t st = flush()) return st;
        partner_->Colour(colour_[0], colour_[1], colour_[2]);
        std::memcpy(appliedColour_, colour_, 3);
    }
    if (strcasecmp(font_, appliedFont_) != 0) {
        if (const int32_t st = flush()) return st;
        partner_->Font(font_);
        CopyName(appliedFont_, font_);
    }
    if (face_ != appliedFace_) {
        if (const int32_t st = flush()) return st;
        partner_->Face(face_);
        appliedFace_ = face_;
    }
    if (size_ != appliedSize_) {
        if (const int32_t st = flush()) return st;
        partner_->Size(size_);
        appliedSize_ = size_;
    }
    return 0;
}

int32_t CTextParser::SetFontByName(const char* name) {
    const char* use = nullptr;
    for (const char* b : kBuiltInNames)
        if (strcasecmp(b, name) == 0) use = b;
    if (!use)
        for (const std::string& f : fontList_)
            if (strcasecmp(f.c_str(), name) == 0) use = f.c_str();
    if (!use) {
        if (fontList_.size() < 16) {
            fontList_.emplace_back(std::string(name).substr(0, 255));
            use = fontList_.back().c_str();
        } else {
            use = "New York";
        }
    }
    CopyName(font_, use);
    return ApplyFormat();
}

int32_t CTextParser::SetSize(int32_t size) {
    if (size == 0) return 0;
    size_ = int16_t(std::clamp<int32_t>(size, 1, 32767));
    return ApplyFormat();
}

int32_t CTextParser::SetColour(uint8_t r, uint8_t g, uint8_t b) {
    colour_[0] = r;
    colour_[1] = g;
    colour_[2] = b;
    return ApplyFormat();
}

void CTextParser::SetFaceBit(int16_t bit, bool on) {
    face_ = on ? int16_t(face_ | bit) : int16_t(face_ & ~bit);
}

int32_t CTextParser::DoCommand() {
    bool known = false;
    return BaseDoCommand(&known);
}

int32_t CTextParser::BaseDoCommand(bool* known) {
    *known = true;
    const int d = opening_ ? 1 : -1;
    auto count = [&](int16_t& c) {
        c = int16_t(std::max(0, c + d));
        return c;
    };
    if (strcasecmp(name_, "bold") == 0) {
        SetFaceBit(1, count(bold_) > 0);
        return ApplyFormat();
    }
    if (strcasecmp(name_, "italic") == 0) {
        SetFaceBit(2, count(italic_) > 0);
        return ApplyFormat();
    }
    if (strcasecmp(name_, "underline") == 0) {
        SetFaceBit(4, count(underline_) > 0);
        return ApplyFormat();
    }
    if (strcasecmp(name_, "fixed") == 0) {
        if (opening_) {
            if (fixed_ == 0) CopyName(fontBeforeFixed_, font_);
            ++fixed_;
            CopyName(font_, "Courier");
        } else if (fixed_ > 0 && --fixed_ == 0) {
            CopyName(font_, fontBeforeFixed_);
        }
        return ApplyFormat();
    }
    if (strcasecmp(name_, "smaller") == 0) {
        if (opening_) {
            if (size_ >= 6) {
                size_ = int16_t(size_ - 2);
                ++smaller_;
            }
        } else if (smaller_ > 0) {
            size_ = int16_t(size_ + 2);
            --smaller_;
        }
        formatPending_ = true;
        return 0;
    }
    if (strcasecmp(name_, "bigger") == 0) {
        if (opening_) {
            if (size_ <= 70) {
                size_ = int16_t(size_ + 2);
                ++bigger_;
            }
        } else if (bigger_ > 0) {
            size_ = int16_t(size_ - 2);
            --bigger_;
        }
        formatPending_ = true;
        return 0;
    }
    if (strcasecmp(name_, "excerpt") == 0) {
        const int16_t before = excerpt_;
        count(excerpt_);
        if ((before == 0) != (excerpt_ == 0)) {
            SetFaceBit(0x20, excerpt_ > 0);
            return ApplyFormat();
        }
        return 0;
    }
    *known = false;
    return 0;
}

// ---- text/enriched ----

CEnrichedParser::CEnrichedParser(CDocTranslator* partner) : CTextParser(partner) {
    appliedFont_[0] = 0;
}

bool CEnrichedParser::SpecialCommandStart(uint8_t b) {
    if (b != '<') return false;
    name_[0] = '<';
    name_[1] = 0;
    nameLen_ = 1;
    return true;
}

CTextParser::State CEnrichedParser::AfterCommand() {
    // A parameter is never text: it is read (and used only after a command that takes one).
    if (strcasecmp(name_, "param") == 0 && opening_) {
        paramLen_ = 0;
        param_[0] = 0;
        return State::Param;
    }
    return takesParam_ ? State::SkipToLt : State::Text;
}

void CEnrichedParser::ParamByte(uint8_t b) {
    if (paramLen_ < 79) {
        param_[paramLen_++] = char(b);
        param_[paramLen_] = 0;
    }
}

int32_t CEnrichedParser::ParamEnd() {
    param_[paramLen_] = 0;
    const int kind = paramKind_;
    paramKind_ = 0;
    switch (kind) {
        case 3: {
            for (const NamedColour& c : kColours)
                if (strcasecmp(c.name, param_) == 0) return SetColour(c.r, c.g, c.b);
            if (paramLen_ != 14 || param_[4] != ',' || param_[9] != ',') return 0;
            uint32_t v[3] = {0, 0, 0};
            for (int g = 0; g < 3; ++g)
                for (int k = 0; k < 4; ++k) {
                    const int h = HexValue(param_[g * 5 + k]);
                    if (h < 0) return 0;
                    v[g] = v[g] << 4 | uint32_t(h);
                }
            const bool small = v[0] < 256 && v[1] < 256 && v[2] < 256 && (v[0] || v[1] || v[2]);
            if (small) return SetColour(uint8_t(v[0]), uint8_t(v[1]), uint8_t(v[2]));
            return SetColour(uint8_t(v[0] >> 8), uint8_t(v[1] >> 8), uint8_t(v[2] >> 8));
        }
        case 4: {
            uint8_t c[3] = {colour_[0], colour_[1], colour_[2]};
            const char* keys[3] = {"red=", "green=", "blue="};
            const char* p = param_;
            while (*p) {
                for (int k = 0; k < 3; ++k) {
                    const size_t kl = std::strlen(keys[k]);
                    if (strncasecmp(p, keys[k], kl) != 0) continue;
                    const char* q = p + kl;
                    bool neg = false;
                    if (*q == '-') {
                        neg = true;
                        ++q;
                    }
                    long v = 0;
                    for (; *q && *q != ';'; ++q)
                        if (*q >= '0' && *q <= '9') v = std::min<long>(v * 10 + (*q - '0'), 1L << 20);
                    if (neg) v = 0;
                    c[k] = uint8_t(std::min<long>(v / 256, 255));
                    p = q;
                    break;
                }
                while (*p && *p != ';') ++p;
                if (*p == ';') ++p;
            }
            return SetColour(c[0], c[1], c[2]);
        }
        case 5: {
            char name[80];
            std::memcpy(name, param_, paramLen_ + 1);
            for (char* q = name; *q; ++q)
                if (*q == '_') *q = ' ';
            return SetFontByName(name);
        }
        case 6: {
            int32_t v = 0;
            for (const char* q = param_; *q; ++q)
                if (*q >= '0' && *q <= '9') v = std::min<int32_t>(v * 10 + (*q - '0'), 32767);
            return SetSize(v);
        }
        default:
            return 0;
    }
}

bool CEnrichedParser::Push(const Saved& s) {
    if (int32_t(stack_.size()) >= kFormatStackMax) return false;
    stack_.push_back(s);
    return true;
}

bool CEnrichedParser::Take(int kind, Saved* out) {
    for (size_t i = stack_.size(); i-- > 0;)
        if (stack_[i].kind == kind) {
            *out = stack_[i];
            stack_.erase(stack_.begin() + long(i));
            return true;
        }
    return false;
}

int32_t CEnrichedParser::DoCommand() {
    takesParam_ = false;
    const bool isParam = strcasecmp(name_, "param") == 0;
    if (!isParam && !(name_[0] == '<' && name_[1] == 0)) paramKind_ = 0;
    if (isParam) {
        if (!opening_) paramKind_ = 0;
        return 0;
    }
    if (name_[0] == '<' && name_[1] == 0) return PutChar('<');
    if (strcasecmp(name_, "nofill") == 0) {
        noFill_ = std::max(0, noFill_ + (opening_ ? 1 : -1));
        return 0;
    }
    const bool colour = strcasecmp(name_, "color") == 0, xcolour = strcasecmp(name_, "x-color") == 0;
    if (colour || xcolour) {
        const int kind = colour ? 3 : 4;
        if (opening_) {
            Saved s{kind, {colour_[0], colour_[1], colour_[2]}, 0, {}};
            (void)Push(s);
            paramKind_ = kind;
            takesParam_ = true;
            return 0;
        }
        Saved s;
        if (Take(kind, &s)) return SetColour(s.colour[0], s.colour[1], s.colour[2]);
        return SetColour(0, 0, 0);
    }
    if (strcasecmp(name_, "fontfamily") == 0 || strcasecmp(name_, "x-fontname") == 0) {
        if (opening_) {
            (void)Push(Saved{5, {0, 0, 0}, 0, font_});
            paramKind_ = 5;
            takesParam_ = true;
            return 0;
        }
        Saved s;
        if (Take(5, &s)) {
            if (const int32_t st = ApplyFormat()) return st;
            return SetFontByName(s.font.c_str());
        }
        return 0;
    }
    if (strcasecmp(name_, "x-fontsize") == 0) {
        if (opening_) {
            (void)Push(Saved{6, {0, 0, 0}, appliedSize_, {}});
            paramKind_ = 6;
            takesParam_ = true;
            return 0;
        }
        Saved s;
        if (Take(6, &s)) {
            bigger_ = smaller_ = 0;
            return SetSize(s.size);
        }
        return 0;
    }
    if (strcasecmp(name_, "x-quoted") == 0) {
        xQuoted_ = std::max(0, xQuoted_ + (opening_ ? 1 : -1));
        if (xQuoted_ > 0)
            SetFaceBit(0x20, true);
        else if (excerpt_ == 0)
            SetFaceBit(0x20, false);
        return ApplyFormat();
    }
    bool known = false;
    return BaseDoCommand(&known);
}

int32_t CEnrichedParser::PutChar(uint8_t c) {
    if (c != '\r' && newlines_ > 0) {
        const bool one = newlines_ == 1;
        newlines_ = 0;
        if (one)
            if (const int32_t st = CTextParser::PutChar(' ')) return st;
    }
    return CTextParser::PutChar(c);
}

int32_t CEnrichedParser::NewLine() {
    if (noFill_ > 0) return CTextParser::PutChar('\r');
    if (++newlines_ >= 2) return CTextParser::PutChar('\r');
    return 0;
}

int32_t CEnrichedParser::FlushText(bool final) {
    const int32_t st = CTextParser::FlushText(final);
    if (final) newlines_ = 0;
    return st;
}

// ---- text/richtext ----

CRichtextParser::CRichtextParser(CDocTranslator* partner) : CTextParser(partner) {}

int32_t CRichtextParser::PutChar(uint8_t c) {
    lastPut_ = c;
    if (commentDepth_ > 0) return 0;
    return CTextParser::PutChar(c);
}

int32_t CRichtextParser::NewLine() { return PutChar(' '); }

int32_t CRichtextParser::DoCommand() {
    if (strcasecmp(name_, "comment") == 0) {
        commentDepth_ = std::max(0, commentDepth_ + (opening_ ? 1 : -1));
        return 0;
    }
    if (strcasecmp(name_, "lt") == 0) return PutChar('<');
    if (strcasecmp(name_, "nl") == 0) return PutChar('\r');
    if (strcasecmp(name_, "paragraph") == 0) {
        const bool afterCR = lastPut_ == '\r';
        if (const int32_t st = PutChar('\r')) return st;
        return afterCR ? 0 : PutChar('\r');
    }
    if (strcasecmp(name_, "signature") == 0) return 0;
    bool known = false;
    return BaseDoCommand(&known);
}
