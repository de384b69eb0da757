// CRoot and the generic operations of CFile: standard-location search, private copies,
// copying, identities and the default answers of the abstract file.
#include "zp/zp_file.h"

#include "zp/zp_task.h"
#include "zp/zp_mem.h"
#include "zp/zp_volume.h"

#include <cstring>

std::atomic<long> CRoot::s_live{0};

void* CRoot::NewZeroed(size_t size) {
    void* p = ZPMalloc(size ? size : 1);
    if (p) memset(p, 0, size);
    return p;
}

void CRoot::operator delete(void* p) noexcept {
    if (p) ZPFree(p);
}

namespace {
std::atomic<int32_t> g_defaultUseWorkers{1};
}

void CFile::SetDefaultUseWorkers(bool on) { g_defaultUseWorkers = on ? 1 : 0; }

CFile::CFile() : m_useWorkers(g_defaultUseWorkers.load()) {}

CFile::~CFile() {
    ZPFree(m_location);
    m_location = nullptr;
}

void CFile::CallIdle() {
    if (m_useWorkers && ZPTaskCurrent()) ZPTaskYield();
}

ZPErr CFile::EnsureLocation() {
    if (!m_location) {
        m_location = static_cast<Location*>(ZPCalloc(1, sizeof(Location)));
        if (!m_location) return kFSNoMemory;
    }
    memset(m_location, 0, sizeof(Location));
    return 0;
}

ZPErr CFile::SetStandardFolder(int32_t kind) {
    char path[256];
    ZPErr err;
    switch (kind) {
        case kFolderDocumentsOrApp:
            err = GetDocumentsFolder(path, sizeof path);
            break;
        case kFolderApp:
        case kFolderApp2:
            err = GetAppFolderPath(path, sizeof path);
            break;
        case kFolderAppDriveRoot:
            err = 0;
            strcpy(path, "/");
            break;
        case kFolderTemp:
            err = GetTempFolder(path, sizeof path);
            break;
        default:
            return kFSNotImplemented;
    }
    if (err) return err;
    return SetFolderPath(path);
}

ZPErr CFile::Locate(const char* subfolder, const char* name) {
    ZPErr err = EnsureLocation();
    if (err) return err;
    bool hasSub = subfolder && *subfolder;
    for (int32_t k = 1; k <= 9; k++) {
        err = SetStandardFolder(k);
        if (!err && k != 5 && k != 7 && k != 8 && k != 9 && *ProductFolderName())
            err = EnterSubfolder(ProductFolderName(), false);
        if (!err && k != 9 && hasSub) err = EnterSubfolder(subfolder, false);
        if (!err) err = SetName(name, false);
        if (!err && !Exists()) err = kFSNotFound;
        if (!err) {
            if (!m_location && (err = EnsureLocation())) return err;
            m_location->kind = k;
            if (hasSub) {
                strncpy(m_location->subfolder, subfolder, 63);
                m_location->subfolder[63] = 0;
            }
            return 0;
        }
    }
    return err;
}

static void PToC(const unsigned char* p, char* out, size_t max) {
    size_t n = p ? p[0] : 0;
    if (n > max) n = max;
    if (n) memcpy(out, p + 1, n);
    out[n] = 0;
}

ZPErr CFile::LocateP(const unsigned char* subfolder, const unsigned char* name) {
    char s[64], n[256];
    PToC(subfolder, s, 63);
    PToC(name, n, 255);
    return Locate(subfolder ? s : nullptr, n);
}

ZPErr CFile::CreateLocal(const char* subfolder, const char* name) {
    ZPErr err = EnsureLocation();
    if (err) return err;
    err = SetDocumentsFolder();
    if (*ProductFolderName()) {
        if (!SetName(ProductFolderName(), false)) CreateFolder();
        err = EnterSubfolder(ProductFolderName(), false);
    }
    bool hasSub = subfolder && *subfolder;
    if (hasSub && !err) {
        if (!SetName(subfolder, false)) {
            CreateFolder();
            err = EnterSubfolder(subfolder, false);
        }
    }
    if (!err) {
        err = SetName(name, false);
        if (!err) err = Create();
    }
    if (err) return err;
    if (!Exists()) return kFSNotFound;
    if (!m_location && (err = EnsureLocation())) return err;
    m_location->kind = 1;
    if (hasSub) {
        strncpy(m_location->subfolder, subfolder, 63);
        m_location->subfolder[63] = 0;
    }
    return 0;
}

ZPErr CFile::CreateLocalP(const unsigned char* subfolder, const unsigned char* name) {
    char s[64], n[256];
    PToC(subfolder, s, 63);
    PToC(name, n, 255);
    return CreateLocal(subfolder ? s : nullptr, n);
}

ZPErr CFile::Open(int32_t access, int32_t share) {
    ZPErr first = OpenFile(access, share);
    if (!first || !m_location || m_location->kind == 0 || m_location->kind == 1 || !(access & fsWrite)) return first;
    // Writing a file found in a shared location: work on a private copy.
    CDiskFile* copy = NewDiskFile();
    if (!copy) return first;
    char name[64];
    ZPErr err = GetName(name);
    if (!err) err = copy->CreateLocal(m_location->subfolder[0] ? m_location->subfolder : nullptr, name);
    if (!err) err = CopyTo(copy);
    if (!err) err = copy->Open(access, share);
    if (!err) copy->Close();
    ZPFileIdentity id;
    if (!err) err = copy->GetIdentity(&id);
    if (!err) err = SetIdentity(&id);
    if (!err && copy->GetLocation() && (err = EnsureLocation()) == 0) *m_location = *copy->GetLocation();
    if (!err) err = OpenFile(access, share);
    if (!err) m_location->kind = 1;
    copy->Release();
    return err ? first : 0;
}

