// CMemFile: a file image held in a memory handle.
#include "zp/zp_file.h"

#include "zp/zp_mem.h"

#include <algorithm>
#include <cstring>

CMemFile::CMemFile() = default;

CMemFile::~CMemFile() { DropImage(); }

void CMemFile::DropImage() {
    if (m_image && m_ownsImage) ZPDisposeHandle(m_image);
    m_image = 0;
    m_ownsImage = 0;
    m_position = 0;
    m_size = 0;
}

ZPErr CMemFile::AttachHandle(ZPHandle h) {
    DropImage();
    m_image = h;
    m_ownsImage = 0;
    m_size = h ? int64_t(ZPGetHandleSize64(h)) : 0;
    m_lastError = h ? 0 : kFSCannotOpen;
    return m_lastError;
}

ZPErr CMemFile::AdoptHandle(ZPHandle* h) {
    if (!h) return kFSBadArgs;
    ZPErr err = AttachHandle(*h);
    if (!err) {
        m_ownsImage = 1;
        *h = 0;
    }
    return err;
}

ZPHandle CMemFile::DetachHandle() {
    ZPHandle h = m_image;
    m_image = 0;
    m_ownsImage = 0;
    return h;
}

ZPErr CMemFile::LoadFrom(CFile* file) {
    if (!file) return kFSNotOpen;
    m_kind = file->GetKind() & 7;
    ZPFileIdentity id;
    ZPErr err = file->GetIdentity(&id);
    if (!err) err = SetIdentity(&id);
    if (err) return err;
    m_name[0] = m_path[0] = 0;
    if (id.name) {
        strncpy(m_name, id.name, 63);
        m_name[63] = 0;
    }
    if (id.folder) {
        char path[256];
        if (!file->GetPath(path, sizeof path)) {
            strncpy(m_path, path, 255);
            m_path[255] = 0;
        }
    }
    DropImage();
    if (!file->IsOpen()) return kFSNotOpen;
    if (file->Seek(0, kSeekBOF) < 0) return kFSSeekFailed;
    int64_t size = file->GetSize();
    if (size < 0) size = 0;
    m_image = ZPNewHandle64(uint64_t(size));
    if (!m_image) return kFSNoMemory;
    m_ownsImage = 1;
    m_size = size;
    char* p = static_cast<char*>(ZPLockHandle(m_image));
    int64_t done = 0;
    while (!err && done < size) {
        int32_t n = int32_t(std::min<int64_t>(size - done, 0x7FFFFFFF));
        err = file->Read(p + done, &n);
        if (n <= 0 && !err) err = kFSReadErr;  // no progress: stop rather than spin
        if (err == kFSEOF && n > 0) err = 0;
        done += n > 0 ? n : 0;
        if (err == kFSEOF && done < size) err = kFSReadErr;
    }
    ZPUnlockHandle(m_image);
    if (err) {
        DropImage();
        m_size = 0;
    }
    return err;
}

ZPErr CMemFile::Read(void* buffer, int32_t* length) {
    if (!buffer || !length) return kFSBadArgs;
    if (*length < 0) {
        *length = 0;
        return kFSBadArgs;
    }
    if (!m_image) {
        *length = 0;
        return m_lastError = kFSReadErr;
    }
    int64_t n = *length;
    int64_t remaining = m_size - m_position;
    if (remaining < n) {
        n = remaining < 0 ? 0 : remaining;
        m_lastError = kFSEOF;
    } else {
        m_lastError = 0;
    }
    if (n > 0) {
        const char* p = static_cast<const char*>(ZPLockHandle(m_image));
        if (!p) {
            *length = 0;
            return m_lastError = kFSNoMemory;
        }
        memcpy(buffer, p + m_position, size_t(n));
        ZPUnlockHandle(m_image);
        m_position += n;
    }
    *length = int32_t(n);
    return m_lastError;
}

ZPErr CMemFile::Write(const void* buffer, int32_t length) {
    if (length < 0) return kFSBadArgs;
    if (!m_image) return kFSNotOpen;
    if (length == 0) return 0;
    if (m_position == m_size) {
        if (ZPAppendToHandle(buffer, m_image, uint64_t(length))) return kFSNoMemory;
        m_size += length;
        m_position += length;
        return 0;
    }
    if (m_position + length > m_size) {
        ZPErr err = SetEOF(m_position + length);
        if (err) return err;
    }
    char* p = static_cast<char*>(ZPLockHandle(m_image));
    if (!p) return kFSNoMemory;
    memcpy(p + m_position, buffer, size_t(length));
    ZPUnlockHandle(m_image);
    m_position += length;
    return 0;
}

ZPErr CMemFile::SetEOF(int64_t length) {
    if (length < 0) return kFSBadArgs;
    if (!m_image) return kFSNotOpen;
    if (length == m_size) return 0;
    if (ZPSetHandleSize64(m_image, uint64_t(length))) return kFSNoMemory;
    m_size = length;
    if (m_position > m_size) m_position = m_size;
    return 0;
}

