// Profile texts ("zaruvevu.cf"): sections, keys and values read from a text held in memory.
#include "zp/zp_profile.h"
#include "zp/zp_hex.h"

#include "zp/zp_mem.h"
#include "zp/zp_volume.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

enum TokKind { kTokEnd, kTokLineBreak, kTokWord, kTokNumber, kTokString, kTokSection, kTokChar };

struct Reader {
    const uint8_t* t;
    int32_t size;
    int32_t pos;
    int32_t* lines;
};

bool IsLetter(uint8_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }
bool IsPunct(uint8_t c) { return c > ' ' && c < 0x7F && !IsLetter(c) && !IsDigit(c) && c != '"' && c != '#'; }
int Hex(uint8_t c) { return ZPHexDigitValue(char(c)); }

uint8_t At(const Reader& r, int32_t i) { return i < r.size ? r.t[i] : 0xFF; }

// Reads one token; out receives its text (strings and sections decoded).
TokKind Next(Reader& r, std::string* out, int32_t* start) {
    out->clear();
    for (;;) {
        uint8_t c = At(r, r.pos);
        if (r.pos >= r.size || c == 0xFF) return kTokEnd;
        *start = r.pos;
        if (c == '\r' || c == '\n') {
            uint8_t d = At(r, r.pos + 1);
            r.pos += ((c == '\r' && d == '\n') || (c == '\n' && d == '\r')) ? 2 : 1;
            if (r.lines) ++*r.lines;
            return kTokLineBreak;
        }
        if (c == ' ' || c == '\t' || c == '=' || c == 0) {
            r.pos++;
            continue;
        }
        if (c == '\\' && (At(r, r.pos + 1) == '\r' || At(r, r.pos + 1) == '\n')) {
            // A backslash before a line break joins the lines.
            r.pos++;
            uint8_t b = At(r, r.pos), d = At(r, r.pos + 1);
            r.pos += ((b == '\r' && d == '\n') || (b == '\n' && d == '\r')) ? 2 : 1;
            continue;
        }
        if (c == '#') {
            while (r.pos < r.size && At(r, r.pos) != '\r' && At(r, r.pos) != '\n' && At(r, r.pos) != 0xFF) r.pos++;
            continue;
        }
        if (c == '/' && At(r, r.pos + 1) == '*') {
            r.pos += 2;
            while (r.pos < r.size && !(At(r, r.pos) == '*' && At(r, r.pos + 1) == '/')) {
                if (At(r, r.pos) == '\n' && r.lines) ++*r.lines;
                r.pos++;
            }
            r.pos = r.pos < r.size ? r.pos + 2 : r.size;
            continue;
        }
        if (IsLetter(c) || c == '_') {
            while (r.pos < r.size && out->size() < 99) {
                uint8_t x = At(r, r.pos);
                if (!(IsLetter(x) || IsDigit(x) || IsPunct(x) || x == '_') || x == '=') {
                    // '=' separates a key from its value; inside a word it stays (key=2).
                    if (x != '=' || out->empty()) break;
                }
                out->push_back(char(x));
                r.pos++;
            }
            return kTokWord;
        }
        if (IsDigit(c) || c == '.' || c == '-') {
            while (r.pos < r.size && out->size() < 14) {
                uint8_t x = At(r, r.pos);
                if (!(IsDigit(x) || x == '.' || x == '-')) break;
                out->push_back(char(x));
                r.pos++;
            }
            return kTokNumber;
        }
        if (c == '"' || c == '[') {
            uint8_t close = c == '"' ? '"' : ']';
            size_t limit = c == '"' ? 999 : 99;
            r.pos++;
            while (r.pos < r.size) {
                uint8_t x = At(r, r.pos);
                if (x == close || x == '\r' || x == '\n' || x == 0xFF) break;
                r.pos++;
                if (x == '\\' && (At(r, r.pos) == '\r' || At(r, r.pos) == '\n')) {
                    // A backslash before a line break joins the lines, inside strings too.
                    uint8_t b = At(r, r.pos), d = At(r, r.pos + 1);
                    r.pos += ((b == '\r' && d == '\n') || (b == '\n' && d == '\r')) ? 2 : 1;
                    continue;
                }
                if (x == '\\' && r.pos < r.size) {
                    uint8_t e = At(r, r.pos++);
                    switch (e) {
                        case 'b': x = '\b'; break;
                        case 'f': x = '\f'; break;
                        case 'n': x = '\n'; break;
                        case 'r': x = '\r'; break;
                        case 't': x = '\t'; break;
                        case 'x': {
                            int h1 = Hex(At(r, r.pos));
                            if (h1 < 0) {
                                x = 'x';
                                break;
                            }
                            r.pos++;
                            int h2 = Hex(At(r, r.pos));
                            if (h2 >= 0) {
                                r.pos++;
                                x = uint8_t(h1 * 16 + h2);
                            } else {
                                x = uint8_t(h1);
                            }
                            break;
                        }
                        default: x = e; break;
                    }
                }
                if (out->size() < limit) out->push_back(char(x));
            }
            if (At(r, r.pos) == close) r.pos++;
            return c == '"' ? kTokString : kTokSection;
        }
        r.pos++;
        out->assign(1, char(c));
        return kTokChar;
    }
}

