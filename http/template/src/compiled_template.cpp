// The compiled template's builder, reader and listing.
#include "http/template/compiled_template.h"

#include <cstdio>
#include <cstring>

namespace {

void AppendEscaped(std::string* out, std::string_view text) {
    out->push_back('"');
    for (unsigned char c : text) {
        switch (c) {
            case '\n': out->append("\\n"); break;
            case '\r': out->append("\\r"); break;
            case '\t': out->append("\\t"); break;
            case '"': out->append("\\\""); break;
            case '\\': out->append("\\\\"); break;
            default:
                if (c < 0x20 || c >= 0x7F) {
                    char hex[8];
                    snprintf(hex, sizeof hex, "\\x%02X", c);
                    out->append(hex);
                } else {
                    out->push_back(char(c));
                }
        }
    }
    out->push_back('"');
}

void DumpRecords(const uint8_t* data, size_t size, std::string* out, const char* separator, int depth);

// The items of a tag's argument list.
void DumpItems(std::string_view list, std::string* out, int depth) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(list.data());
    size_t at = 0;
    while (at + 4 <= list.size()) {
        uint32_t h = TemplateWordAt(p, at);
        uint32_t kind = h & 0xF000;
        out->push_back(' ');
        if (kind == kItemText || kind == kItemAssign) {
            size_t padded = h & 0xFFF;
            if (at + 4 + padded > list.size()) {
                out->append("[! item past the list]");
                return;
            }
            std::string_view body(list.data() + at + 4, padded);
            body = body.substr(0, strnlen(body.data(), body.size()));
            out->append(kind == kItemText ? "[text " : "[assign ");
            AppendEscaped(out, body);
            out->push_back(']');
            at += 4 + padded;
        } else if (kind == kItemTemplate && h == kItemTemplate) {
            if (at + 8 > list.size()) {
                out->append("[! item past the list]");
                return;
            }
            size_t n = TemplateWordAt(p, at + 4);
            if (n > list.size() - at - 8) {
                out->append("[! item past the list]");
                return;
            }
            out->append("[template {");
            if (depth > 64) out->append("...");
            else DumpRecords(p + at + 8, n, out, "; ", depth + 1);
            out->append("}]");
            at += 8 + n;
        } else {
            char bad[48];
            snprintf(bad, sizeof bad, "[! item %08X]", h);
            out->append(bad);
            return;
        }
    }
}

void DumpRecord(const TemplateRecord& r, std::string* out, int depth) {
    char line[96];
    switch (r.kind) {
        case kRecordText:
            out->append("text ");
            AppendEscaped(out, r.text);
            break;
        case kRecordErrorText:
            out->append("error ");
            AppendEscaped(out, r.text);
            break;
        case kRecordJump:
            snprintf(line, sizeof line, "jump %+d", r.jump);
            out->append(line);
            break;
        case kRecordSSI:
            snprintf(line, sizeof line, "ssi op=%u kind=%u%s", r.code, r.header & 0x7F,
                     (r.header & 0x80) ? " compiled" : "");
            out->append(line);
            if (r.hasJumpWord) {
                snprintf(line, sizeof line, " jump=%d", r.jump);
                out->append(line);
            }
            snprintf(line, sizeof line, " args=%zu", r.arguments.size());
            out->append(line);
            // The argument: the compiled template's records, or the text up to its NUL.
            if (r.header & 0x80) {
                out->append(" {");
                if (depth > 64) out->append("...");
                else DumpRecords(reinterpret_cast<const uint8_t*>(r.arguments.data()), r.arguments.size(), out, "; ",
                                 depth + 1);
                out->push_back('}');
            } else {
                out->push_back(' ');
                AppendEscaped(out, r.arguments.substr(0, strnlen(r.arguments.data(), r.arguments.size())));
            }
            break;
        case kRecordTag:
            snprintf(line, sizeof line, "tag %u", r.code);
            out->append(line);
            break;
        case kRecordTagArgs:
            snprintf(line, sizeof line, "tag %u items=%u", r.code, r.itemCount);
            out->append(line);
            DumpItems(r.arguments, out, depth);
            break;
    }
}

void DumpRecords(const uint8_t* data, size_t size, std::string* out, const char* separator, int depth) {
    TemplateReader reader(data, size);
    if (!reader.Valid()) {
        out->append("! ");
        out->append(TemplateReadStatusText(reader.status()));
        return;
    }
    size_t at = 4;
    bool first = true;
    for (;;) {
        TemplateRecord r;
        TemplateReadStatus st = reader.Read(at, &r);
        if (st == TemplateReadStatus::kEnd) return;
        if (!first) out->append(separator);
        first = false;
        if (st != TemplateReadStatus::kRecord) {
            out->append("! ");
            out->append(TemplateReadStatusText(st));
            return;
        }
        DumpRecord(r, out, depth);
        at = r.next;
    }
}

}  // namespace

