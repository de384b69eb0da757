// CRezFmt: resource forks in the big-endian resource-fork layout.
//
// Layout: a 16-byte header (data offset, map offset, data length, map length) at fork offset 0,
// reserved bytes up to the data offset (256 in a new fork), the data area (per resource a 4-byte
// length and the bytes), and the map: a copy of the header, 8 reserved/attribute bytes, the
// type-list and name-list offsets, the type count - 1, 8-byte type entries, 12-byte reference
// entries grouped by type, and the name list of counted strings.
//
// Every offset and length read from a fork is checked against the fork's size before it is
// used: forks come from disk, from memory and from the network.
#include "zp/zp_rez.h"
#include "zp/zp_endian.h"

#include "zp/zp_mailaddr.h"
#include "zp/zp_mem.h"
#include "zp/zp_volume.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// The largest value that fits in 24 bits, so such entries sort behind those with data.
// UpdateToFile keeps real offsets below it.
constexpr uint32_t kNoData = 0xFFFFFF;  // data offset of a resource not yet in the data area
// The loaded data is newer than the fork's. The flag is cleared once the data has been written,
// and it keeps the data from being purged.
constexpr uint8_t kAttrChanged = 0x02;
// Marks entries kept behind the typed references until the next update drops them; WriteMap never
// writes them.
constexpr uint8_t kAttrRemoved = 0x80;
constexpr int32_t kHeaderArea = 256;
constexpr int32_t kCopyBuffer = 10240;


// Only ASCII letters change. Bytes from 0x80 up pass through, so multi-byte text is compared byte
// for byte.
inline uint8_t AsciiUpper(uint8_t c) { return (c >= 'a' && c <= 'z') ? uint8_t(c - 32) : c; }

// Counted strings equal when the ASCII letters are folded.
bool PStrEqualNoCase(const uint8_t* a, const uint8_t* b) {
    if (a[0] != b[0]) return false;
    for (int i = 1; i <= a[0]; i++)
        if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
    return true;
}

}  // namespace

// A type owns the references first to first + count - 1 in m_refs. The ranges do not overlap, and
// a type whose count falls to 0 is removed, because the stored form is count - 1 and CheckMap
// rejects an empty type.
struct CRezFmt::TypeEntry {
    ZPFourCC type;
    int32_t count;  // references of this type
    int32_t first;  // index of the first reference
};

// Plain data that is moved with memmove and realloc, so pointers and references to entries do not
// survive an insertion or deletion. The handle in data belongs to the map, and ResetMap disposes
// of it.
struct CRezFmt::RefEntry {
    int16_t id;
    int16_t nameOffset;   // -1: no name
    uint32_t attrOffset;  // attributes in the top 8 bits, data offset in the low 24
    ZPHandle data;        // loaded data, 0 when not loaded
    uint8_t Attrs() const { return uint8_t(attrOffset >> 24); }
    uint32_t Offset() const { return attrOffset & 0xFFFFFF; }
    void SetAttrs(uint8_t a) { attrOffset = (uint32_t(a) << 24) | Offset(); }
    void SetOffset(uint32_t o) { attrOffset = (attrOffset & 0xFF000000u) | (o & 0xFFFFFF); }
};

// ---------------------------------------------------------------------------------------------
// Construction and closing

CRezFmt::CRezFmt() = default;

CRezFmt::~CRezFmt() { Close(); }

// Drops the map with the loaded data, so handles handed out by GetResource become invalid. The
// file, the image and the header fields are left alone, which lets callers set the file before or
// after.
void CRezFmt::ResetMap() {
    for (int32_t i = 0; i < m_refCount; i++)
        if (m_refs[i].data) ZPDisposeHandle(m_refs[i].data);
    ZPFree(m_types);
    ZPFree(m_refs);
    ZPFree(m_names);
    m_types = nullptr;
    m_refs = nullptr;
    m_names = nullptr;
    m_typeCount = m_refCount = m_typeCap = m_refCap = m_nameSize = m_nameCap = 0;
    // Type count minus one, so -1 is the empty map; CheckMap expects this field and m_typeCount to
    // agree.
    m_typesMinusOne = -1;
    m_mapLoaded = false;
    m_mapChanged = false;
}

// Discards edits that were not written; callers who want them must run UpdateResFile first. The
// fork window is kept on purpose of order: OpenFork and CreateIn call Close and then still use the
// window.
void CRezFmt::Close() {
    ResetMap();
    if (m_file && m_ownsFile) m_file->Release();
    m_file = nullptr;
    m_ownsFile = false;
    m_readOnly = false;
    m_image = nullptr;
    m_imageSize = 0;
}

// Places the fork inside a larger file. A negative length means "to the end of the file". The
// window is applied when a map is read or written, so it must be set before OpenFork or CreateIn.
void CRezFmt::SetForkWindow(int64_t base, int64_t length) {
    m_forkBase = base < 0 ? 0 : base;
    m_forkLength = length;
}

// Adds up the types instead of using m_refCount, which also counts the removed copies at the end.
int32_t CRezFmt::CountResources() const {
    int32_t n = 0;
    for (int32_t t = 0; t < m_typeCount; t++) n += m_types[t].count;
    return n;
}

// ---------------------------------------------------------------------------------------------
// Fork access

static int64_t ForkLengthOf(CFile* file, int64_t base, int64_t length) {
    if (length >= 0) return length;
    int64_t size = file->GetSize();
    return size > base ? size - base : 0;
}

// Reads from the image or the file at an offset relative to the fork. A short read returns kFSEOF
// with the bytes obtained in got, so callers that accept one must test got.
ZPErr CRezFmt::ForkRead(int64_t offset, void* buffer, int64_t length, int64_t* got) {
    *got = 0;
    if (offset < 0 || length < 0) return kRezBadMap;
    if (m_image) {
        // A read that starts exactly at the end gives kFSEOF even for length 0. ReadMapCommon
        // relies on tolerating this when an empty name list ends the image.
        if ((uint64_t)offset >= m_imageSize) return kFSEOF;
        uint64_t n = std::min<uint64_t>(uint64_t(length), m_imageSize - uint64_t(offset));
        memcpy(buffer, m_image + offset, n);
        *got = int64_t(n);
        return n == uint64_t(length) ? 0 : kFSEOF;
    }
    if (!m_file) return kFSNotFound;
    int64_t n = length;
    ZPErr err = m_file->ReadAt(buffer, &n, m_forkBase + offset, kSeekAbs);
    *got = n;
    // A file may report its end although the whole length was delivered; that counts as success
    // here.
    if (err == kFSEOF) return n == length ? 0 : kFSEOF;
    return err;
}

// An image is never written, which makes every map read from memory with ReadMapFromImage
// read-only.
ZPErr CRezFmt::ForkWrite(int64_t offset, const void* buffer, int64_t length) {
    if (m_image) return kFSAccessDenied;
    if (!m_file) return kFSNotFound;
    if (length == 0) return 0;
    return m_file->WriteAt(buffer, length, m_forkBase + offset, kSeekAbs);
}

// ---------------------------------------------------------------------------------------------
// Loading the map

ZPErr CRezFmt::ReadMap(CFile* file) {
    // ResetMap and not Close, since Close would also drop the file. The file is only borrowed
    // here; OpenFork takes ownership after the map has passed its checks.
    ResetMap();
    m_file = file;
    m_ownsFile = false;
    m_image = nullptr;
    return ReadMapCommon();
}

// The image is used in place and must outlive this object. Unlike ReadMap, this runs CheckMap
// itself, and a refused image leaves the object closed.
ZPErr CRezFmt::ReadMapFromImage(const void* image, size_t size) {
    Close();
    m_image = static_cast<const uint8_t*>(image);
    m_imageSize = size;
    m_forkBase = 0;
    m_forkLength = int64_t(size);
    ZPErr err = ReadMapCommon();
    if (!err && CheckMap()) err = kRezBadMap;
    if (err) Close();
    return err;
}

