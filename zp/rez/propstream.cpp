// Property streams: (length, id, type, value) entries, big-endian, in one memory handle.
#include "zp/zp_propstream.h"
#include "zp/zp_endian.h"

#include "zp/zp_codepage.h"
#include "zp/zp_resource.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {
// Big-endian and signed: FF FE gives -2.
inline int16_t GetS16(const uint8_t* p) { return int16_t((p[0] << 8) | p[1]); }
constexpr int32_t kWorkBuffer = 1024;
}  // namespace

CPropertyStream::CPropertyStream() {
    uint16_t cp = ZPResourceCharset();
    m_streamCP = cp == 1252 ? 10000 : cp;
    // The handle has to exist before PutShort can append the version entry that a new stream
    // starts with.
    m_data = ZPNewHandle(0);
    PutShort(kPropVersion, 2);
}

CPropertyStream::~CPropertyStream() {
    if (m_data) ZPDisposeHandle(m_data);
}

ZPErr CPropertyStream::PutEntry(int32_t id, uint8_t type, const void* data, int32_t length, bool typed) {
    if (!m_data) return -1;
    if (length < 0 || id <= 0) return kFSBadArgs;
    uint8_t head[11];
    int32_t n = 0;
    int32_t idSize = id < 256 ? 1 : 5;
    // The length counts id, type and value but not itself. PutShort with id 5 and value 300 writes
    // 04 05 02 01 2C; id 300 needs the long form, 08 00 00 00 01 2C 02 01 2C. The sum is 64-bit so
    // that a length near the int32_t limit can't overflow.
    int64_t L = int64_t(idSize) + (typed ? 1 : 0) + length;
    if (L > 0x7FFFFFFF) return kFSBadArgs;
    if (L < 256) {
        head[n++] = uint8_t(L);
    } else {
        // A first byte of 0 announces a four-byte number. It can't be mistaken for a short one,
        // because L is at least 1 and id is above 0.
        head[n++] = 0;
        ZPPutBE32(head + n, uint32_t(L));
        n += 4;
    }
    if (id < 256) {
        head[n++] = uint8_t(id);
    } else {
        head[n++] = 0;
        ZPPutBE32(head + n, uint32_t(id));
        n += 4;
    }
    if (typed) head[n++] = type;
    ZPErr err = ZPAppendToHandle(head, m_data, uint64_t(n));
    if (!err && length) err = ZPAppendToHandle(data, m_data, uint64_t(length));
    if (err) return err;
    m_length = int32_t(ZPGetHandleSize64(m_data));
    m_capacity = m_length;
    return 0;
}

ZPErr CPropertyStream::PutShort(int32_t id, int16_t value) {
    uint8_t b[2] = {uint8_t(uint16_t(value) >> 8), uint8_t(value)};
    return PutEntry(id, 2, b, 2, true);
}

ZPErr CPropertyStream::PutLong(int32_t id, int32_t value) {
    // Small values are stored as type 2, so a reader gets two bytes for 300 but four for 70000,
    // even under the same id.
    if (value >= -32768 && value <= 32767) return PutShort(id, int16_t(value));
    uint8_t b[4];
    ZPPutBE32(b, uint32_t(value));
    return PutEntry(id, 3, b, 4, true);
}

ZPErr CPropertyStream::PutText(int32_t id, const char* text, int32_t length) {
    if (length < 0) return kFSBadArgs;
    if (m_streamCP == 0 || m_streamCP == 20000 || m_streamCP == m_internalCP)
        return PutEntry(id, 8, text, length, true);
    // Room for four output bytes per input byte. out goes in as the capacity and comes back as the
    // length; a failed conversion stores an empty text.
    std::vector<uint8_t> buf(size_t(length) * 4 + 4);
    uint32_t out = uint32_t(buf.size());
    if (!ZPConvertText(text, uint32_t(length), m_internalCP, buf.data(), &out, m_streamCP)) out = 0;
    return PutEntry(id, 8, buf.data(), int32_t(out), true);
}

ZPErr CPropertyStream::PutBytes(int32_t id, uint8_t type, const void* bytes, int32_t length) {
    return PutEntry(id, type, bytes, length, true);
}

// The arguments come left first, but the stream holds top, left, bottom, right, each cut to 16
// bits. PutRect(id, 10, 20, 110, 220) writes the value 00 14 00 0A 00 DC 00 6E.
ZPErr CPropertyStream::PutRect(int32_t id, int32_t left, int32_t top, int32_t right, int32_t bottom) {
    uint8_t b[8];
    int16_t v[4] = {int16_t(top), int16_t(left), int16_t(bottom), int16_t(right)};
    for (int i = 0; i < 4; i++) {
        b[2 * i] = uint8_t(uint16_t(v[i]) >> 8);
        b[2 * i + 1] = uint8_t(v[i]);
    }
    return PutEntry(id, 12, b, 8, true);
}