uint32_t TemplateWordAt(const uint8_t* data, size_t offset) {
    uint32_t w;
    memcpy(&w, data + offset, 4);
    return w;
}

bool SSIOpHasJumpWord(uint32_t op) { return op == 8 || op == 9 || op == 10 || op == 12 || op == 14 || op == 17; }

void TemplateBuilder::Text(uint32_t kind, std::string_view text) {
    if (text.size() > kTemplateRunMax) text = text.substr(0, kTemplateRunMax);
    if (text.empty()) return;
    Word((kind << 24) | uint32_t(text.size()));
    fBytes.append(text.data(), text.size());
    fBytes.append(TemplatePad4(text.size()) - text.size(), '\0');
}

void TemplateBuilder::TagWithArgs(uint32_t code, uint32_t itemCount, std::string_view list) {
    Word((kRecordTagArgs << 24) | ((itemCount & 0xFF) << 16) | (code & 0xFFFF));
    Word(uint32_t(list.size()));
    fBytes.append(list.data(), list.size());
}

size_t TemplateBuilder::SSIText(uint32_t op, uint32_t kind, std::string_view text, int32_t jumpWord) {
    size_t at = fBytes.size();
    Word((kRecordSSI << 24) | ((op & 0xFF) << 8) | (kind & 0x7F));
    if (SSIOpHasJumpWord(op)) Word(uint32_t(jumpWord));
    size_t padded = TemplatePad4(text.size() + 1);
    Word(uint32_t(padded));
    fBytes.append(text.data(), text.size());
    fBytes.append(padded - text.size(), '\0');
    return at;
}

size_t TemplateBuilder::SSICompiled(uint32_t op, uint32_t kind, std::string_view compiled, int32_t jumpWord) {
    size_t at = fBytes.size();
    Word((kRecordSSI << 24) | ((op & 0xFF) << 8) | kSSICompiledArg | (kind & 0x7F));
    if (SSIOpHasJumpWord(op)) Word(uint32_t(jumpWord));
    Word(uint32_t(compiled.size()));
    fBytes.append(compiled.data(), compiled.size());
    return at;
}

uint32_t TemplateBuilder::WordAt(size_t at) const {
    return at + 4 <= fBytes.size() ? TemplateWordAt(reinterpret_cast<const uint8_t*>(fBytes.data()), at) : 0;
}

size_t TemplateBuilder::Jump(int32_t offset) {
    size_t at = fBytes.size();
    Word((kRecordJump << 24) | (uint32_t(offset) & 0xFFFFFF));
    return at;
}

void TemplateBuilder::PatchJump(size_t at, int32_t offset) {
    PutWord(at, (kRecordJump << 24) | (uint32_t(offset) & 0xFFFFFF));
}

void TemplateBuilder::Inline(std::string_view compiled) {
    if (compiled.size() < kEmptyTemplateSize) return;
    fBytes.append(compiled.data() + 4, compiled.size() - kEmptyTemplateSize);
}

void TemplateBuilder::Finish() {
    Word(0);
    PutWord(0, uint32_t(fBytes.size() - 4));
}

const char* TemplateReadStatusText(TemplateReadStatus status) {
    switch (status) {
        case TemplateReadStatus::kRecord: return "record";
        case TemplateReadStatus::kEnd: return "end";
        case TemplateReadStatus::kBadLength: return "bad length word";
        case TemplateReadStatus::kBadText: return "bad text run";
        case TemplateReadStatus::kBadArguments: return "bad argument list";
        case TemplateReadStatus::kBadKind: return "unknown record kind";
        case TemplateReadStatus::kBadOffset: return "bad record position";
    }
    return "?";
}

TemplateReader::TemplateReader(const uint8_t* data, size_t size) : fData(data), fSize(size) {
    if (!data || size < 4) {
        fStatus = TemplateReadStatus::kBadLength;
        return;
    }
    fLength = TemplateWordAt(data, 0);
    // The length word counts the bytes after it, the terminator included.
    if (fLength < 4 || fLength > size - 4 || (fLength & 3) != 0) {
        fStatus = TemplateReadStatus::kBadLength;
        return;
    }
    fEnd = 4 + size_t(fLength);
}

