// HTTP/2 frame headers and HPACK: integers, strings, the Huffman code and the header-block
// decoder with its dynamic table.
#include "clients/h2_wire.h"

#include <array>

namespace {

const char* const kFrameNames[] = {"DATA",    "HEADERS", "PRIORITY", "RST_STREAM",    "SETTING",
                                   "PUSH_PROMISE", "PING", "GOAWAY", "WINDOW_UPDATE", "CONTINUATION"};

struct StaticEntry {
    const char* name;
    const char* value;
};
// RFC 7541, Appendix A: index 1 is the first row.
const StaticEntry kStaticTable[] = {
    {":authority", ""}, {":method", "GET"}, {":method", "POST"}, {":path", "/"}, {":path", "/index.html"},
    {":scheme", "http"}, {":scheme", "https"}, {":status", "200"}, {":status", "204"}, {":status", "206"},
    {":status", "304"}, {":status", "400"}, {":status", "404"}, {":status", "500"}, {"accept-charset", ""},
    {"accept-encoding", "gzip, deflate"}, {"accept-language", ""}, {"accept-ranges", ""}, {"accept", ""},
    {"access-control-allow-origin", ""}, {"age", ""}, {"allow", ""}, {"authorization", ""},
    {"cache-control", ""}, {"content-disposition", ""}, {"content-encoding", ""}, {"content-language", ""},
    {"content-length", ""}, {"content-location", ""}, {"content-range", ""}, {"content-type", ""},
    {"cookie", ""}, {"date", ""}, {"etag", ""}, {"expect", ""}, {"expires", ""}, {"from", ""}, {"host", ""},
    {"if-match", ""}, {"if-modified-since", ""}, {"if-none-match", ""}, {"if-range", ""},
    {"if-unmodified-since", ""}, {"last-modified", ""}, {"link", ""}, {"location", ""}, {"max-forwards", ""},
    {"proxy-authenticate", ""}, {"proxy-authorization", ""}, {"range", ""}, {"referer", ""}, {"refresh", ""},
    {"retry-after", ""}, {"server", ""}, {"set-cookie", ""}, {"strict-transport-security", ""},
    {"transfer-encoding", ""}, {"user-agent", ""}, {"vary", ""}, {"via", ""}, {"www-authenticate", ""},
};
constexpr uint32_t kStaticCount = sizeof kStaticTable / sizeof kStaticTable[0];

struct HuffmanCode {
    uint32_t code;
    uint8_t bits;
};
const HuffmanCode kHuffman[257] = {
#include "hpack_huffman_codes.inc"
};
constexpr int kEOS = 256;

// The decoding tree of the code, built once: node 0 is the root; each node's two children are
// node numbers, or a leaf (-1 - symbol); 0 where no code goes.
struct HuffmanTree {
    std::array<std::array<int16_t, 2>, 512> next{};
    HuffmanTree() {
        int nodes = 1;
        for (int sym = 0; sym < 257; sym++) {
            int at = 0;
            const HuffmanCode c = kHuffman[sym];
            for (int bit = c.bits - 1; bit >= 0; bit--) {
                const int b = int(c.code >> bit) & 1;
                if (bit == 0) {
                    next[size_t(at)][size_t(b)] = int16_t(-1 - sym);
                } else {
                    if (next[size_t(at)][size_t(b)] == 0) next[size_t(at)][size_t(b)] = int16_t(nodes++);
                    at = next[size_t(at)][size_t(b)];
                }
            }
        }
    }
};

const HuffmanTree& Tree() {
    static const HuffmanTree tree;
    return tree;
}

uint32_t Load24(const uint8_t* p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }

}  // namespace

const char* H2FrameTypeName(uint8_t type) { return type < 10 ? kFrameNames[type] : "UNKNOWN"; }

uint8_t* PutFrameHeader(uint8_t* buffer, uint32_t length, uint8_t type, uint8_t flags, uint32_t streamId) {
    PutFrameLength(buffer, length);
    buffer[3] = type;
    buffer[4] = flags;
    streamId &= 0x7FFFFFFF;
    buffer[5] = uint8_t(streamId >> 24);
    buffer[6] = uint8_t(streamId >> 16);
    buffer[7] = uint8_t(streamId >> 8);
    buffer[8] = uint8_t(streamId);
    return buffer + kH2FrameHeaderSize;
}

void PutFrameLength(uint8_t* header, uint32_t length) {
    header[0] = uint8_t(length >> 16);
    header[1] = uint8_t(length >> 8);
    header[2] = uint8_t(length);
}

const uint8_t* GetFrameHeader(const uint8_t* position, size_t* held, H2FrameHeader* out) {
    out->length = Load24(position);
    out->type = position[3];
    out->flags = position[4];
    out->streamId = uint32_t(position[5]) << 24 | uint32_t(position[6]) << 16 | uint32_t(position[7]) << 8 | position[8];
    *held -= kH2FrameHeaderSize;
    return position + kH2FrameHeaderSize;
}

void HPACKPutInteger(std::string* out, uint8_t high, int prefixBits, uint64_t value) {
    const uint64_t limit = (uint64_t(1) << prefixBits) - 1;
    if (value < limit) {
        out->push_back(char(high | uint8_t(value)));
        return;
    }
    out->push_back(char(high | uint8_t(limit)));
    value -= limit;
    while (value >= 128) {
        out->push_back(char(uint8_t(value % 128 + 128)));
        value /= 128;
    }
    out->push_back(char(uint8_t(value)));
}