// Builds m_types, m_refs and m_names from the fork, but loads no resource data except the code
// page tag. Each error after the arrays are allocated goes through ResetMap, so no half-built map
// remains.
ZPErr CRezFmt::ReadMapCommon() {
    int64_t forkLen = m_image ? int64_t(m_imageSize) : ForkLengthOf(m_file, m_forkBase, m_forkLength);
    uint8_t hdr[16];
    int64_t got;
    ZPErr err = ForkRead(0, hdr, 16, &got);
    if (err && err != kFSEOF) return err;
    if (got < 16) return kFSEOF;
    for (int i = 0; i < 4; i++) {
        // The words are unsigned in the fork. One of 0x80000000 or more turns negative here and is
        // rejected by the next line.
        m_header[i] = int32_t(ZPGetBE32(hdr + 4 * i));
        if (m_header[i] < 0 || m_header[i] > forkLen) return kRezBadMap;
    }
    // The data area and the map must lie inside the fork.
    if (int64_t(m_header[0]) + m_header[2] > forkLen || int64_t(m_header[1]) + m_header[3] > forkLen ||
        int64_t(m_header[1]) + 30 > forkLen || m_header[0] < 16)
        return kRezBadMap;
    // The fixed part of the map: 24 bytes that are kept for the next write, then the two list
    // offsets and the type count minus one.
    uint8_t mh[30];
    err = ForkRead(m_header[1], mh, 30, &got);
    if (err && err != kFSEOF) return err;
    if (got < 30) return kRezBadMap;
    memcpy(m_mapHeader, mh, 24);
    m_typeListOffset = ZPGetBE16(mh + 24);
    m_nameListOffset = ZPGetBE16(mh + 26);
    m_typesMinusOne = int16_t(ZPGetBE16(mh + 28));
    int32_t types = m_typesMinusOne + 1;
    if (m_typesMinusOne < -1 || m_typeListOffset > m_nameListOffset) return kRezBadMap;
    // Example with 2 types and 3 references: the type list at 28 and the name list at 82 leave 82
    // - 28 - 2 = 52 bytes, of which 16 are type entries and 36 are three references of 12 bytes.
    int32_t listBytes = int32_t(m_nameListOffset) - m_typeListOffset - 2;
    int32_t refsBytes = listBytes - 8 * types;
    if (listBytes < 0 || refsBytes < 0) return kRezBadMap;
    int32_t refs = refsBytes / 12;
    if (int64_t(m_header[1]) + m_nameListOffset > forkLen || m_nameListOffset < 8 * types + 2)
        return kRezBadMap;
    if (refsBytes % 12) return kRezBadMap;  // the lists must hold whole entries

    // One byte more than needed, so that data() is a valid pointer even for a map without types.
    std::vector<uint8_t> lists(size_t(listBytes) + 1);
    err = ForkRead(int64_t(m_header[1]) + m_typeListOffset + 2, lists.data(), listBytes, &got);
    if (err && err != kFSEOF) return err;
    if (got < listBytes) return kFSEOF;

    m_types = static_cast<TypeEntry*>(ZPMalloc(sizeof(TypeEntry) * size_t(std::max(types, 1))));
    m_refs = static_cast<RefEntry*>(ZPMalloc(sizeof(RefEntry) * size_t(std::max(refs, 1))));
    if (!m_types || !m_refs) {
        ResetMap();
        return kRezNoMemory;
    }
    // Zeroed before the counts are set: from then on ResetMap walks the references and would
    // dispose of garbage handles.
    memset(m_types, 0, sizeof(TypeEntry) * size_t(std::max(types, 1)));
    memset(m_refs, 0, sizeof(RefEntry) * size_t(std::max(refs, 1)));
    m_typeCap = std::max(types, 1);
    m_refCap = std::max(refs, 1);
    m_typeCount = types;
    m_refCount = refs;
    const int32_t refBase = 2 + 8 * types;  // type-list offset of the first reference
    // Marks which references already have a type. A second claim means overlapping ranges, and one
    // left at 0 afterwards means a reference without a type; both are refused, because the editing
    // code relies on every reference having one owner.
    std::vector<uint8_t> covered(size_t(refs), 0);
    for (int32_t t = 0; t < types; t++) {
        const uint8_t* p = lists.data() + 8 * t;
        TypeEntry& te = m_types[t];
        te.type = ZPGetBE32(p);
        te.count = int16_t(ZPGetBE16(p + 4)) + 1;
        int32_t off = ZPGetBE16(p + 6);
        // Each type's references must be whole entries inside the list, owned by one type.
        if (te.count < 1 || off < refBase || (off - refBase) % 12) {
            ResetMap();
            return kRezBadMap;
        }
        // With 2 types refBase is 18, so a stored offset of 42 makes reference 2 the first of its
        // type.
        te.first = (off - refBase) / 12;
        if (te.first + te.count > refs) {
            ResetMap();
            return kRezBadMap;
        }
        for (int32_t k = te.first; k < te.first + te.count; k++) {
            if (covered[size_t(k)]) {
                ResetMap();
                return kRezBadMap;
            }
            covered[size_t(k)] = 1;
        }
    }
    for (int32_t k = 0; k < refs; k++) {
        if (!covered[size_t(k)]) {
            ResetMap();
            return kRezBadMap;
        }
        const uint8_t* p = lists.data() + 8 * types + 12 * k;
        RefEntry& r = m_refs[k];
        r.id = int16_t(ZPGetBE16(p));
        r.nameOffset = int16_t(ZPGetBE16(p + 2));
        r.attrOffset = ZPGetBE32(p + 4);
        // Data is read on the first request, in LoadData.
        r.data = 0;
    }
    // Name list: from the name-list offset to the end of the map (and never past the fork).
    int64_t nameStart = int64_t(m_header[1]) + m_nameListOffset;
    int64_t nameEnd = std::min<int64_t>(forkLen, int64_t(m_header[1]) + m_header[3]);
    int64_t nameLen = nameEnd > nameStart ? nameEnd - nameStart : 0;
    if (nameLen > 0x10000) nameLen = 0x10000;  // offsets into it are 16-bit
    m_names = static_cast<uint8_t*>(ZPMalloc(size_t(std::max<int64_t>(nameLen, 1))));
    if (!m_names) {
        ResetMap();
        return kRezNoMemory;
    }
    m_nameCap = int32_t(std::max<int64_t>(nameLen, 1));
    err = ForkRead(nameStart, m_names, nameLen, &got);
    if (err && err != kFSEOF) {
        ResetMap();
        return err;
    }
    // The size actually read, not the one announced, so the checks below measure names against
    // bytes that exist.
    m_nameSize = int32_t(got);
    // Names must lie inside the name list.
    for (int32_t k = 0; k < refs; k++) {
        int32_t no = m_refs[k].nameOffset;
        if (no == -1) continue;
        // The order matters: the length byte at no may be read only after no is known to lie
        // inside the list.
        if (no < 0 || no >= m_nameSize || no + 1 + m_names[no] > m_nameSize) {
            ResetMap();
            return kRezBadMap;
        }
    }
    m_mapLoaded = true;
    m_mapChanged = false;
    // The tag is itself a resource, so it can be looked up only now that types and references are
    // in place.
    ReadCodePageTag();
    return 0;
}

// The code page is the first two bytes of 'ZPcs' 0. A fork without the tag, or with a shorter one,
// counts as UTF-8.
void CRezFmt::ReadCodePageTag() {
    m_codePage = kCPUTF8;
    ZPHandle h = GetResource(ZPMakeFourCC("ZPcs"), 0);
    if (h && ZPGetHandleSize(h) >= 2) {
        const uint8_t* p = static_cast<const uint8_t*>(ZPLockHandle(h));
        if (p) {
            m_codePage = ZPGetBE16(p);
            ZPUnlockHandle(h);
        }
    }
}