bool EqualNoCase(const std::string& a, const char* b) {
    size_t n = strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; i++) {
        uint8_t x = uint8_t(a[i]), y = uint8_t(b[i]);
        if (x >= 'a' && x <= 'z') x = uint8_t(x - 32);
        if (y >= 'a' && y <= 'z') y = uint8_t(y - 32);
        if (x != y) return false;
    }
    return true;
}

}  // namespace

void ProfileTextInit(ProfileText* p) { memset(p, 0, sizeof *p); }

void ProfileTextDispose(ProfileText*) {}

static ZPErr LoadAll(ProfileText* p, CFile* file) {
    ZPErr err = file->Open(fsRead | fsWrite, 2);
    if (err) err = file->Open(fsRead, 2);  // a read-only file can still be read
    if (err) return err;
    int64_t size = file->Seek64(0, kSeekEOF);
    if (size < 0 || size > 0x7FFFFFFF) {
        file->Close();
        return size < 0 ? kFSSeekFailed : kFSLimit;
    }
    ZPHandle h = ZPNewHandle(uint32_t(size));
    if (!h) {
        file->Close();
        return kFSNoMemory;
    }
    int64_t n = size;
    void* dst = ZPLockHandle(h);
    err = size ? file->ReadAt(dst, &n, 0, kSeekAbs) : 0;
    ZPUnlockHandle(h);
    if (!err && n != size) err = kFSReadErr;
    if (err) {
        ZPDisposeHandle(h);
        file->Close();
        return err;
    }
    p->text = h;
    p->size = int32_t(size);
    p->position = 0;
    p->cachedSection[0] = 0;
    p->file = file;
    return 0;
}

ZPErr ProfileTextOpen(ProfileText* p, const unsigned char* name, CFile* file) {
    if (!file && !name) return kFSNotFound;
    bool made = false;
    if (!file) {
        file = NewDiskFile();
        if (!file) return kFSNoMemory;
        made = true;
        ZPErr err = file->SetAppFolder();
        if (!err) err = file->SetNameP(name, false);
        if (err) {
            file->Release();
            return err;
        }
    }
    ZPErr err = LoadAll(p, file);
    if (err) {
        file->Release();
        (void)made;
    }
    return err;
}

ZPErr ProfileTextOpenBytes(ProfileText* p, const void* bytes, int32_t length) {
    if (length < 0) return kFSBadArgs;
    ZPHandle h = 0;
    if (ZPPtrToHandle(bytes, &h, uint64_t(length))) return kFSNoMemory;
    p->text = h;
    p->size = length;
    p->position = 0;
    p->cachedSection[0] = 0;
    p->file = nullptr;
    return 0;
}