TemplateReadStatus TemplateReader::Read(size_t offset, TemplateRecord* out) const {
    *out = TemplateRecord();
    if (!Valid()) return fStatus;
    if (offset == fEnd) return TemplateReadStatus::kEnd;
    if (offset < 4 || offset > fEnd || (offset & 3) != 0 || offset + 4 > fEnd) return TemplateReadStatus::kBadOffset;
    const uint32_t h = TemplateWordAt(fData, offset);
    if (h == 0) return TemplateReadStatus::kEnd;
    TemplateRecord& r = *out;
    r.header = h;
    r.kind = h >> 24;
    r.offset = offset;
    r.end = fEnd;
    const size_t body = offset + 4;
    switch (r.kind) {
        case kRecordText:
        case kRecordErrorText: {
            size_t n = h & 0xFFFFFF;
            if (n > kTemplateTextReadMax || n > fEnd - body) return TemplateReadStatus::kBadText;
            r.text = std::string_view(reinterpret_cast<const char*>(fData + body), n);
            r.next = body + TemplatePad4(n);
            break;
        }
        case kRecordJump: {
            // The low 24 bits as a signed number.
            r.jump = int32_t(h << 8) >> 8;
            r.next = body;
            break;
        }
        case kRecordSSI: {
            r.code = (h >> 8) & 0xFF;
            size_t at = body;
            if (SSIOpHasJumpWord(r.code)) {
                if (at + 4 > fEnd) return TemplateReadStatus::kBadArguments;
                r.hasJumpWord = true;
                r.jump = int32_t(TemplateWordAt(fData, at));
                at += 4;
            }
            if (at + 4 > fEnd) return TemplateReadStatus::kBadArguments;
            size_t n = TemplateWordAt(fData, at);
            at += 4;
            if (n > fEnd - at || (n & 3) != 0) return TemplateReadStatus::kBadArguments;
            r.arguments = std::string_view(reinterpret_cast<const char*>(fData + at), n);
            r.next = at + n;
            break;
        }
        case kRecordTag:
            r.code = h & 0xFFFF;
            r.next = body;
            break;
        case kRecordTagArgs: {
            r.code = h & 0xFFFF;
            r.itemCount = (h >> 16) & 0xFF;
            if (body + 4 > fEnd) return TemplateReadStatus::kBadArguments;
            size_t n = TemplateWordAt(fData, body);
            if (n > fEnd - body - 4 || (n & 3) != 0) return TemplateReadStatus::kBadArguments;
            r.arguments = std::string_view(reinterpret_cast<const char*>(fData + body + 4), n);
            r.next = body + 4 + n;
            break;
        }
        default:
            return TemplateReadStatus::kBadKind;
    }
    return TemplateReadStatus::kRecord;
}

std::string DumpCompiledTemplate(const uint8_t* data, size_t size) {
    std::string out;
    DumpRecords(data, size, &out, "\n", 0);
    return out;
}

std::string DumpCompiledTemplate(std::string_view bytes) {
    return DumpCompiledTemplate(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

int TemplateNextArgument(const TemplateRecord& r, int32_t* cursor, int wanted, std::string_view* out) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(r.arguments.data());
    const size_t size = r.arguments.size();
    size_t at = 0;
    for (uint32_t n = 0; n < r.itemCount; n++) {
        if (at + 4 > size) break;
        uint32_t h = TemplateWordAt(p, at);
        uint32_t kind = h & 0xF000;
        std::string_view body;
        int k;
        if (kind == kItemText || kind == kItemAssign) {
            size_t padded = h & 0xFFF;
            if (padded > size - at - 4) break;
            body = std::string_view(reinterpret_cast<const char*>(p + at + 4), padded);
            body = body.substr(0, strnlen(body.data(), body.size()));
            k = kind == kItemText ? kTagArgWord : kTagArgAssign;
            at += 4 + padded;
        } else if (kind == kItemTemplate && h == kItemTemplate) {
            if (at + 8 > size) break;
            size_t length = TemplateWordAt(p, at + 4);
            if (length > size - at - 8) break;
            body = std::string_view(reinterpret_cast<const char*>(p + at + 8), length);
            k = kTagArgBlock;
            at += 8 + length;
        } else {
            break;
        }
        if (int32_t(n) >= *cursor && (wanted & k)) {
            *cursor = int32_t(n) + 1;
            *out = body;
            return k;
        }
    }
    *cursor = int32_t(r.itemCount);
    return 0;
}