// Returns 0 for a consistent map, otherwise the number of the last check that failed; callers only
// test for nonzero. It runs after loading and after most edits.
int32_t CRezFmt::CheckMap() {
    int32_t result = 0;
    for (int i = 0; i < 4; i++)
        if (m_header[i] < 0) {
            ZPLogHook(2, "CRezFmt: Resource header bad");
            result = 1;
            break;
        }
    if (m_typesMinusOne < -1 || m_nameListOffset < m_typeListOffset) {
        ZPLogHook(2, "CRezFmt: Resource header map bad");
        result = 2;
    }
    if (m_typesMinusOne + 1 != m_typeCount) {
        ZPLogHook(2, "CRezFmt: Type/Ref list wrong size");
        result = 3;
    }
    int32_t covered = 0;
    for (int32_t t = 0; t < m_typeCount; t++) {
        const TypeEntry& te = m_types[t];
        if (te.count < 1 || te.first < 0 || te.first + te.count > m_refCount) {
            ZPLogHook(2, "CRezFmt: Typelist corrupt");
            result = 4;
        }
        covered += te.count;
    }
    (void)covered;
    int32_t sum = 0;
    for (int32_t k = 0; k < m_refCount; k++) {
        int32_t no = m_refs[k].nameOffset;
        if (no == -1) continue;
        if (no < 0 || no >= m_nameSize || no + 1 + m_names[no] > m_nameSize) {
            ZPLogHook(2, "CRezFmt: Bad name offset");
            result = 5;
            continue;
        }
        sum += m_names[no] + 1;
    }
    // The names must fill the list exactly, each used by one reference. A gap makes the sum too
    // small and a shared name makes it too large, so RemoveName has to close gaps and AppendName
    // must not follow a name that is still attached.
    if (sum != m_nameSize) {
        ZPLogHook(2, "CRezFmt: Name/Ref size mismatch");
        result = 6;
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Opening and creating

ZPErr CRezFmt::OpenFork(CFile** fileRef, bool readOnly) {
    // With a file, success moves ownership here and sets the caller's pointer to null, while
    // failure leaves the closed file with the caller. With a null fileRef or a null file the
    // object's own file is closed and opened again, perhaps in another mode.
    CFile* file = fileRef ? *fileRef : nullptr;
    bool reopening = false;
    if (!file) {
        if (!m_file || !m_ownsFile) return kFSBadArgs;
        file = m_file;
        // Taken out of the object first, because Close below would release the file that is about
        // to be reopened.
        m_file = nullptr;
        m_ownsFile = false;
        file->Close();
        reopening = true;
    }
    Close();
    ZPErr openErr = readOnly ? file->Open(fsRead, 2) : file->Open(fsRead | fsWrite, 3);
    ZPErr result = 0;
    if (openErr && reopening && !readOnly) {
        openErr = file->Open(fsRead, 2);
        if (!openErr) result = kFSCannotOpen;  // open read-only, map loaded, but not as asked
    }
    ZPErr err = openErr;
    if (!err) {
        // ReadMap stores the file without owning it, so the error branch can simply clear m_file.
        err = ReadMap(file);
        // A map that can be parsed but is inconsistent is refused here, before edits could build
        // on it.
        if (!err && CheckMap()) err = kFSCannotOpen;
    }
    if (err) {
        ResetMap();
        m_file = nullptr;
        file->Close();
        if (reopening) file->Release();  // it was ours
        return err;
    }
    m_file = file;
    m_ownsFile = true;
    // Also set after the fallback to read-only, so that UpdateResFile refuses at once instead of
    // failing in the middle of a write.
    m_readOnly = readOnly || result == kFSCannotOpen;
    if (fileRef) *fileRef = nullptr;
    return result;
}

// Lays out an empty fork: a 256-byte header area, no data, and a map right behind it. Callers must
// have run Close before, since it clears m_readOnly and UpdateResFile refuses a read-only object.
// On failure the file is closed but not released.
ZPErr CRezFmt::CreateCommon(CFile* file, uint32_t fileType, uint32_t creator) {
    ResetMap();
    m_header[0] = kHeaderArea;
    m_header[1] = kHeaderArea;
    m_header[2] = 0;
    m_header[3] = 0;
    memset(m_mapHeader, 0, sizeof m_mapHeader);
    m_file = file;
    m_image = nullptr;
    ZPErr err = 0;
    if (fileType || creator) err = file->SetTypeCreator(fileType, creator);
    // A file without types and creators is no obstacle.
    if (err == kFSNotImplemented) err = 0;
    if (!err && !file->IsOpen()) err = file->Open(fsRead | fsWrite, 2);
    uint8_t zeros[kHeaderArea] = {};
    // Reserves the header area with zeros; the real header is written over its first 16 bytes by
    // WriteMap.
    if (!err) err = ForkWrite(0, zeros, kHeaderArea);
    if (!err) {
        m_types = static_cast<TypeEntry*>(ZPMalloc(sizeof(TypeEntry) * 4));
        m_refs = static_cast<RefEntry*>(ZPMalloc(sizeof(RefEntry) * 8));
        m_names = static_cast<uint8_t*>(ZPMalloc(64));
        if (!m_types || !m_refs || !m_names) err = kRezNoMemory;
        m_typeCap = 4;
        m_refCap = 8;
        m_nameCap = 64;
    }
    if (!err) {
        m_typesMinusOne = -1;
        // An empty map has its type list at 28, holding only the 2-byte count, and its name list
        // at 30.
        m_typeListOffset = 28;
        m_nameListOffset = 30;
        m_mapLoaded = true;
        // Forces the update below to write a map although there is no resource yet.
        m_mapChanged = true;
        ReadCodePageTag();
        err = UpdateResFile();
    }
    if (err) {
        ResetMap();
        file->Close();
        m_file = nullptr;
    }
    return err;
}

ZPErr CRezFmt::CreateFork(CFile** file, uint32_t fileType, uint32_t creator) {
    return CreateIn(file, nullptr, nullptr, fileType, creator);
}

// Creates the fork and, on success only, takes the file over and clears the caller's pointer. An
// empty folder or name leaves that part of the file's place as it is.
ZPErr CRezFmt::CreateIn(CFile** fileRef, const char* folder, const char* name, uint32_t fileType,
                        uint32_t creator) {
    if (!fileRef || !*fileRef) return kFSBadArgs;
    CFile* file = *fileRef;
    Close();
    ZPErr err = 0;
    if ((folder && *folder) || (name && *name)) {
        if (folder && *folder) err = file->SetFolderPath(folder);
        if (!err && name && *name) err = file->SetName(name, false);
    }
    // An existing file is never overwritten: creating one that exists answers 4106.
    if (!err && file->GetKind() & kFileKindDisk) err = file->Create();
    if (!err) err = file->Open(fsRead | fsWrite, 2);
    if (!err) {
        // Cuts the file at the start of the fork window: bytes before the base are kept, and what
        // followed is dropped.
        err = file->SetEOF(m_forkBase);
        if (err == kFSNotImplemented) err = 0;
    }
    if (!err) err = CreateCommon(file, fileType, creator);
    if (err) {
        file->Close();
        return err;
    }
    m_ownsFile = true;
    *fileRef = nullptr;
    return 0;
}

// The file stays the caller's: Close will not release it, so it must live as long as this object
// uses it. It may already be open, in which case CreateCommon does not open it again.
ZPErr CRezFmt::CreateOn(CFile* file, uint32_t fileType, uint32_t creator) {
    if (!file) return kFSBadArgs;
    Close();
    ZPErr err = CreateCommon(file, fileType, creator);
    if (!err) m_ownsFile = false;
    return err;
}

// ---------------------------------------------------------------------------------------------
// Lookup and reading

int32_t CRezFmt::FindType(ZPFourCC type) const {
    for (int32_t t = 0; t < m_typeCount; t++)
        if (m_types[t].type == type) return t;
    return -1;
}

// Searches by name or by id, within the range of the type, and returns the first match or -1.
// Removed copies lie outside each range and are never found. With byName a null name matches
// nothing.
int32_t CRezFmt::FindRef(ZPFourCC type, int16_t id, const unsigned char* name, bool byName) const {
    int32_t t = FindType(type);
    if (t < 0) return -1;
    const TypeEntry& te = m_types[t];
    for (int32_t k = te.first; k < te.first + te.count; k++) {
        const RefEntry& r = m_refs[k];
        if (byName) {
            if (name && r.nameOffset >= 0 && r.nameOffset < m_nameSize && PStrEqualNoCase(m_names + r.nameOffset, name))
                return k;
        } else if (r.id == id) {
            return k;
        }
    }
    return -1;
}

// Reads a reference's data entry into a new handle; every position is checked against the fork.
ZPErr CRezFmt::ReadEntry(int32_t ref, ZPHandle* out) {
    *out = 0;
    const RefEntry& r = m_refs[ref];
    // The resource was added and has not been written yet, so the fork has nothing to read.
    if (r.Offset() == kNoData) return kRezNotFound;
    // Offsets in a reference count from the start of the data area and point at the length word.
    int64_t pos = int64_t(m_header[0]) + r.Offset();
    int64_t dataEnd = int64_t(m_header[0]) + m_header[2];
    uint8_t lw[4];
    int64_t got;
    if (pos + 4 > dataEnd) return kRezBadMap;
    ZPErr err = ForkRead(pos, lw, 4, &got);
    if (err || got < 4) return err ? err : kRezBadMap;
    uint32_t len = ZPGetBE32(lw);
    // The length is compared with what is left of the data area before memory is requested, so a
    // damaged length cannot cause a huge allocation.
    if (int64_t(len) > dataEnd - pos - 4) return kRezBadMap;
    ZPHandle h = ZPNewHandle64(len);
    if (!h) return kRezNoMemory;
    void* p = ZPLockHandle(h);
    if (!p) {
        ZPDisposeHandle(h);
        return kRezNoMemory;
    }
    err = ForkRead(pos + 4, p, len, &got);
    ZPUnlockHandle(h);
    if (err || got != int64_t(len)) {
        ZPDisposeHandle(h);
        return err ? err : kRezBadMap;
    }
    *out = h;
    return 0;
}

// Accepts -1, so a FindRef result can be passed in directly. Without copy the handle is remembered
// and later calls return the same one. With copy it is handed over and the map forgets it, even if
// it had been loaded before.
ZPHandle CRezFmt::LoadData(int32_t ref, bool copy) {
    if (ref < 0) return 0;
    RefEntry& r = m_refs[ref];
    if (r.data) {
        // Purged data is read back into the same handle, so handles that callers still hold stay
        // usable.
        if (ZPIsHandlePurged(r.data) && ReloadResource(r.data)) return 0;
        if (!r.data) return 0;
        ZPHandle h = r.data;
        if (copy) r.data = 0;
        return h;
    }
    if (!m_file && !m_image) return 0;
    ZPHandle h;
    if (ReadEntry(ref, &h)) return 0;
    if (!copy) r.data = h;
    return h;
}

// The handle belongs to the map: it is given back with ReleaseResource and ends with Close.
ZPHandle CRezFmt::GetResource(ZPFourCC type, int16_t id) { return LoadData(FindRef(type, id, nullptr, false), false); }

ZPHandle CRezFmt::GetNamedResource(ZPFourCC type, const unsigned char* name) {
    return LoadData(FindRef(type, 0, name, true), false);
}

ZPHandle CRezFmt::GetResourceCopy(ZPFourCC type, int16_t id) { return LoadData(FindRef(type, id, nullptr, false), true); }

ZPHandle CRezFmt::GetNamedResourceCopy(ZPFourCC type, const unsigned char* name) {
    return LoadData(FindRef(type, 0, name, true), true);
}

// Prefers the loaded handle, so a resized but unwritten resource reports its new size. Otherwise
// it reads only the length word and loads no data.
int64_t CRezFmt::GetResourceSize(ZPFourCC type, int16_t id) {
    int32_t k = FindRef(type, id, nullptr, false);
    if (k < 0) return -1;
    const RefEntry& r = m_refs[k];
    if (r.data && !ZPIsHandlePurged(r.data)) return int64_t(ZPGetHandleSize64(r.data));
    if (r.Offset() == kNoData) return r.data ? int64_t(ZPGetHandleSize64(r.data)) : -1;
    int64_t pos = int64_t(m_header[0]) + r.Offset();
    int64_t dataEnd = int64_t(m_header[0]) + m_header[2];
    uint8_t lw[4];
    int64_t got;
    if (pos + 4 > dataEnd || ForkRead(pos, lw, 4, &got) || got < 4) return -1;
    uint32_t len = ZPGetBE32(lw);
    if (int64_t(len) > dataEnd - pos - 4) return -1;
    return len;
}

// Reports where the bytes lie in the fork, counted from the start of the fork and not of the file,
// so SetForkWindow's base is not included. It describes what is stored, not changes held in
// memory. A name, if given, replaces the id.
ZPErr CRezFmt::GetResourceDataInfo(ZPFourCC type, int16_t id, const unsigned char* name, int64_t* outPosition,
                                   int64_t* outSize) {
    int32_t k = FindRef(type, id, name, name != nullptr);
    if (k < 0 || (!m_file && !m_image)) return kRezNotFound;
    const RefEntry& r = m_refs[k];
    int64_t pos = int64_t(m_header[0]) + r.Offset();
    int64_t dataEnd = int64_t(m_header[0]) + m_header[2];
    uint8_t lw[4];
    int64_t got;
    if (r.Offset() == kNoData || pos + 4 > dataEnd || ForkRead(pos, lw, 4, &got) || got < 4) return kRezBadMap;
    uint32_t len = ZPGetBE32(lw);
    if (int64_t(len) > dataEnd - pos - 4) return kRezBadMap;
    if (outPosition) *outPosition = pos + 4;
    if (outSize) *outSize = len;
    return 0;
}

ZPErr CRezFmt::EnumResources(ZPFourCC type, ZPResEnumProc proc, void* userData) {
    int32_t t = FindType(type);
    if (t < 0) return kRezNotFound;
    // The walk works on a copy of the entries: a callback may read further resources.
    int32_t first = m_types[t].first, count = m_types[t].count;
    // The second bound matters when a callback removes resources and the array becomes shorter
    // during the walk.
    for (int32_t k = first; k < first + count && k < m_refCount; k++) {
        // A local copy, so the callback gets an empty string for a nameless resource and a stable
        // one if the name list moves.
        unsigned char name[256] = {0};
        const RefEntry& r = m_refs[k];
        if (r.nameOffset >= 0 && r.nameOffset < m_nameSize) memcpy(name, m_names + r.nameOffset, size_t(m_names[r.nameOffset]) + 1);
        int16_t id = r.id;
        // Only the value 1 stops the walk; other results continue it.
        if (proc && proc(type, id, name, m_codePage, userData) == 1) break;
    }
    return 0;
}

ZPErr CRezFmt::EnumResourceTypes(ZPResTypeEnumProc proc, void* userData) {
    if (!m_mapLoaded) return kFSNotOpen;
    for (int32_t t = 0; t < m_typeCount; t++)
        if (proc && proc(m_types[t].type, userData) == 1) break;
    return 0;
}

// name256 must hold 256 bytes. A nameless resource succeeds with an empty name, unlike a missing
// one, which returns kRezNotFound.
ZPErr CRezFmt::GetResourceName(ZPFourCC type, int16_t id, unsigned char* name256) {
    int32_t k = FindRef(type, id, nullptr, false);
    if (name256) name256[0] = 0;
    if (k < 0) return kRezNotFound;
    const RefEntry& r = m_refs[k];
    if (name256 && r.nameOffset >= 0 && r.nameOffset < m_nameSize)
        memcpy(name256, m_names + r.nameOffset, size_t(m_names[r.nameOffset]) + 1);
    return 0;
}

ZPErr CRezFmt::GetResourceID(ZPFourCC type, const unsigned char* name, int16_t* outID) {
    int32_t k = FindRef(type, 0, name, true);
    if (k < 0) return kRezNotFound;
    if (outID) *outID = m_refs[k].id;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Editing

void CRezFmt::RemoveName(int32_t ref) {
    // Cuts one name out and closes the gap. With "ab", "c", "de" at 0, 3 and 5, removing "c" moves
    // 3 bytes down to 3, changes the offset 5 to 3 and the size from 8 to 6.
    int32_t no = m_refs[ref].nameOffset;
    if (no < 0 || no >= m_nameSize) {
        m_refs[ref].nameOffset = -1;
        return;
    }
    int32_t len = std::min<int32_t>(m_names[no] + 1, m_nameSize - no);
    memmove(m_names + no, m_names + no + len, size_t(m_nameSize - no - len));
    m_nameSize -= len;
    // The removed copies are in this loop too, but their offset is -1 and so never changes.
    for (int32_t k = 0; k < m_refCount; k++)
        if (m_refs[k].nameOffset > no) m_refs[k].nameOffset = int16_t(m_refs[k].nameOffset - len);
    m_refs[ref].nameOffset = -1;
    m_mapChanged = true;
}

// Adds the name at the end of the list. An earlier name must have been removed first, or its bytes
// stay behind without an owner. name must not point into m_names, which the reallocation may move.
ZPErr CRezFmt::AppendName(int32_t ref, const unsigned char* name) {
    int32_t len = name[0] + 1;
    // Name offsets are signed 16-bit: the name list stays below 32768 bytes.
    if (m_nameSize + len > 0x7FFF) return kRezTooLarge;
    if (m_nameSize + len > m_nameCap) {
        int32_t cap = std::max(m_nameCap * 2, m_nameSize + len + 64);
        uint8_t* n = static_cast<uint8_t*>(ZPRealloc(m_names, size_t(cap)));
        // A failed reallocation leaves the old block valid, so the map is unchanged; the same
        // holds for both arrays in InsertRef.
        if (!n) return kRezNoMemory;
        m_names = n;
        m_nameCap = cap;
    }
    memcpy(m_names + m_nameSize, name, size_t(len));
    m_refs[ref].nameOffset = int16_t(m_nameSize);
    m_nameSize += len;
    m_mapChanged = true;
    return 0;
}

// Inserts a reference after the last one of its type (adding the type when absent).
ZPErr CRezFmt::InsertRef(ZPFourCC type, const RefEntry& ref, int32_t* outIndex) {
    // Both size limits and both allocations are settled before the type is added, so a failure
    // cannot leave a type without references. ref must not lie inside m_refs, which may move.
    int32_t t = FindType(type);
    int32_t types = m_typeCount + (t < 0 ? 1 : 0);
    // Reference-list offsets and the name-list offset are 16-bit fields of the map.
    if (30 + 8 * int64_t(types) + 12 * int64_t(m_refCount + 1) > 0xFFFF) return kRezTooLarge;
    if (m_refCount + 1 > m_refCap) {
        int32_t cap = std::max(m_refCap * 2, 16);
        RefEntry* n = static_cast<RefEntry*>(ZPRealloc(m_refs, sizeof(RefEntry) * size_t(cap)));
        if (!n) return kRezNoMemory;
        m_refs = n;
        m_refCap = cap;
    }
    if (t < 0) {
        if (m_typeCount + 1 > m_typeCap) {
            int32_t cap = std::max(m_typeCap * 2, 8);
            TypeEntry* n = static_cast<TypeEntry*>(ZPRealloc(m_types, sizeof(TypeEntry) * size_t(cap)));
            if (!n) return kRezNoMemory;
            m_types = n;
            m_typeCap = cap;
        }
        // The new type's references begin at the end of the typed references (before any
        // removed copies, which stay last).
        int32_t end = 0;
        for (int32_t i = 0; i < m_typeCount; i++) end = std::max(end, m_types[i].first + m_types[i].count);
        t = m_typeCount++;
        m_types[t] = TypeEntry{type, 0, end};
        m_typesMinusOne = int16_t(m_typeCount - 1);
    }
    int32_t at = m_types[t].first + m_types[t].count;
    // Opens a gap that also shifts the types stored behind and the removed copies at the end.
    memmove(m_refs + at + 1, m_refs + at, sizeof(RefEntry) * size_t(m_refCount - at));
    m_refs[at] = ref;
    m_refCount++;
    m_types[t].count++;
    // With A at 0 to 1 and B at 2, a new reference of A goes to 2 and B then starts at 3. The type
    // itself is left out because a type just added starts at this very index.
    for (int32_t i = 0; i < m_typeCount; i++)
        if (i != t && m_types[i].first >= at) m_types[i].first++;
    m_mapChanged = true;
    *outIndex = at;
    return 0;
}

// Removes the entry only: its name and its handle must already have been dealt with by the caller.
// index is a position in m_refs, and later positions move down by one.
void CRezFmt::DeleteRef(int32_t index, bool keepRemovedCopy) {
    // Copied before the memmove below overwrites the entry.
    RefEntry copy = m_refs[index];
    int32_t t = -1;
    for (int32_t i = 0; i < m_typeCount; i++)
        if (index >= m_types[i].first && index < m_types[i].first + m_types[i].count) t = i;
    memmove(m_refs + index, m_refs + index + 1, sizeof(RefEntry) * size_t(m_refCount - index - 1));
    m_refCount--;
    if (t >= 0) {
        m_types[t].count--;
        for (int32_t i = 0; i < m_typeCount; i++)
            if (m_types[i].first > index) m_types[i].first--;
        // An empty type would be invalid in the map, so it goes together with its last reference.
        if (m_types[t].count < 1) {
            memmove(m_types + t, m_types + t + 1, sizeof(TypeEntry) * size_t(m_typeCount - t - 1));
            m_typeCount--;
            m_typesMinusOne = int16_t(m_typeCount - 1);
        }
    }
    if (keepRemovedCopy && copy.Offset() != kNoData) {
        // A removed copy marks the space the data occupied until the next update.
        copy.data = 0;
        copy.nameOffset = -1;
        copy.SetAttrs(uint8_t((copy.Attrs() | kAttrRemoved) & ~kAttrChanged));
        m_refs[m_refCount++] = copy;  // room: the entry just deleted
    }
    m_mapChanged = true;
}

// Once the entry is in, the map owns the handle and will dispose of it. Nothing reaches the fork
// until UpdateResFile. Duplicates are not refused: the new one goes behind the old one, and
// FindRef keeps finding the first.
ZPErr CRezFmt::AddResource(ZPHandle data, ZPFourCC type, int16_t id, const unsigned char* name) {
    if (!m_mapLoaded) return kFSNotOpen;
    if (m_image) return kFSAccessDenied;
    // Marked as changed and without a place in the data area, which makes the next update append
    // it.
    RefEntry r{id, -1, (uint32_t(kAttrChanged) << 24) | kNoData, data};
    // Checked before the insertion, so a full name list refuses the call and leaves the map as it
    // was.
    if (name && m_nameSize + name[0] + 1 > 0x7FFF) return kRezTooLarge;
    int32_t at;
    ZPErr err = InsertRef(type, r, &at);
    if (err) return err;
    if (name) AppendName(at, name);  // a name that cannot be appended leaves the resource nameless
    if (CheckMap()) return kRezCheckFailed;
    return 0;
}

ZPErr CRezFmt::RemoveResource(ZPFourCC type, int16_t id) {
    int32_t k = FindRef(type, id, nullptr, false);
    if (k < 0) return kRezNotFound;
    if (m_refs[k].data) ZPDisposeHandle(m_refs[k].data);
    // Before DeleteRef, while k still points at this entry.
    RemoveName(k);
    // The copy keeps the old data offset, and the update later leaves that entry's bytes out.
    DeleteRef(k, true);
    return CheckMap() ? kRezCheckFailed : 0;
}

ZPErr CRezFmt::SetResourceName(ZPFourCC type, int16_t id, const unsigned char* name) {
    int32_t k = FindRef(type, id, nullptr, false);
    if (k < 0) return kRezNotFound;
    // The old name's bytes become free, so they count in favour of the new one. Checking the limit
    // before RemoveName means a refused name leaves the old one in place.
    int32_t oldLen = m_refs[k].nameOffset >= 0 ? m_names[m_refs[k].nameOffset] + 1 : 0;
    if (name && name[0] && m_nameSize - oldLen + name[0] + 1 > 0x7FFF) return kRezTooLarge;
    RemoveName(k);
    // A null or empty name only removes the old one.
    if (name && name[0]) {
        ZPErr err = AppendName(k, name);
        if (err) return err;
    }
    m_mapChanged = true;
    return CheckMap() ? kRezCheckFailed : 0;
}

// Only the number changes; the data need not be written again. The new id is not compared with
// those of the type's other resources.
ZPErr CRezFmt::SetResourceID(ZPFourCC type, int16_t id, int16_t newID) {
    int32_t k = FindRef(type, id, nullptr, false);
    if (k < 0) return kRezNotFound;
    m_refs[k].id = newID;
    m_mapChanged = true;
    return 0;
}

// Inserts a second entry under the new type, then deletes the old one. Both share the same handle
// and data offset in between, so the data is neither copied nor disposed of.
ZPErr CRezFmt::SetResourceType(ZPFourCC type, int16_t id, ZPFourCC newType) {
    int32_t k = FindRef(type, id, nullptr, false);
    if (k < 0) return kRezNotFound;
    if (newType == type) return 0;
    unsigned char name[256] = {0};
    bool named = m_refs[k].nameOffset >= 0;
    // Saved before RemoveName, which cuts these bytes out of the list.
    if (named) memcpy(name, m_names + m_refs[k].nameOffset, size_t(m_names[m_refs[k].nameOffset]) + 1);
    RefEntry moved = m_refs[k];
    RemoveName(k);
    moved.nameOffset = -1;
    int32_t at;
    ZPErr err = InsertRef(newType, moved, &at);
    if (err) {
        if (named) AppendName(k, name);
        return err;
    }
    // With A at 0 to 1 and B at 2, moving entry 2 to type A inserts at 2 and pushes the old entry
    // to 3. Moving entry 0 to type B inserts at 3, the old one stays at 0, and deleting it brings
    // the new one down to 2.
    int32_t old = at <= k ? k + 1 : k;  // the old entry moved up when the new one went before it
    // No removed copy this time: the moved entry still uses the data.
    DeleteRef(old, false);
    if (at > old) at--;
    if (named) AppendName(at, name);
    return CheckMap() ? kRezCheckFailed : 0;
}

ZPErr CRezFmt::ChangedResource(ZPFourCC type, int16_t id) {
    int32_t k = FindRef(type, id, nullptr, false);
    if (k < 0) return kRezNotFound;
    m_refs[k].SetAttrs(m_refs[k].Attrs() | kAttrChanged);
    // The update takes changed data from memory only, so it has to be loaded. A caller normally
    // edits the handle and then calls this.
    if (!m_refs[k].data) LoadData(k, false);
    return 0;
}

// Finds the owner by comparing handles and sets the caller's variable to 0. A handle that is not
// in this map is left alone, which lets the chain try the next source.
ZPErr CRezFmt::ReleaseResource(ZPHandle* h) {
    if (!h || !*h || !m_refs) return kRezNotFound;
    for (int32_t k = 0; k < m_refCount; k++)
        if (m_refs[k].data == *h) {
            ZPDisposeHandle(m_refs[k].data);
            *h = 0;
            return 0;
        }
    return kRezNotFound;
}

void CRezFmt::PurgeResources() {
    bool any = false;
    for (int32_t k = 0; k < m_refCount; k++) {
        RefEntry& r = m_refs[k];
        // Only data that can be read again is given up: changed data and data never written exist
        // nowhere else, and a locked handle is in use.
        if (r.data && !(r.Attrs() & kAttrChanged) && !ZPIsHandleLocked(r.data) && r.Offset() != kNoData) {
            ZPMarkHandlePurgeable(r.data);
            any = true;
        }
    }
    if (any) ZPPurgeHandles(0x7FFFFFFF);
}

// Reads the fork's bytes into a temporary handle and copies them into the old one, so the handle
// value stays the same for its holders. Edits not yet written are lost. After a read or allocation
// error the old handle has been disposed of.
ZPErr CRezFmt::ReloadResource(ZPHandle h) {
    if (!h) return kRezNotFound;
    for (int32_t k = 0; k < m_refCount; k++) {
        RefEntry& r = m_refs[k];
        if (r.data != h) continue;
        ZPHandle fresh;
        ZPErr err = ReadEntry(k, &fresh);
        if (err) {
            ZPDisposeHandle(r.data);
            return err;
        }
        uint64_t len = ZPGetHandleSize64(fresh);
        err = ZPReallocateHandle(h, len);
        if (!err && !ZPIsHandlePurged(h)) {
            void* dst = ZPLockHandle(h);
            const void* src = ZPLockHandle(fresh);
            if (dst && src) memcpy(dst, src, len);
            ZPUnlockHandle(fresh);
            ZPUnlockHandle(h);
        }
        ZPDisposeHandle(fresh);
        if (err) {
            ZPDisposeHandle(r.data);
            return kRezNoMemory;
        }
        return 0;
    }
    return kRezNotFound;
}

// The flags are tested as well because ChangedResource marks only the reference and leaves
// m_mapChanged alone.
bool CRezFmt::NeedsUpdate() {
    if (m_mapChanged) return true;
    for (int32_t k = 0; k < m_refCount; k++)
        if (m_refs[k].Attrs() & (kAttrChanged | kAttrRemoved)) return true;
    return false;
}

// Records the code page of the texts and does not convert them. It writes the fork immediately,
// along with whatever other edits are pending.
void CRezFmt::SetCodePage(uint16_t codePage) {
    m_codePage = codePage;
    const ZPFourCC tag = ZPMakeFourCC("ZPcs");
    int32_t k = FindRef(tag, 0, nullptr, false);
    if (k >= 0) {
        ZPHandle h = LoadData(k, false);
        // An existing tag may have another size, so it is set to the two bytes that
        // ReadCodePageTag expects.
        if (h && ZPSetHandleSize(h, 2) == 0) {
            uint8_t* p = static_cast<uint8_t*>(ZPLockHandle(h));
            if (p) {
                ZPPutBE16(p, codePage);
                ZPUnlockHandle(h);
            }
            m_refs[k].SetAttrs(m_refs[k].Attrs() | kAttrChanged);
        }
    } else {
        ZPHandle h = ZPNewHandle(2);
        uint8_t* p = h ? static_cast<uint8_t*>(ZPLockHandle(h)) : nullptr;
        if (p) {
            ZPPutBE16(p, codePage);
            ZPUnlockHandle(h);
            if (AddResource(h, tag, 0, nullptr)) ZPDisposeHandle(h);
        } else if (h) {
            ZPDisposeHandle(h);
        }
    }
    UpdateResFile();
}

// ---------------------------------------------------------------------------------------------
// Writing
//
// The update plans where each entry goes: entries sorted by data offset are packed towards the
// start (removed ones dropped, same-size changes kept in place, grown or added ones appended in
// reference-list order), then the map follows the data. A disk file is written as a new file
// that replaces the old one only once it is complete, so a failing write never leaves a map
// that points at data already moved; other files (memory images) are compacted in place.

namespace {
// Entries are identified by their index in m_refs, so references may be deleted only after the
// plan has been carried out.
struct PlanEntry {
    int32_t ref;
    uint32_t newOffset;
    int64_t oldPos;   // fork position of the old length word, -1 when none
    uint32_t length;  // bytes of data
    bool fromMemory;  // data from the loaded handle
    bool dataOnly;    // same size and in place: only the data bytes are rewritten
};
}  // namespace

// Writes the map behind dataLength bytes of data and then the header. It takes the offsets from
// m_refs as they are, so the data must be in its final place first.
ZPErr CRezFmt::WriteMap(int64_t dataLength) {
    // Removed copies never reach the file.
    const int32_t types = m_typeCount;
    int32_t refs = 0;
    for (int32_t t = 0; t < types; t++) refs += m_types[t].count;
    const int64_t lists = 8 * int64_t(types) + 12 * int64_t(refs);
    if (30 + lists > 0xFFFF || m_nameSize > 0x7FFF) return kRezTooLarge;
    int64_t mapOffset = int64_t(m_header[0]) + dataLength;
    int64_t mapLength = 30 + lists + m_nameSize;
    if (mapOffset + mapLength > 0x7FFFFFFF) return kRezTooLarge;
    std::vector<uint8_t> map(static_cast<size_t>(mapLength));
    uint8_t* p = map.data();
    m_header[1] = int32_t(mapOffset);
    m_header[2] = int32_t(dataLength);
    m_header[3] = int32_t(mapLength);
    m_typeListOffset = 28;
    // With 2 types and 3 references this is 30 + 16 + 36 = 82, the same layout that ReadMapCommon
    // takes apart.
    m_nameListOffset = uint16_t(30 + lists);
    m_typesMinusOne = int16_t(types - 1);
    // The first 16 bytes of the map repeat the header; the 8 bytes after them are written back as
    // they were read.
    for (int i = 0; i < 4; i++) ZPPutBE32(m_mapHeader + 4 * i, uint32_t(m_header[i]));
    memcpy(p, m_mapHeader, 24);
    ZPPutBE16(p + 24, m_typeListOffset);
    ZPPutBE16(p + 26, m_nameListOffset);
    ZPPutBE16(p + 28, uint16_t(m_typesMinusOne));
    uint8_t* te = p + 30;
    uint8_t* re = te + 8 * types;
    int32_t k = 0;
    for (int32_t t = 0; t < types; t++) {
        ZPPutBE32(te, m_types[t].type);
        ZPPutBE16(te + 4, uint16_t(m_types[t].count - 1));
        // Counts from the start of the type list. k numbers the references as they are written,
        // type by type, and may differ from their positions in m_refs.
        ZPPutBE16(te + 6, uint16_t(2 + 8 * types + 12 * k));
        te += 8;
        for (int32_t i = m_types[t].first; i < m_types[t].first + m_types[t].count; i++, k++) {
            const RefEntry& r = m_refs[i];
            ZPPutBE16(re, uint16_t(r.id));
            ZPPutBE16(re + 2, uint16_t(r.nameOffset));
            ZPPutBE32(re + 4, r.attrOffset);
            ZPPutBE32(re + 8, 0);
            re += 12;
        }
    }
    // After the last reference re points exactly at the name-list offset computed above.
    if (m_nameSize) memcpy(re, m_names, size_t(m_nameSize));
    ZPErr err = ForkWrite(mapOffset, p, mapLength);
    // The header goes last, so it starts to point at the new map only after the map has been
    // written.
    if (!err) err = ForkWrite(0, p, 16);
    // Cuts off what is left of a longer earlier version. Files that cannot be cut are accepted
    // with their old tail, which the header does not refer to.
    if (!err && m_file) err = m_file->SetEOF(m_forkBase + mapOffset + mapLength);
    if (err == kFSNotImplemented) err = 0;
    if (!err) {
        ZPLogHook(4, "CRezFmt: Update ResMap: Map=%ld@%ld Data=%ld@%ld", long(mapLength), long(mapOffset),
                          long(dataLength), long(m_header[0]));
        m_mapChanged = false;
    }
    return err;
}

ZPErr CRezFmt::UpdateResFile() {
    if (!m_file) return m_image ? kFSAccessDenied : kFSNotFound;
    if (!m_mapLoaded) return kFSNotOpen;
    if (m_readOnly) return kFSAccessDenied;
    // Refuse before anything moves when the map could not be written.
    {
        int32_t refs = 0;
        for (int32_t t = 0; t < m_typeCount; t++) refs += m_types[t].count;
        if (30 + 8 * int64_t(m_typeCount) + 12 * int64_t(refs) > 0xFFFF || m_nameSize > 0x7FFF) return kRezTooLarge;
    }
    // Only a disk file whose whole fork 0 is the resource fork may be replaced. With a base or a
    // fixed length the file holds other bytes too, and a new file made from the fork alone would
    // lose them.
    bool rewrite = (m_file->GetKind() & kFileKindDisk) && m_forkBase == 0 && m_forkLength < 0 &&
                   m_file->GetFork() == 0;
    ZPErr err = rewrite ? UpdateByRewrite() : UpdateToFile(m_file, true);
    if (!err && CheckMap()) err = kRezCheckFailed;
    return err;
}

// Plans the new layout and writes it to target: in place (target is the fork's own file) or
// into a fresh file (the data of unchanged entries copied over from the fork).
ZPErr CRezFmt::UpdateToFile(CFile* target, bool inPlace) {
    // Sorting by offset lets the fork be packed in one pass from front to back. Entries without
    // data sort last and are skipped in that pass.
    std::vector<int32_t> order;
    order.reserve(size_t(m_refCount));
    for (int32_t k = 0; k < m_refCount; k++) order.push_back(k);
    std::stable_sort(order.begin(), order.end(),
                     [this](int32_t a, int32_t b) { return m_refs[a].Offset() < m_refs[b].Offset(); });
    std::vector<uint8_t> buf(kCopyBuffer);
    // The old layout is taken down now; the reads below need it, while WriteMap will overwrite the
    // header fields.
    const int64_t dataStart = m_header[0];
    const int64_t dataEnd = dataStart + m_header[2];
    int64_t next = 0;
    bool sawRemoved = false;
    bool tooLarge = false;
    std::vector<PlanEntry> plan;
    std::vector<uint8_t> changedAfter(size_t(m_refCount), 0);

    // Compaction pass: entries already in the data area, in ascending order.
    for (int32_t k : order) {
        RefEntry& r = m_refs[k];
        if (r.Offset() == kNoData) continue;
        int64_t pos = dataStart + r.Offset();
        if (pos + 4 > dataEnd) return kRezBadMap;
        uint8_t lw[4];
        int64_t got;
        ZPErr err = ForkRead(pos, lw, 4, &got);
        if (err) return err;
        if (got < 4) return kRezBadMap;
        uint32_t L = ZPGetBE32(lw);
        if (int64_t(L) > dataEnd - pos - 4) return kRezBadMap;
        ZPLogHook(5, "CRezFmt: %5d: O=%6ld l=%6ld", r.id, long(pos), long(L));
        uint32_t occupies = 0;
        // True while nothing before this entry has shrunk or vanished. Such an entry need not be
        // moved when the fork is updated in place.
        bool inPlaceEntry = r.Offset() == next;
        if (r.Attrs() & kAttrRemoved) {
            sawRemoved = true;
            m_mapChanged = true;
        } else if ((r.Attrs() & kAttrChanged) && r.data) {
            uint64_t N = ZPGetHandleSize64(r.data);
            // A grown entry written at its old place would run over the following one, which has
            // not been moved yet. It gives up its place and is appended.
            if (N > L) {
                changedAfter[size_t(k)] = 1;  // appended in the next pass
                m_mapChanged = true;
            } else {
                plan.push_back(PlanEntry{k, uint32_t(next), pos, uint32_t(N), true, N == L && inPlaceEntry});
                if (!(N == L && inPlaceEntry)) m_mapChanged = true;
                occupies = uint32_t(N) + 4;
            }
        } else {
            // Example: data of 10, 6 and 20 bytes lies at offsets 0, 14 and 24. If the second is
            // removed, the third moves to 14 and next becomes 14 + 24 = 38.
            plan.push_back(PlanEntry{k, uint32_t(next), pos, L, false, false});
            if (!inPlaceEntry) m_mapChanged = true;
            occupies = L + 4;
        }
        // A removed or grown entry occupies 0 bytes, so the next one gets the same offset. The
        // grown one receives its real offset in the append pass.
        r.SetOffset(uint32_t(next));
        next += occupies;
    }
    // Append pass: added and grown entries, in reference-list order.
    for (int32_t k = 0; k < m_refCount; k++) {
        RefEntry& r = m_refs[k];
        if (r.Attrs() & kAttrRemoved) continue;
        // Needs data in memory; an entry with neither a place nor loaded data has nothing to
        // write.
        bool appended = changedAfter[size_t(k)] || (r.Offset() == kNoData && r.data);
        if (!appended) continue;
        ZPLogHook(5, "CRezFmt: %5d: ", r.id);
        m_mapChanged = true;
        uint64_t N = ZPGetHandleSize64(r.data);
        // Two limits: the offset must fit below the 24-bit marker, and the end of the data must
        // stay within a signed 32-bit header word.
        if (next < int64_t(kNoData) && next + 4 + int64_t(N) <= 0x7FFFFFFF - dataStart) {
            plan.push_back(PlanEntry{k, uint32_t(next), -1, uint32_t(N), true, false});
            r.SetOffset(uint32_t(next));
            next += int64_t(N) + 4;
        } else {
            // The entry stays in memory as unwritten. The others are still saved, and kRezTooLarge
            // is returned at the end.
            r.SetOffset(kNoData);
            ZPLogHook(5, "CRezFmt: Expanded resource too large");
            tooLarge = true;
        }
    }

    // Execute the plan. Entries only move towards the start in ascending order, so copying
    // front to back never overwrites data not yet moved.
    CFile* saveFile = m_file;
    int64_t saveBase = m_forkBase;
    // Up to this point the fork has only been read. Packed entries come first in the plan and
    // appended ones last, so the space that appended data covers has already been vacated.
    for (const PlanEntry& e : plan) {
        RefEntry& r = m_refs[e.ref];
        int64_t dst = dataStart + e.newOffset;
        ZPErr err = 0;
        uint8_t lw[4];
        ZPPutBE32(lw, e.length);
        if (e.fromMemory) {
            const void* src = ZPLockHandle(r.data);
            // An empty handle may lock to a null pointer, which is fine when there is nothing to
            // copy.
            if (!src && e.length) return kRezNoMemory;
            if (inPlace) {
                // The length word is already correct and the entry has not moved, so only its
                // bytes are replaced; the map can stay as it is too.
                if (e.dataOnly) {
                    ZPLogHook(5, "CRezFmt: Replace %ld bytes at %ld", long(e.length), long(dst + 4));
                    err = ForkWrite(dst + 4, src, e.length);
                } else {
                    ZPLogHook(5, "CRezFmt: Write %ld bytes @%ld", long(e.length), long(dst));
                    err = ForkWrite(dst, lw, 4);
                    if (!err) err = ForkWrite(dst + 4, src, e.length);
                }
            } else {
                err = target->WriteAt(lw, 4, dst, kSeekAbs);
                if (!err && e.length) err = target->WriteAt(src, e.length, dst + 4, kSeekAbs);
            }
            ZPUnlockHandle(r.data);
            // Cleared only after the write has succeeded, so data that failed to reach the file is
            // still marked as changed.
            if (!err) r.SetAttrs(uint8_t(r.Attrs() & ~kAttrChanged));
        } else if (!inPlace || e.oldPos != dst) {
            if (inPlace) {
                ZPLogHook(5, "CRezFmt: L=%ld", long(e.length));
                ZPLogHook(5, "CRezFmt: Move %ld from %ld to %ld", long(e.length), long(e.oldPos + 4), long(dst + 4));
                // May overlap the old entry, but dst lies below oldPos, so these 4 bytes end
                // before the data at oldPos + 4 that is still to be read.
                err = ForkWrite(dst, lw, 4);
            } else {
                err = target->WriteAt(lw, 4, dst, kSeekAbs);
            }
            int64_t done = 0;
            while (!err && done < e.length) {
                // Pieces go front to back, each read before lower bytes are overwritten, so
                // overlapping moves work. 25000 bytes go as 10240, 10240 and 4520.
                int64_t piece = std::min<int64_t>(kCopyBuffer, e.length - done), got;
                err = ForkRead(e.oldPos + 4 + done, buf.data(), piece, &got);
                if (!err && got < piece) err = kRezBadMap;
                if (err) break;
                ZPLogHook(6, "CRezFmt: R:%ld@%ld ", long(piece), long(e.oldPos + 4 + done));
                ZPLogHook(6, "CRezFmt: W:%ld@%ld ", long(piece), long(dst + 4 + done));
                err = inPlace ? ForkWrite(dst + 4 + done, buf.data(), piece)
                              : target->WriteAt(buf.data(), piece, dst + 4 + done, kSeekAbs);
                done += piece;
            }
        }
        if (err) return err;
    }
    if (sawRemoved) {
        // Backwards, so that deleting one entry does not shift those still to be looked at. This
        // had to wait for the plan, whose entries are indexes into m_refs.
        for (int32_t k = m_refCount - 1; k >= 0; k--)
            if (m_refs[k].Attrs() & kAttrRemoved) {
                ZPLogHook(5, "CRezFmt: %5d: Delref\n", m_refs[k].id);
                memmove(m_refs + k, m_refs + k + 1, sizeof(RefEntry) * size_t(m_refCount - k - 1));
                m_refCount--;
                for (int32_t t = 0; t < m_typeCount; t++)
                    if (m_types[t].first > k) m_types[t].first--;
            }
    }
    ZPErr err = 0;
    if (m_mapChanged || !inPlace) {
        if (!inPlace) {
            // WriteMap writes through m_file, so the target takes its place for this one call.
            // Until now m_file had to be the old file, from which ForkRead copied the data. Both
            // fields are put back even if the write fails.
            m_file = target;
            m_forkBase = 0;
        }
        err = WriteMap(next);
        if (!inPlace) {
            m_file = saveFile;
            m_forkBase = saveBase;
        }
    }
    if (err) return err;
    return tooLarge ? kRezTooLarge : 0;
}

// Writes the whole fork into a new file beside the old one and renames it over the old file.
// The old file and the in-memory map stay as they were when anything fails.
ZPErr CRezFmt::UpdateByRewrite() {
    char path[256];
    ZPErr err = m_file->GetPath(path, sizeof path);
    if (err) return err;
    char tmpPath[256];
    // The suffix has 5 characters, so a path of at most 250 leaves room for the terminator. The
    // new file lies in the same folder as the old one.
    if (strlen(path) + 5 >= sizeof tmpPath) return kFSOverflow;
    snprintf(tmpPath, sizeof tmpPath, "%s.new~", path);

    // Snapshot of what the update changes, to restore on failure.
    std::vector<TypeEntry> types(m_types, m_types + m_typeCount);
    // The copies share the data handles with m_refs, which works because the update disposes of
    // none. The names are not saved, since the update does not change them.
    std::vector<RefEntry> refs(m_refs, m_refs + m_refCount);
    int32_t header[4];
    memcpy(header, m_header, sizeof header);
    uint8_t mapHeader[24];
    memcpy(mapHeader, m_mapHeader, sizeof mapHeader);
    const uint16_t tlo = m_typeListOffset, nlo = m_nameListOffset;
    const int16_t tmo = m_typesMinusOne;
    const bool mapChanged = m_mapChanged;
    // Puts back offsets and flags, so the changes count as pending again and a later update can
    // repeat them. The arrays never shrink during an update, so the saved entries fit.
    auto restore = [&]() {
        memcpy(m_types, types.data(), sizeof(TypeEntry) * types.size());
        m_typeCount = int32_t(types.size());
        memcpy(m_refs, refs.data(), sizeof(RefEntry) * refs.size());
        m_refCount = int32_t(refs.size());
        memcpy(m_header, header, sizeof header);
        memcpy(m_mapHeader, mapHeader, sizeof mapHeader);
        m_typeListOffset = tlo;
        m_nameListOffset = nlo;
        m_typesMinusOne = tmo;
        m_mapChanged = mapChanged;
    };

    CDiskFile* tmp = NewDiskFile();
    if (!tmp) return kFSNoMemory;
    err = tmp->SetFolderPath(tmpPath);
    if (err == kFSNotFound) err = 0;  // the file itself does not exist yet
    if (!err) {
        char folder[256], name[64];
        ZPSplitPath(tmpPath, folder, name);
        err = tmp->SetFolderPath(folder);
        if (!err) err = tmp->SetName(name, false);
    }
    // A file of this name can be left from an interrupted update; Create would be refused while it
    // exists.
    if (!err && tmp->Exists()) tmp->Delete();
    if (!err) err = tmp->Create();
    if (!err) err = tmp->Open(fsRead | fsWrite, 3);
    // The reserved bytes after the header are carried over as they are.
    if (!err && m_header[0] > 16) {
        std::vector<uint8_t> area(size_t(m_header[0]) - 16);
        int64_t got;
        err = ForkRead(16, area.data(), int64_t(area.size()), &got);
        if (!err && got < int64_t(area.size())) err = kRezBadMap;
        if (!err) err = tmp->WriteAt(area.data(), int64_t(area.size()), 16, kSeekAbs);
    }
    if (!err) {
        bool forced = m_mapChanged;
        m_mapChanged = true;  // the new file always gets its map
        err = UpdateToFile(tmp, false);
        if (err && !forced) m_mapChanged = mapChanged;
    }
    // Flushed and closed before the swap, and an error from either stops it, so the old file is
    // replaced only by one that was written completely.
    if (!err) err = tmp->Flush();
    ZPErr closeErr = tmp->Close();
    if (!err) err = closeErr;
    if (!err) {
        // Swap the files: close ours, rename the new one over it, open it again.
        m_file->Close();
        err = ZPReplaceFile(tmpPath, path);
        // Opened again even if the replacement failed, because the object goes on using m_file.
        // The first error is the one returned.
        ZPErr reopen = m_file->Open(fsRead | fsWrite, 2);
        if (reopen) reopen = m_file->Open(fsRead, 2);
        if (!err) err = reopen;
    }
    if (err) {
        restore();
        // Leaves no unfinished file beside the original.
        if (tmp->Exists()) tmp->Delete();
    }
    tmp->Release();
    return err;
}