int32_t CFile::Seek(int32_t offset, int32_t mode) {
    int64_t r = Seek64(offset, mode);
    return r > 0x7FFFFFFF ? -1 : int32_t(r);
}

int32_t CFile::Tell() {
    int64_t r = Tell64();
    return r > 0x7FFFFFFF ? -1 : int32_t(r);
}

ZPErr CFile::ReadAt32(void* buffer, int32_t* length, int32_t offset, int32_t mode) {
    if (!length) return kFSBadArgs;
    int64_t n = *length;
    ZPErr err = ReadAt(buffer, &n, offset, mode);
    *length = int32_t(n);
    return err;
}

ZPErr CFile::ReadAt(void*, int64_t* length, int64_t, int32_t) {
    if (length) *length = 0;
    return kFSBadArgs;
}

ZPErr CFile::WriteAt32(const void* buffer, int32_t length, int32_t offset, int32_t mode) {
    return WriteAt(buffer, length, offset, mode);
}

ZPErr CFile::WriteAt(const void*, int64_t, int64_t, int32_t) { return kFSBadArgs; }

ZPErr CFile::ReadAtExact(void* buffer, int32_t length, int32_t offset, int32_t mode) {
    int32_t n = length;
    ZPErr err = ReadAt32(buffer, &n, offset, mode);
    if (err && err != kFSEOF) return err;
    return n == length ? 0 : kFSInvalidData;
}

int32_t CFile::GetSize32() {
    int64_t s = GetSize();
    return s > 0x7FFFFFFF ? 0x7FFFFFFF : int32_t(s);
}

int64_t CFile::GetSize() {
    ZPEntryInfo info;
    m_lastError = GetEntryInfo(&info, 0);
    return m_lastError ? m_lastError : info.dataSize;
}

int32_t CFile::Reset() {
    m_fork = 0;
    m_lastError = 0;
    return 1;
}

ZPErr CFile::SetIdentity(const ZPFileIdentity* identity) {
    if (!identity) return kFSBadArgs;
    m_useWorkers = (identity->flags & kIdentityUseWorkers) ? 1 : 0;
    return 0;
}

ZPErr CFile::GetIdentity(ZPFileIdentity* identity) {
    if (!identity) return kFSBadArgs;
    memset(identity, 0, sizeof *identity);
    identity->flags = m_useWorkers ? uint32_t(kIdentityUseWorkers) : 0u;
    return 0;
}

ZPErr CFile::TakeIdentity(CFile* other) {
    if (!other) return kFSBadArgs;
    if ((other->GetKind() & GetKind()) != GetKind()) return kFSBadArgs;
    ZPFileIdentity id;
    ZPErr err = other->GetIdentity(&id);
    if (!err) err = SetIdentity(&id);
    if (err) return err;
    if (!other->m_location) {
        ZPFree(m_location);
        m_location = nullptr;
    } else {
        if ((err = EnsureLocation())) return err;
        *m_location = *other->m_location;
    }
    return 0;
}

// Copies the data fork in 64 KB steps; with disk files on both sides the type and creator too.
// Every write is checked: a full disk or a short write fails the copy.
ZPErr CFile::CopyTo(CFile* destination) {
    if (!destination) return kFSBadArgs;
    const int32_t kStep = 65536;
    char* buffer = static_cast<char*>(ZPMalloc(kStep));
    if (!buffer) return kFSNoMemory;
    bool openedSrc = false, openedDst = false;
    ZPErr err = 0;
    if (!IsOpen()) {
        err = Open(fsRead, 0);
        openedSrc = !err;
    }
    if (!err && !destination->IsOpen()) {
        err = destination->Open(fsWrite, 3);
        if (err == kFSNotFound) {
            err = destination->Create();
            if (!err) err = destination->Open(fsWrite, 3);
        }
        openedDst = !err;
    }
    int64_t offset = 0;
    while (!err) {
        int64_t n = kStep;
        ZPErr r = ReadAt(buffer, &n, offset, kSeekAbs);
        if (r && r != kFSEOF) {
            err = r;
            break;
        }
        CallIdle();
        if (n > 0) {
            err = destination->WriteAt(buffer, n, offset, kSeekAbs);
            if (err) break;
            destination->CallIdle();
            offset += n;
        }
        if (r == kFSEOF || n < kStep) break;
    }
    if (!err) err = destination->SetEOF(offset);
    if (!err && (GetKind() & kFileKindDisk) && (destination->GetKind() & kFileKindDisk)) {
        ZPEntryInfo info;
        if (!GetEntryInfo(&info, 3) && (info.type || info.creator))
            err = destination->SetTypeCreator(info.type, info.creator);
    }
    if (openedSrc) Close();
    if (openedDst) {
        ZPErr c = destination->Close();
        if (!err) err = c;
    }
    ZPFree(buffer);
    return err;
}