bool HPACKGetInteger(const uint8_t** p, const uint8_t* end, int prefixBits, uint32_t* value) {
    if (*p >= end) return false;
    const uint32_t limit = (1u << prefixBits) - 1;
    uint64_t v = **p & limit;
    (*p)++;
    if (v < limit) {
        *value = uint32_t(v);
        return true;
    }
    for (int shift = 0;; shift += 7) {
        // Five continuation bytes carry 35 bits: anything longer cannot fit.
        if (*p >= end || shift > 28) return false;
        const uint8_t b = **p;
        (*p)++;
        v += uint64_t(b & 127) << shift;
        if (v > 0xFFFFFFFFu) return false;
        if (!(b & 128)) break;
    }
    *value = uint32_t(v);
    return true;
}

void HPACKPutString(std::string* out, std::string_view text) {
    HPACKPutInteger(out, 0x00, 7, text.size());
    out->append(text);
}

bool HPACKHuffmanDecode(const uint8_t* data, size_t length, std::string* out) {
    const HuffmanTree& t = Tree();
    int at = 0;
    // Bits read since the last symbol, and whether all of them were ones (the prefix of EOS).
    int pending = 0;
    bool allOnes = true;
    for (size_t i = 0; i < length; i++) {
        for (int bit = 7; bit >= 0; bit--) {
            const int b = (data[i] >> bit) & 1;
            const int16_t n = t.next[size_t(at)][size_t(b)];
            pending++;
            allOnes = allOnes && b == 1;
            if (n < 0) {
                const int sym = -1 - n;
                if (sym == kEOS) return false;
                out->push_back(char(uint8_t(sym)));
                at = 0;
                pending = 0;
                allOnes = true;
            } else if (n == 0) {
                return false;
            } else {
                at = n;
            }
        }
    }
    return pending <= 7 && allOnes;
}

std::string HPACKHuffmanEncode(std::string_view text) {
    std::string out;
    uint64_t acc = 0;
    int bits = 0;
    for (unsigned char c : text) {
        acc = acc << kHuffman[c].bits | kHuffman[c].code;
        bits += kHuffman[c].bits;
        while (bits >= 8) {
            bits -= 8;
            out.push_back(char(uint8_t(acc >> bits)));
        }
        acc &= (uint64_t(1) << bits) - 1;
    }
    if (bits > 0) out.push_back(char(uint8_t(acc << (8 - bits) | ((1u << (8 - bits)) - 1))));
    return out;
}

// ---- the decoder -------------------------------------------------------------------------------

bool HPACKDecoder::Lookup(uint32_t index, std::string* name, std::string* value) const {
    if (index == 0) return false;
    if (index <= kStaticCount) {
        *name = kStaticTable[index - 1].name;
        if (value) *value = kStaticTable[index - 1].value;
        return true;
    }
    const size_t d = index - kStaticCount - 1;
    if (d >= fEntries.size()) return false;
    *name = fEntries[d].first;
    if (value) *value = fEntries[d].second;
    return true;
}

void HPACKDecoder::Evict(size_t bound) {
    while (fSize > bound && !fEntries.empty()) {
        fSize -= fEntries.back().first.size() + fEntries.back().second.size() + 32;
        fEntries.pop_back();
    }
}

void HPACKDecoder::Insert(std::string name, std::string value) {
    const size_t size = name.size() + value.size() + 32;
    // An entry larger than the table empties it and is not kept (section 4.4).
    if (size > fMaxSize) {
        Evict(0);
        return;
    }
    Evict(fMaxSize - size);
    fSize += size;
    fEntries.emplace_front(std::move(name), std::move(value));
}

namespace {

bool ReadString(const uint8_t** p, const uint8_t* end, std::string* out) {
    if (*p >= end) return false;
    const bool huffman = (**p & 0x80) != 0;
    uint32_t n = 0;
    if (!HPACKGetInteger(p, end, 7, &n) || size_t(end - *p) < n) return false;
    out->clear();
    bool ok = huffman ? HPACKHuffmanDecode(*p, n, out) : (out->assign(reinterpret_cast<const char*>(*p), n), true);
    *p += n;
    return ok;
}

}  // namespace

bool HPACKDecoder::Decode(const uint8_t* block, size_t length, H2HeaderList* out) {
    const uint8_t* p = block;
    const uint8_t* end = block + length;
    size_t listSize = 0;
    bool fieldSeen = false;
    while (p < end) {
        const uint8_t b = *p;
        std::string name, value;
        uint32_t index = 0;
        if (b & 0x80) {  // indexed field
            if (!HPACKGetInteger(&p, end, 7, &index) || !Lookup(index, &name, &value)) return false;
        } else if ((b & 0xE0) == 0x20) {  // dynamic table size update, only before the first field
            if (fieldSeen || !HPACKGetInteger(&p, end, 5, &index) || index > fLimits.tableSize) return false;
            fMaxSize = index;
            Evict(fMaxSize);
            continue;
        } else {
            // Literal: with incremental indexing (01), without (0000) or never indexed (0001).
            const bool indexing = (b & 0xC0) == 0x40;
            if (!HPACKGetInteger(&p, end, indexing ? 6 : 4, &index)) return false;
            if (index ? !Lookup(index, &name, nullptr) : !ReadString(&p, end, &name)) return false;
            if (!ReadString(&p, end, &value)) return false;
            if (indexing) Insert(name, value);
        }
        fieldSeen = true;
        listSize += name.size() + value.size() + 32;
        if (listSize > fLimits.maxHeaderList) return false;
        out->emplace_back(std::move(name), std::move(value));
    }
    return true;
}