int64_t CMemFile::Seek64(int64_t offset, int32_t mode) {
    int64_t r;
    switch (mode) {
        case kSeekBOF: r = offset; break;
        case kSeekREL: r = m_position + offset; break;
        case kSeekEOF: r = m_size + offset; break;
        default: m_lastError = kFSNotImplemented; return -1;
    }
    if (r < 0) {
        m_lastError = kFSSeekFailed;
        return -1;
    }
    if (r > m_size && !m_ownsImage) {
        ZPErr err = SetEOF(r);
        if (err) {
            m_lastError = err;
            return -1;
        }
    }
    m_position = r;
    return r;
}

ZPErr CMemFile::Close(int32_t) {
    m_position = 0;
    return m_image ? 0 : kFSNotOpen;
}

// Positioned transfers keep the current position (mode 3) or move it like Read and Write.
ZPErr CMemFile::ReadAt(void* buffer, int64_t* length, int64_t offset, int32_t mode) {
    if (!length) return kFSBadArgs;
    int64_t save = m_position;
    int64_t at = mode == kSeekREL ? m_position + offset : mode == kSeekEOF ? m_size + offset : offset;
    if (mode < 0 || mode > 3 || at < 0 || *length < 0 || *length > 0x7FFFFFFF) {
        *length = 0;
        return kFSBadArgs;
    }
    m_position = at;
    int32_t n = int32_t(*length);
    ZPErr err = Read(buffer, &n);
    *length = n;
    if (mode == kSeekAbs) m_position = save;
    return err;
}

ZPErr CMemFile::ReadAt32(void* buffer, int32_t* length, int32_t offset, int32_t mode) {
    if (!length) return kFSBadArgs;
    int64_t n = *length;
    ZPErr err = ReadAt(buffer, &n, offset, mode);
    *length = int32_t(n);
    return err;
}

ZPErr CMemFile::WriteAt(const void* buffer, int64_t length, int64_t offset, int32_t mode) {
    int64_t save = m_position;
    int64_t at = mode == kSeekREL ? m_position + offset : mode == kSeekEOF ? m_size + offset : offset;
    if (mode < 0 || mode > 3 || at < 0 || length < 0 || length > 0x7FFFFFFF) return kFSBadArgs;
    if (!m_image) return kFSNotOpen;
    if (at > m_size) {
        ZPErr err = SetEOF(at);
        if (err) return err;
    }
    m_position = at;
    ZPErr err = Write(buffer, int32_t(length));
    if (mode == kSeekAbs) m_position = save;
    return err;
}

ZPErr CMemFile::WriteAt32(const void* buffer, int32_t length, int32_t offset, int32_t mode) {
    return WriteAt(buffer, length, offset, mode);
}

ZPErr CMemFile::GetName(char* out) {
    if (!out) return kFSOverflow;
    strcpy(out, m_name);
    return 0;
}

ZPErr CMemFile::GetNameP(unsigned char* out) {
    if (!out) return kFSOverflow;
    size_t n = strlen(m_name);
    out[0] = uint8_t(n);
    memcpy(out + 1, m_name, n);
    return 0;
}

ZPErr CMemFile::GetPath(char* out, int32_t capacity) {
    if (!out || capacity <= 0) return kFSOverflow;
    size_t n = std::min<size_t>(strlen(m_path), size_t(capacity - 1));
    memcpy(out, m_path, n);
    out[n] = 0;
    return 0;
}

ZPErr CMemFile::GetPathP(unsigned char* out, int32_t capacity) {
    if (!out || capacity <= 0) return kFSOverflow;
    size_t n = std::min<size_t>({strlen(m_path), size_t(capacity), 255});
    out[0] = uint8_t(n);
    memcpy(out + 1, m_path, n);
    return 0;
}

ZPErr CMemFile::GetIdentity(ZPFileIdentity* identity) {
    ZPErr err = CFile::GetIdentity(identity);
    if (err) return err;
    identity->fork = m_fork;
    identity->name = m_name;
    identity->folder = m_path;
    return 0;
}

ZPErr CMemFile::ReadLine(char* buffer, int32_t* length) {
    if (!buffer || !length) return kFSBadArgs;
    if (*length < 0) {
        *length = 0;
        return kFSBadArgs;
    }
    if (!m_image) {
        *length = 0;
        return m_lastError = kFSReadErr;
    }
    int32_t cap = *length - 1;
    if (cap < 0) cap = 0;
    m_lastError = 0;
    const char* p = static_cast<const char*>(ZPLockHandle(m_image));
    if (!p) return kFSNoMemory;
    int64_t pos = m_position;
    int32_t n = 0;
    while (pos < m_size && n < cap && p[pos] != '\r' && p[pos] != '\n') buffer[n++] = p[pos++];
    int64_t consumed = n;
    bool lineEnd = false;
    if (pos < m_size && p[pos] == '\r') {
        pos++;
        consumed++;
        lineEnd = true;
    }
    if (pos < m_size && p[pos] == '\n') {
        pos++;
        consumed++;
        lineEnd = true;
    }
    if (*length > 0) buffer[n] = 0;
    if (pos >= m_size && !(n == cap && !lineEnd && pos < m_size)) {
        m_lastError = kFSEOF;
    } else if (n == cap && !lineEnd) {
        m_lastError = kFSOverflow;
        consumed = 0;  // the line can be read again with a larger buffer
    }
    m_position += consumed;
    *length = n;
    ZPUnlockHandle(m_image);
    return m_lastError;
}