ZPErr ProfileTextClose(ProfileText* p, bool save) {
    if (!p->text) return kFSNotOpen;
    ZPErr err = 0;
    if (save && p->file) {
        void* t = ZPLockHandle(p->text);
        err = p->file->WriteAt(t, p->size, 0, kSeekAbs);
        ZPUnlockHandle(p->text);
        if (!err) err = p->file->SetEOF(p->size);
    }
    if (p->file) {
        p->file->Close();
        p->file->Release();
    }
    ZPDisposeHandle(p->text);
    memset(p, 0, sizeof *p);
    return err;
}

int32_t ProfileTextGet(ProfileText* p, const char* section, const char* key, char* out, int32_t maximum) {
    if (out && maximum >= 0) out[0] = 0;
    if (!p->text || !key) return 2;
    const uint8_t* t = static_cast<const uint8_t*>(ZPLockHandle(p->text));
    if (!t) return 2;
    Reader r{t, p->size, 0, &p->lineCount};
    std::string tok;
    int32_t start;
    int32_t result = 0;
    if (section && *section) {
        if (p->cachedSection[0] && EqualNoCase(p->cachedSection, section)) {
            r.pos = p->cachedSectionPos;
        } else {
            bool found = false;
            for (TokKind k; (k = Next(r, &tok, &start)) != kTokEnd;)
                if (k == kTokSection && EqualNoCase(tok, section)) {
                    found = true;
                    break;
                }
            if (!found) {
                ZPUnlockHandle(p->text);
                return 1;
            }
            snprintf(p->cachedSection, sizeof p->cachedSection, "%s", tok.c_str());
            p->cachedSectionPos = r.pos;
        }
    }
    // Keys are the first tokens of lines; the last occurrence in the section wins.
    int32_t keyEnd = -1;
    bool lineStart = true;
    for (TokKind k; (k = Next(r, &tok, &start)) != kTokEnd;) {
        if (k == kTokSection && lineStart) break;
        if (k == kTokLineBreak) {
            lineStart = true;
            continue;
        }
        if (lineStart && k == kTokWord && EqualNoCase(tok, key)) {
            keyEnd = r.pos;
            p->keyStart = start;
        }
        lineStart = false;
    }
    if (keyEnd < 0) {
        result = 2;
    } else {
        r.pos = keyEnd;
        std::string value;
        p->valueStart = keyEnd;
        p->valueLength = 0;
        for (TokKind k; (k = Next(r, &tok, &start)) != kTokEnd && k != kTokLineBreak;) {
            if (k == kTokChar) continue;
            // The value as written (a number keeps its own text; brackets are part of it).
            value = k == kTokSection ? "[" + tok + "]" : tok;
            p->valueStart = start;
            p->valueLength = r.pos - start;
            break;
        }
        if (out && maximum >= 0) {
            size_t n = std::min<size_t>(value.size(), size_t(maximum));
            memcpy(out, value.data(), n);
            out[n] = 0;
        }
    }
    p->position = r.pos;
    ZPUnlockHandle(p->text);
    return result;
}

int32_t ProfileTextGetInt(ProfileText* p, const char* section, const char* key, int32_t defaultValue) {
    char v[256];
    if (ProfileTextGet(p, section, key, v, 255) != 0 || !v[0]) return defaultValue;
    // A whole decimal number, nothing else.
    const char* s = v;
    if (*s == '-' || *s == '+') s++;
    if (!IsDigit(uint8_t(*s))) return defaultValue;
    for (const char* q = s; *q; q++)
        if (!IsDigit(uint8_t(*q))) return defaultValue;
    errno = 0;
    long long x = strtoll(v, nullptr, 10);
    if (errno || x < INT32_MIN || x > INT32_MAX) return defaultValue;
    return int32_t(x);
}

int32_t ProfileTextGetString(ProfileText* p, const char* section, const char* key, const char* defaultValue,
                             char* out, int32_t maximum) {
    if (!out || maximum < 0) return 0;
    if (ProfileTextGet(p, section, key, out, maximum) != 0) {
        snprintf(out, size_t(maximum) + 1, "%s", defaultValue ? defaultValue : "");
    }
    return int32_t(strlen(out));
}