ZPErr CPropertyStream::PutEnd() { return PutEntry(kPropEnd, 0, nullptr, 0, false); }

namespace {
int StopAtCodePage(int32_t id, const void*, int32_t, uint8_t, void*) { return id == kPropCodePage ? 1 : 0; }
}  // namespace

ZPErr CPropertyStream::LoadHandle(ZPHandle h) {
    if (!h) return -1;
    // The reload has to come before the size and address are taken, since a purged handle has lost
    // its data.
    if (ZPIsHandlePurged(h)) ReloadResource(h);
    uint64_t size = ZPGetHandleSize64(h);
    void* src = ZPLockHandle(h);
    if (!src) return -1;
    ZPErr err = ZPSetHandleData(src, m_data, size);
    ZPUnlockHandle(h);
    if (err) {
        ZPSetHandleSize(m_data, 0);
        m_capacity = m_length = 0;
        return err;
    }
    m_capacity = m_length = int32_t(std::min<uint64_t>(size, 0x7FFFFFFF));
    // Run for its side effect: ParseProps sets m_streamCP when it meets the code page entry,
    // before it calls StopAtCodePage. Its result is dropped, so malformed data shows up in a later
    // ParseProps, not here.
    ParseProps(StopAtCodePage, nullptr);
    return 0;
}

// An entry's value as the callback gets it: in host order, with the room for converted ones.
struct CPropertyStream::tPropValue {
    const void* value = nullptr;
    int32_t size = 0;
    int16_t s16 = 0;
    int32_t s32 = 0;
    int32_t rect[4] = {0, 0, 0, 0};
};

namespace {

// An entry's length or id at pos: one byte, or a 0 and four big-endian bytes. False when it runs
// past len.
bool ReadEntryNumber(const uint8_t* p, int64_t len, int64_t& pos, uint32_t* out) {
    if (pos >= len) return false;
    if (p[pos] != 0) {
        *out = p[pos++];
        return true;
    }
    if (pos + 5 > len) return false;
    *out = ZPGetBE32(p + pos + 1);
    pos += 5;
    return true;
}

}  // namespace

// A text of n bytes in the stream's code page, in the program's (in work): terminated with a 0,
// or counted (a length byte first, at most 255).
void CPropertyStream::ConvertText(const uint8_t* text, int32_t n, bool terminate, bool counted,
                                  std::vector<uint8_t>& work, tPropValue& v) const {
    bool conv = !(m_streamCP == 0 || m_streamCP == 20000 || m_streamCP == m_internalCP);
    // Four bytes per input byte when converting, plus two for the count byte and the final 0. The
    // 1024-byte minimum covers short texts.
    size_t need = size_t(n) * (conv ? 4 : 1) + 2;
    work.resize(std::max<size_t>(need, kWorkBuffer));
    uint8_t* out = work.data() + (counted ? 1 : 0);
    uint32_t outLen = uint32_t(work.size() - 2);
    if (n == 0) {
        outLen = 0;
    } else if (conv) {
        if (!ZPConvertText(text, uint32_t(n), m_streamCP, out, &outLen, m_internalCP)) outLen = 0;
    } else {
        memcpy(out, text, size_t(n));
        outLen = uint32_t(n);
    }
    if (counted) {
        if (outLen > 255) outLen = 255;
        work[0] = uint8_t(outLen);
        // The count byte is part of the size, as the final 0 is below: an unconverted "abc" gives
        // 4 for types 7 and 8, but 3 for type 13.
        v.size = int32_t(outLen) + 1;
    } else {
        v.size = int32_t(outLen) + (terminate ? 1 : 0);
    }
    if (terminate) out[outLen] = 0;
    v.value = work.data();
}

// The value of a typed entry of d bytes at data: numbers and rectangles in host order, texts
// converted. False when the entry is too short for its type.
bool CPropertyStream::DecodeValue(uint8_t type, const uint8_t* data, int64_t d, std::vector<uint8_t>& work,
                                  tPropValue& v) const {
    switch (type) {
        case 2:
        case 5:
            if (d < 2) return false;
            v.s16 = GetS16(data);
            // value points into v itself, so v must stay where it is until the callback has
            // returned.
            v.value = &v.s16;
            v.size = 2;
            break;
        case 3:
        case 6:
        case 11:
            if (d < 4) return false;
            v.s32 = int32_t(ZPGetBE32(data));
            v.value = &v.s32;
            v.size = 4;
            break;
        case 4:
            // The first two bytes as a host-order integer, followed by the rest of the
            // entry: the size given to the callback covers bytes that really follow.
            if (d < 2) return false;
            v.s16 = GetS16(data);
            work.resize(std::max<size_t>(size_t(d), kWorkBuffer));
            memcpy(work.data(), &v.s16, 2);
            memcpy(work.data() + 2, data + 2, size_t(d - 2));
            // v.size keeps the d that ParseProps put there.
            v.value = work.data();
            break;
        case 7:
            // The count must fit the bytes after it: with d = 4 a count of 3 passes and 4 fails.
            if (d < 1 || data[0] > d - 1) return false;
            ConvertText(data + 1, data[0], false, true, work, v);
            break;
        case 8:
            ConvertText(data, int32_t(d), true, false, work, v);
            break;
        case 13:
            ConvertText(data, int32_t(d), false, false, work, v);
            break;
        case 12:
            if (d < 8) return false;
            v.rect[0] = GetS16(data + 2);  // left
            v.rect[1] = GetS16(data);      // top
            v.rect[2] = GetS16(data + 6);  // right
            v.rect[3] = GetS16(data + 4);  // bottom
            v.value = v.rect;
            v.size = 16;
            break;
        // Other types go out as raw stream bytes, with value and size as ParseProps set them.
        default:
            break;
    }
    return true;
}

// Walks the entries and calls proc with each decoded value; a return of 1 stops the walk. The
// pointers proc gets lead into the locked handle, work or v, so they hold only during the call.
// m_parsePos ends up past the last entry or, when proc stopped the walk, at the start of that
// entry's value.
ZPErr CPropertyStream::ParseProps(ZPPropProc proc, void* userData) {
    m_parsePos = 0;
    if (!m_data) return -1;
    const uint8_t* p = static_cast<const uint8_t*>(ZPLockHandle(m_data));
    if (!p) return -1;
    std::vector<uint8_t> work;
    work.reserve(kWorkBuffer);
    const int64_t len = std::min<int64_t>(m_length, int64_t(ZPGetHandleSize64(m_data)));
    // An untyped stream is known by its first entry: length 3 with id 250, which leaves two value
    // bytes and no type byte. PutEntry would write length 4 for a typed two-byte value.
    const bool typed = !(len >= 2 && p[0] == 3 && p[1] == 250);
    int64_t pos = 0;
    ZPErr result = 0;
    while (pos < len) {
        // Length, with the escape for 4-byte lengths.
        uint32_t L = 0, rawId = 0;
        if (!ReadEntryNumber(p, len, pos, &L)) {
            result = kFSInvalidData;
            break;
        }
        // Kept in 64 bits so that an L near 4 GB can't wrap entryEnd round to a small number.
        int64_t entryEnd = pos + int64_t(L);
        // Id, with the same escape.
        if (!ReadEntryNumber(p, len, pos, &rawId)) {
            result = kFSInvalidData;
            break;
        }
        const int32_t id = int32_t(rawId);
        uint8_t type = 0;
        if (typed) {
            if (pos >= entryEnd || pos >= len) {
                result = kFSInvalidData;
                break;
            }
            type = p[pos++];
        }
        // Negative when the id ran past the end of its entry, as in an untyped entry with L = 0.
        int64_t d = entryEnd - pos;
        // The entry must lie inside the stream.
        if (d < 0 || entryEnd > len) {
            result = kFSInvalidData;
            break;
        }
        tPropValue v;
        v.value = p + pos;
        v.size = int32_t(d);
        const bool ok = !typed || DecodeValue(type, p + pos, d, work, v);
        if (!ok) {
            result = kFSInvalidData;
            break;
        }
        // Done before the next entry is decoded, so the new code page applies to the texts after
        // this entry, not to those before it.
        if (id == kPropCodePage && typed) {
            int32_t cp = (type == 2 || type == 5) ? v.s16 : (type == 3 || type == 6 || type == 11) ? v.s32 : 0;
            if (cp) m_streamCP = uint16_t(cp);
        }
        if (id == kPropEnd) break;
        if (proc && proc(id, v.value, v.size, type, userData) == 1) break;
        pos = entryEnd;
    }
    m_parsePos = int32_t(pos);
    ZPUnlockHandle(m_data);
    return result;
}
