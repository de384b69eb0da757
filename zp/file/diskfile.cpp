// CDiskFile: a file or folder on disk, named by a folder path and an optional name. Every system
// call runs as a file-operation work item (on a "Disk IO" worker while the task waits).
#include "zp/zp_file.h"
#include "zp/zp_endian.h"

#include "file/fs_internal.h"
#include "zp/zp_clock.h"
#include "zp/zp_debug.h"
#include "zp/zp_format.h"
#include "zp/zp_string.h"
#include "zp/zp_task.h"
#include "zp/zp_mem.h"
#include "zp/zp_volume.h"
#include "zp/zp_wait.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {
// Decides just whether a message is printed; the callers return the same error code either way.
bool ReportMissing() { return FileSystemReportMissing(); }
// Turns a length-prefixed string into a C string. At most max bytes are copied and a terminator
// follows, so out must hold max + 1 bytes. The bytes 3, 'a', 'b', 'c' become "abc", and a null p
// gives an empty string.
void PToC(const unsigned char* p, char* out, size_t max) {
    size_t n = p ? std::min<size_t>(p[0], max) : 0;
    if (n) memcpy(out, p + 1, n);
    out[n] = 0;
}
// The reverse of PToC. The length has to fit one byte, so text is cut at 255 or at max, whichever
// is smaller. No terminator is written, and c must not be null.
void CToP(const char* c, unsigned char* out, size_t max) {
    size_t n = std::min<size_t>(strlen(c), std::min<size_t>(max, 255));
    out[0] = uint8_t(n);
    memcpy(out + 1, c, n);
}
}  // namespace

namespace {
// A file operation whose only argument is a path (create, delete, make or remove a folder).
int32_t RunPathOp(ZPFileOpCode code, char* path, bool useWorkers) {
    // Zeroing the whole item first gives the fields this operation does not use a defined value.
    // The result is a raw system error, which callers pass through MapOSError.
    ZPFileOp op = {};
    op.code = code;
    op.buffer = path;
    return ZPRunFileOp(&op, useWorkers);
}

// Fills extra information into an entry that is already listed. The result is dropped on purpose
// of the callers' contract: a listing step still succeeds when this lookup does not.
void AFPOnWorker(const char* path, ZPFolderEntry* out, bool useWorkers) {
    ZPFileOp op = {};
    op.code = kFileOpGetAFPInfo;
    op.buffer = const_cast<char*>(path);
    op.entry = out;
    ZPRunFileOp(&op, useWorkers);
}
}  // namespace

// The object comes from new, so whoever receives it owns it and has to delete it.
CDiskFile* NewDiskFile() { return new CDiskFile; }
CFile* NewFileObject() { return NewDiskFile(); }

CDiskFile::CDiskFile() { Reset(); }

CDiskFile::~CDiskFile() {
    // Reads and writes that workers still run end before the object goes.
    if (ZPTaskCurrent()) (void)ZPWaitUntil([this] { return !m_readsActive && !m_writesActive; }, ZPWaitYield());
    // A destructor has no caller to report to, so the results of Close and ListEnd are ignored.
    // Close leaves cached blocks alone, which is why dropping them is a separate step.
    if (IsOpen()) Close();
    ListEnd();
    DropFileBlocks(this);
}

// ---------------------------------------------------------------------------------------------
// Location

int32_t CDiskFile::Reset() {
    // An open object keeps its location: 0 means nothing was changed, and the setters turn that
    // into kFSAlreadyOpen. A return of 1 means that the listing was ended and that fork, last
    // error, path and position were all cleared.
    if (IsOpen()) return 0;
    ListEnd();
    m_fork = 0;
    m_lastError = 0;
    m_folder[0] = 0;
    m_name[0] = 0;
    m_position = 0;
    return 1;
}

// Volume and folder references name no folder here: the object is left unnamed.
ZPErr CDiskFile::SetFolderByRef(int32_t, int32_t, int32_t) {
    Reset();
    return kFSBadArgs;
}

// Both outcomes are errors, and the code tells them apart: kFSBadArgs means the location was
// cleared, kFSAlreadyOpen that an open object was left as it was.
ZPErr CDiskFile::SetVolumeFolder(int32_t, int32_t) { return Reset() ? kFSBadArgs : kFSAlreadyOpen; }

ZPErr CDiskFile::SetVolume(int32_t) { return Reset() ? kFSBadArgs : kFSAlreadyOpen; }

// Accepts a folder or a file path. If the whole path is no folder, it is split and only the folder
// part has to exist, so a file yet to be created can be named: with /tmp present, "/tmp/new.txt"
// gives the folder /tmp and the name new.txt.
ZPErr CDiskFile::SetFolderPathP(const unsigned char* path) {
    if (!Reset()) return kFSAlreadyOpen;
    if (!path || !path[0]) return kFSBadArgs;
    char p[256];
    PToC(path, p, 255);
    ZPTrimPath(p);
    if (ZPIsFolder(p, m_useWorkers)) {
        strcpy(m_folder, p);
        m_name[0] = 0;
    } else {
        ZPSplitPath(p, m_folder, m_name);
        if (!ZPIsFolder(m_folder, m_useWorkers)) {
            if (ReportMissing()) ZPPrintf("Path (%s) is not a valid directory.\n", m_folder);
            return kFSNotFound;
        }
    }
    return LocationChanged();
}

// A length byte can count to 255, so a longer path is refused here instead of being cut by CToP
// into the path of something else. Null and overlong input return before Reset and leave the
// location unchanged.
ZPErr CDiskFile::SetFolderPath(const char* path) {
    if (!path) return kFSBadArgs;
    if (strlen(path) >= 256) return kFSOverflow;
    unsigned char p[256];
    CToP(path, p, 255);
    return SetFolderPathP(p);
}

ZPErr CDiskFile::SetDrive(int32_t drive) {
    if (!Reset()) return kFSAlreadyOpen;
    char root[256];
    // The root goes into a local buffer and reaches m_folder only after it proves to be a folder.
    // On an error the object therefore stays unnamed, since Reset has already cleared it.
    ZPErr err = ZPGetVolumeRoot(int16_t(drive), root);
    if (err) return err;
    if (!ZPIsFolder(root, m_useWorkers)) {
        if (ReportMissing()) ZPPrintf("Drive %u (%s) is not a valid directory.\n", unsigned(drive), root);
        return kFSNotFound;
    }
    strcpy(m_folder, root);
    return LocationChanged();
}

ZPErr CDiskFile::SetStandardFolder(int32_t kind) {
    if (kind >= 1 && kind <= 4) {
        std::string p = ZPShellFolder(kind);
        if (p.empty() || p.size() > 255) return kFSNotFound;
        ZPErr err = SetFolderPath(p.c_str());
        if (err) return err;
        // SetFolderPath also succeeds when just the parent exists, leaving the last part in
        // m_name. FolderExists is false whenever a name is set, so a standard folder that is
        // absent ends as kFSNotFound here.
        return FolderExists() ? 0 : kFSNotFound;
    }
    if (kind == kFolderApp || kind == kFolderApp2) return SetAppFolder();
    if (kind == kFolderAppDriveRoot) return SetAppDriveRoot();
    return CFile::SetStandardFolder(kind);
}

ZPErr CDiskFile::SetAppFolder() {
    if (!Reset()) return kFSAlreadyOpen;
    ZPErr err = GetAppFolderPath(m_folder, sizeof m_folder);
    if (err) return err;
    return LocationChanged();
}

ZPErr CDiskFile::SetAppDriveRoot() {
    if (!Reset()) return kFSAlreadyOpen;
    char app[256];
    ZPErr err = GetAppFolderPath(app, sizeof app);
    if (err) return err;
    int16_t vol;
    // If either the volume or its root cannot be found, the file system root is used, so a failed
    // lookup is not reported as an error.
    if (ZPGetVolumeOfPath(app, &vol) || ZPGetVolumeRoot(vol, m_folder)) strcpy(m_folder, "/");
    return LocationChanged();
}

// Moves to the parent of m_folder and drops the name: folder /a/b with name c becomes /a, not
// /a/b. The two checks come first, so a refused call changes nothing.
ZPErr CDiskFile::GoUp() {
    if (IsOpen()) return kFSAlreadyOpen;
    if (!m_folder[0]) return kFSNotFound;
    char f[256];
    // Reset empties m_folder, so the path must be copied out beforehand and put back after the
    // cut.
    strcpy(f, m_folder);
    m_name[0] = 0;
    Reset();
    ZPCutToFolder(f);
    strcpy(m_folder, f);
    return LocationChanged();
}

// Appends one name to the current folder. An open object or an empty name is refused without any
// change, but once a join or a folder check fails, Reset clears the whole location, and the caller
// has to set it again.
ZPErr CDiskFile::EnterSubfolder(const char* name, bool noCheck) {
    if (IsOpen()) return kFSAlreadyOpen;
    if (!name || !*name) return kFSNotDirectory;
    if (!m_folder[0]) {
        Reset();
        return kFSBadArgs;
    }
    m_name[0] = 0;
    m_fork = 0;
    // Only the first 63 characters of the name are used.
    char sub[64];
    snprintf(sub, sizeof sub, "%s", name);
    char joined[256];
    // The join works on a copy, so m_folder takes the new path only after the checks have passed.
    strcpy(joined, m_folder);
    if (!ZPJoinPath(joined, sub)) {
        if (ReportMissing()) ZPPrintf("Relative folder change (%s) is not a valid directory.\n", sub);
        Reset();
        return kFSNotFound;
    }
    // With noCheck the folder need not exist yet; the joined path is then accepted without asking
    // the disk.
    if (!noCheck && !ZPIsFolder(joined, m_useWorkers)) {
        if (ReportMissing()) ZPPrintf("Relative folder change (%s) does not exist.\n", joined);
        Reset();
        return kFSNotFound;
    }
    strcpy(m_folder, joined);
    return LocationChanged();
}

// A null name becomes an empty string in PToC, which EnterSubfolder answers with kFSNotDirectory.
// Names are cut to 63 characters.
ZPErr CDiskFile::EnterSubfolderP(const unsigned char* name, bool noCheck) {
    char n[64];
    PToC(name, n, 63);
    return EnterSubfolder(n, noCheck);
}

// Needs a folder to be set first and does not touch the disk. A null name clears m_name, so that
// the object stands for the folder itself.
ZPErr CDiskFile::SetName(const char* name, bool clean) {
    if (!m_folder[0]) return kFSNotFound;
    if (IsOpen()) return kFSAlreadyOpen;
    if (!name) {
        m_name[0] = 0;
        return 0;
    }
    if (clean) {
        char t[256];
        snprintf(t, sizeof t, "%s", name);
        ZPCleanName(t, false);
        ZPStrNCopy(m_name, t, sizeof m_name - 1);  // a cleaned name is cut to the room
        return 0;
    }
    // Without cleaning, a name is taken whole or not at all: 63 characters fit, while 64 or more
    // clear the entire location, folder included.
    if (strlen(name) >= 64) {
        Reset();
        return kFSNotFound;
    }
    strcpy(m_name, name);
    return 0;
}

ZPErr CDiskFile::SetNameP(const unsigned char* name, bool clean) {
    if (!name) return SetName(nullptr, clean);
    char n[256];
    PToC(name, n, 255);
    return SetName(n, clean);
}

// Builds the location from its parts without asking whether any of it exists on disk. Folder is
// required; the other parts may be null or empty.
ZPErr CDiskFile::SetPath(const unsigned char* folder, const unsigned char* subfolder, const unsigned char* name,
                         const unsigned char* extension) {
    if (!Reset()) return kFSAlreadyOpen;
    if (!folder || !folder[0]) return kFSBadArgs;
    PToC(folder, m_folder, 255);
    if (subfolder && subfolder[0]) {
        char s[256];
        PToC(subfolder, s, 255);
        if (!ZPJoinPath(m_folder, s)) return kFSOverflow;
    }
    m_name[0] = 0;
    if (name) {
        if (name[0] > 63) return kFSBadArgs;
        PToC(name, m_name, 63);
    }
    if (extension && extension[0]) {
        char e[256];
        PToC(extension, e, 255);
        std::string n = m_name;
        // The dot is optional in the argument: "report" with "txt" or with ".txt" gives
        // "report.txt" in both cases.
        if (e[0] != '.') n += '.';
        n += e;
        // The limit applies to the finished name. A 60-character name with the extension "text"
        // comes to 60 + 1 + 4 = 65 and is refused, though the name alone would fit.
        if (n.size() > 63) return kFSOverflow;
        strcpy(m_name, n.c_str());
    }
    return LocationChanged();
}

// Joins folder and name; capacity counts the terminator. An object without any location yields an
// empty string and success, so callers that need a real path must test for that themselves.
ZPErr CDiskFile::GetPath(char* out, int32_t capacity) {
    if (!out || capacity <= 3) return kFSOverflow;
    size_t fl = strlen(m_folder);
    if (int32_t(fl) > capacity - 1) return kFSOverflow;
    strcpy(out, m_folder);
    if (m_name[0]) {
        // Counts a separator only when the folder does not already end in one, as "/" does. For
        // "/tmp" and "a" the need is 4 + 1 + 1 = 6, so a capacity of 7 is the least that works.
        size_t need = fl + (fl && m_folder[fl - 1] != '/' ? 1 : 0) + strlen(m_name);
        if (int32_t(need) >= capacity) return kFSOverflow;
        if (fl && m_folder[fl - 1] != '/') strcat(out, "/");
        strcat(out, m_name);
    }
    return 0;
}

ZPErr CDiskFile::GetPathP(unsigned char* out, int32_t capacity) {
    char p[256];
    // Emptying the result first means that a failed call leaves a valid string of length zero.
    if (out) out[0] = 0;
    ZPErr err = GetPath(p, 255);
    if (err || !out) return err ? err : kFSOverflow;
    CToP(p, out, size_t(std::max(capacity, 0)));
    return 0;
}

// Path of the system file behind the selected fork (the sidecar for the resource fork).
ZPErr CDiskFile::DataPath(char* out, int32_t capacity) {
    // The plain path is held to 255 characters while the callers pass 300-byte buffers, which
    // leaves room for ZPForkPath to lengthen the path in place.
    ZPErr err = GetPath(out, std::min(capacity, 256));
    if (err) return err;
    // GetPath succeeds with an empty string when nothing is set, and an empty path must not reach
    // a system call.
    if (!out[0]) return kFSBadArgs;
    return ZPForkPath(out, m_fork);
}

ZPErr CDiskFile::GetName(char* out) {
    if (!out) return kFSOverflow;
    strcpy(out, m_name);
    return 0;
}

ZPErr CDiskFile::GetNameP(unsigned char* out) {
    if (!out) return kFSOverflow;
    CToP(m_name, out, 63);
    return 0;
}

// Index -1 asks for the last part of the folder path; m_name is not considered. For /a/b/c, index
// 2 gives "b", index -1 gives "c" and index 4 gives kFSEOF. The buffer must hold 256 bytes.
ZPErr CDiskFile::GetFolderComponent(int32_t index, char* out) {
    if (!out) return kFSBadArgs;
    out[0] = 0;
    if (index < -1) return kFSBadArgs;
    if (!m_folder[0]) return kFSEOF;
    if (index == -1) {
        const char* s = strrchr(m_folder, '/');
        snprintf(out, 256, "%s", s ? s + 1 : m_folder);
        // Nothing follows the slash of "/", yet the root is a valid folder, so this one empty
        // result counts as success.
        return out[0] || !strcmp(m_folder, "/") ? 0 : kFSEOF;
    }
    // Component 0 is the root; n the n-th name below it.
    if (index == 0) {
        strcpy(out, "/");
        return 0;
    }
    // Each round steps past one slash, so after index rounds p stands at the start of the wanted
    // part.
    const char* p = m_folder;
    for (int32_t i = 0; i < index; i++) {
        p = strchr(p, '/');
        if (!p) return kFSEOF;
        p++;
    }
    const char* e = strchr(p, '/');
    size_t n = e ? size_t(e - p) : strlen(p);
    // Index 1 of "/" lands here with an empty part. Reporting kFSEOF lets a caller count upwards
    // until the parts run out.
    if (!n) return kFSEOF;
    memcpy(out, p, n);
    out[n] = 0;
    return 0;
}

ZPErr CDiskFile::GetFolderComponentP(int32_t index, unsigned char* out) {
    char c[256];
    ZPErr err = GetFolderComponent(index, c);
    if (out) {
        if (err) out[0] = 0;
        else CToP(c, out, 255);
    }
    return err;
}

ZPErr CDiskFile::SplitPath(unsigned char* drive, unsigned char* folder, unsigned char* base, unsigned char* extension) {
    if (!m_folder[0]) return kFSBadArgs;
    // Paths carry no drive prefix here, so the drive part is always empty.
    if (drive) drive[0] = 0;
    if (folder) CToP(m_folder, folder, 255);
    // The split is at the first dot, not the last: "a.tar.gz" gives the base "a" and the extension
    // ".tar.gz". The dot stays with the extension, a form that SetPath accepts back.
    const char* dot = strchr(m_name, '.');
    if (base) {
        std::string b = dot ? std::string(m_name, size_t(dot - m_name)) : std::string(m_name);
        CToP(b.c_str(), base, 63);
    }
    if (extension) CToP(dot ? dot : "", extension, 63);
    return 0;
}

ZPErr CDiskFile::GetDrive(int16_t* out) {
    if (!out) return kFSBadArgs;
    *out = 0;
    if (!m_folder[0]) return kFSBadArgs;
    return ZPGetVolumeOfPath(m_folder, out);
}

ZPErr CDiskFile::GetIdentity(ZPFileIdentity* identity) {
    if (!m_folder[0]) return kFSNotFound;
    ZPErr err = CFile::GetIdentity(identity);
    if (err) return err;
    // The name and folder fields point into this object. They are good only while it lives, and
    // their text changes when its location does.
    identity->fork = m_fork;
    identity->name = m_name;
    identity->folder = m_folder;
    return 0;
}

// Takes the location over without checking the disk. The fork is assigned after Reset, because
// Reset selects fork 0.
ZPErr CDiskFile::SetIdentity(const ZPFileIdentity* identity) {
    if (!identity) return kFSBadArgs;
    if (!Reset()) return kFSAlreadyOpen;
    CFile::SetIdentity(identity);
    snprintf(m_folder, sizeof m_folder, "%s", identity->folder ? identity->folder : "");
    snprintf(m_name, sizeof m_name, "%s", identity->name ? identity->name : "");
    m_fork = identity->fork;
    return LocationChanged();
}

// Tests the file behind the selected fork, so with the resource fork chosen the answer is about
// the sidecar. With no name set, it is about the folder.
bool CDiskFile::Exists() {
    char p[300];
    if (DataPath(p, 277) || !p[0]) return false;
    return ZPPathExists(p, m_useWorkers);
}

bool CDiskFile::FolderExists() {
    // A location with a name stands for an entry inside the folder, so the answer is false even if
    // that entry is itself a folder.
    if (m_fork == 1 || m_name[0] || !m_folder[0]) return false;
    return ZPIsFolder(m_folder, m_useWorkers);
}

// ---------------------------------------------------------------------------------------------
// Opening, reading and writing

ZPErr CDiskFile::OpenFile(int32_t access, int32_t share) {
    (void)share;  // sharing modes have no counterpart here: others may always read and write
    (void)ZPWaitUntil([this] { return !m_opening; }, ZPWaitYield());
    // This test has to follow the wait, because the open that was waited for may have succeeded.
    if (IsOpen()) return kFSAlreadyOpen;
    char path[300];
    ZPErr err = DataPath(path, 277);
    if (err) return err;
    DropFileBlocks(this);
    // At least one of the two access bits is required; other bits do not affect how the file is
    // opened.
    if (!(access & (fsRead | fsWrite))) {
        ZPDebugPrintf("Assertion failed: %s, file %s, line %d\n", "((AccessBits&fsRead)|(AccessBits&fsWrite))",
                              "cdfile", 486);
        return kFSBadArgs;
    }
    ZPFileOp op = {};
    op.code = kFileOpOpen;
    op.buffer = path;
    op.access = (access & fsWrite) ? ((access & fsRead) ? O_RDWR : O_WRONLY) : O_RDONLY;
    // The task may wait inside the operation while other tasks run. The flag holds back a second
    // open of this object until the handle is stored or the error is known.
    m_opening = 1;
    int e = ZPRunFileOp(&op, m_useWorkers);
    m_opening = 0;
    if (e) return MapOSError(e, path);
    m_handle = op.fd;
    m_dev = op.dev;
    m_ino = op.ino;
    // The modification time and size let the cache judge whether blocks it kept still match the
    // file. Handle, device and inode are set beforehand, so the object already identifies the
    // file.
    ZPCacheFileOpened(this, op.mtimeNs, op.fileSize);
    m_forkBase = 0;
    m_forkWritable = (access & fsWrite) != 0;
    // The resource fork lies inside a sidecar in AppleDouble format. Its start is looked up in the
    // sidecar and becomes m_forkBase, so that position 0 of this object means the first byte of
    // the fork.
    if (m_fork == 1) {
        struct Args {
            int fd;
            int64_t off, len;
        } a{m_handle, -1, 0};
        // The arguments live on this stack frame and the answer is read from them right
        // afterwards, so the call has to finish before it returns.
        int32_t r = ZPRunBlocking(
            [](void* p) -> int32_t {
                Args* x = static_cast<Args*>(p);
                return ZPReadAppleDouble(x->fd, nullptr, nullptr, &x->off, &x->len);
            },
            &a, m_useWorkers);
        int64_t off = a.off;
        // The offset starts at -1, so a sidecar without a resource fork entry is recognised even
        // when the read reports no error. m_forkBase is still 0 at this point, which keeps Close
        // from writing a fork length into such a file.
        if (r || off < 0) {
            Close();
            return kFSNoResFork;
        }
        m_forkBase = off;
    }
    return 0;
}

// Reads directly through a file operation, without the cache and without moving m_position. On
// entry *length is the count wanted, on return the count obtained; a shorter read is not reported
// as an error.
ZPErr CDiskFile::PlainRead(void* buffer, int64_t* length, int64_t offset) {
    if (!IsOpen()) {
        *length = 0;
        return kFSNotOpen;
    }
    ZPFileOp op = {};
    op.code = kFileOpRead;
    op.fd = m_handle;
    op.buffer = buffer;
    op.count = *length;
    // Offsets from callers count from the start of the fork, so the base is added to get the place
    // in the system file.
    op.position = m_forkBase + offset;
    int e = ZPRunFileOp(&op, m_useWorkers);
    if (e) {
        *length = 0;
        return MapOSError(e, nullptr);
    }
    *length = op.count;
    return 0;
}

// The offset counts from the start for kSeekBOF and kSeekAbs, and from m_position for kSeekREL.
// The first two differ in that kSeekAbs leaves m_position alone.
ZPErr CDiskFile::PlainWrite(const void* buffer, int64_t length, int64_t offset, int32_t mode) {
    int64_t start = m_position;
    if (length == 0) return 0;
    if (!IsOpen()) return kFSNotOpen;
    if (length < 0) {
        ZPDebugPrintf("Assertion failed: %s, file %s, line %d\n", "len>=0L", "cdfile", 635);
        return kFSBadArgs;
    }
    int64_t at;
    if (mode == kSeekBOF || mode == kSeekAbs) at = offset;
    else if (mode == kSeekREL) at = m_position + offset;
    else return kFSBadArgs;
    if (at < 0) return kFSBadArgs;
    ZPFileOp op = {};
    op.code = kFileOpWrite;
    op.fd = m_handle;
    op.buffer = const_cast<void*>(buffer);
    op.count = length;
    op.position = m_forkBase + at;
    int e = ZPRunFileOp(&op, m_useWorkers);
    // Handled before the error, so the position also covers the bytes that reached the file in a
    // write that then failed. From position 100, a kSeekREL write of 50 bytes at offset 20 goes to
    // 120 and leaves the position at 170.
    if (mode != kSeekAbs && op.count > 0) {
        if (op.count > INT64_MAX - start) return kFSOverflow;
        m_position = at + op.count;
    }
    if (e) return MapOSError(e, nullptr);
    // A write cut short without a system error must still be reported, as the caller gets no byte
    // count.
    return op.count < length ? kFSWriteErr : 0;
}

// Reads go through the block cache here; PlainRead is the route that bypasses it.
ZPErr CDiskFile::ReadAt(void* buffer, int64_t* length, int64_t offset, int32_t mode) {
    return ZPCachedReadAt(this, buffer, length, offset, mode);
}

ZPErr CDiskFile::WriteAt(const void* buffer, int64_t length, int64_t offset, int32_t mode) {
    return ZPCachedWriteAt(this, buffer, length, offset, mode);
}

ZPErr CDiskFile::Read(void* buffer, int32_t* length) {
    if (!length) return kFSBadArgs;
    int64_t n = *length;
    ZPErr err = ReadAt(buffer, &n, m_position, kSeekBOF);
    // Advances by the count that ReadAt left in n, not by the count asked for, so a short read at
    // the end of the file stops the position there.
    m_position += n;
    *length = int32_t(n);
    return err;
}

ZPErr CDiskFile::Write(const void* buffer, int32_t length) {
    // PlainWrite moves m_position itself in kSeekBOF mode. Computing the new position from the
    // saved start keeps the length from being added twice: 5 bytes written at 10 end at 15. The
    // position moves on an error too.
    int64_t start = m_position;
    ZPErr err = WriteAt(buffer, length, m_position, kSeekBOF);
    m_position = start + (length > 0 ? length : 0);
    return err;
}

// Only m_position changes, since reads and writes pass their place explicitly. A negative result
// returns -1 and leaves the position as it was; a place past the end is allowed.
int64_t CDiskFile::Seek64(int64_t offset, int32_t mode) {
    int64_t r;
    if (mode == kSeekEOF) {
        if (!IsOpen()) return -1;
        int64_t end = SeekHandle(m_handle, 0, kSeekEOF, m_useWorkers);
        if (end < 0) return -1;
        // The end found is that of the system file, so the base is taken off. With a base of 100
        // and a file of 350 bytes, an offset of -50 gives 200.
        r = end - m_forkBase + offset;
    } else if (mode == kSeekREL) {
        r = m_position + offset;
    } else {
        r = offset;
    }
    if (r < 0) return -1;
    m_position = r;
    return r;
}

int64_t CDiskFile::Tell64() { return IsOpen() ? m_position : -1; }

// Works on a closed object by opening it for the duration of the call. Failure gives 0, which
// cannot be told from an empty file.
int64_t CDiskFile::GetSize() {
    bool opened = false;
    int64_t save = m_position;
    if (!IsOpen()) {
        if (Open(fsRead, 0)) return 0;
        opened = true;
    }
    // Measuring moves the position, hence the saved value that is put back for an object the
    // caller had open.
    int64_t size = Seek64(0, kSeekEOF);
    if (opened) Close();
    else Seek64(save, kSeekBOF);
    m_position = opened ? 0 : save;
    return size < 0 ? 0 : size;
}

ZPErr CDiskFile::SetEOF(int64_t length) {
    DropFileBlocks(this);
    if (!IsOpen()) return kFSNotOpen;
    if (length < 0) return kFSBadArgs;
    ZPFileOp op = {};
    op.code = kFileOpSetEOF;
    op.fd = m_handle;
    // The length counts from the start of the fork. With a base of 100, a length of 20 sets the
    // system file to 120 bytes, and a length of 0 keeps everything in front of the fork.
    op.position = m_forkBase + length;
    int e = ZPRunFileOp(&op, m_useWorkers);
    // Blocks may have been read in again while the task waited for the operation, so they are
    // dropped a second time.
    DropFileBlocks(this);
    return MapOSError(e, nullptr);
}

ZPErr CDiskFile::Flush() {
    if (!IsOpen()) return kFSNotOpen;
    ZPFileOp op = {};
    op.code = kFileOpFlush;
    op.fd = m_handle;
    return MapOSError(ZPRunFileOp(&op, m_useWorkers), nullptr);
}

// Closing keeps the file's blocks: they belong to the file, not to this object, and the next
// open checks that the file did not change meanwhile.
ZPErr CDiskFile::Close(int32_t) {
    if (!IsOpen()) return kFSNotOpen;
    // A resource fork written through us: record its length in the sidecar's entry.
    if (m_fork == 1 && m_forkWritable && m_forkBase == kADForkOffset) {
        // The length field has a fixed place only in sidecars laid out the way Create writes them,
        // with the fork at kADForkOffset. Other layouts are left alone.
        ZPRunBlocking(
            [](void* p) -> int32_t {
                int fd = *static_cast<int*>(p);
                off_t end = lseek(fd, 0, SEEK_END);
                // A file that ends before the fork begins has no length to record, and the
                // subtraction below would go negative.
                if (end < kADForkOffset) return 0;
                uint8_t len[4];
                ZPPutBE32(len, uint32_t(end - kADForkOffset));
                // On failure the length stays as it was; readers bound the fork by the file's size.
                return pwrite(fd, len, 4, 46) == 4 ? 0 : errno;
            },
            &m_handle, m_useWorkers);
    }
    ZPFileOp op = {};
    op.code = kFileOpClose;
    // The handle moves into the work item and the object is marked closed before the operation
    // runs. While this task waits, others see a closed object, so the descriptor is not used or
    // closed twice. It stays closed even if the operation reports an error.
    op.fd = m_handle;
    m_handle = -1;
    m_position = 0;
    m_dev = m_ino = 0;
    m_forkBase = 0;
    int e = ZPRunFileOp(&op, m_useWorkers);
    return MapOSError(e, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Creating, deleting, moving

ZPErr CDiskFile::Create() {
    // Makes the file without opening it. The folder must exist and a name must be set.
    char path[300];
    ZPErr err = GetPath(path, 256);
    if (err) return err;
    if (!m_name[0]) return kFSBadArgs;
    if (!ZPIsFolder(m_folder, m_useWorkers)) return kFSNotDirectory;
    if (IsOpen()) return kFSAlreadyOpen;
    // For the resource fork only the sidecar is created, holding a header and an empty fork.
    // Whether the data file exists is not asked.
    if (m_fork == 1) {
        if ((err = ZPForkPath(path, 1))) return err;
        if (ZPPathExists(path, m_useWorkers)) return kFSExists;
        int32_t e = ZPRunBlocking(
            [](void* p) -> int32_t {
                // O_EXCL makes the open fail if the sidecar appeared after the check above, so its
                // content is not overwritten. Since errno belongs to the thread that made the
                // call, the function returns it as its result.
                int fd = open(static_cast<const char*>(p), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
                if (fd < 0) return errno;
                uint8_t h[kADForkOffset];
                ZPMakeAppleDoubleHeader(h, 0, 0, 0);
                // A short write need not set errno. EIO stands in for a zero, which would
                // otherwise read as success.
                int32_t r = write(fd, h, sizeof h) == ssize_t(sizeof h) ? 0 : (errno ? errno : EIO);
                if (close(fd) != 0 && !r) r = errno;
                return r;
            },
            path, m_useWorkers);
        return MapOSError(e, path);
    }
    if (ZPPathExists(path, m_useWorkers)) return kFSExists;
    return MapOSError(RunPathOp(kFileOpCreate, path, m_useWorkers), path);
}

ZPErr CDiskFile::Delete() {
    char path[300];
    ZPErr err = GetPath(path, 256);
    if (err) return err;
    if (!m_name[0]) return kFSBadArgs;
    // With the resource fork selected, only the sidecar is deleted and the file itself stays.
    if (m_fork == 1 && (err = ZPForkPath(path, 1))) return err;
    err = MapOSError(RunPathOp(kFileOpDelete, path, m_useWorkers), path);
    // The file is already gone at this point, so a sidecar that cannot be removed does not turn
    // the result into an error.
    if (!err && m_fork == 0) {
        // The Macintosh information goes with the file.
        if (!ZPForkPath(path, 1) && ZPPathExists(path, m_useWorkers)) RunPathOp(kFileOpDelete, path, m_useWorkers);
    }
    return err;
}

// With no name set this creates m_folder itself, otherwise an entry inside it. Only an existing
// folder is caught up front; a file of that name is left for the operation to report.
ZPErr CDiskFile::CreateFolder() {
    char path[300];
    ZPErr err = GetPath(path, 256);
    if (err) return err;
    if (ZPIsFolder(path, m_useWorkers)) return kFSExists;
    return MapOSError(RunPathOp(kFileOpMkDir, path, m_useWorkers), path);
}

ZPErr CDiskFile::DeleteFolder() {
    if (m_name[0]) return kFSNotDirectory;
    if (!m_folder[0]) return kFSBadArgs;
    // Tells a path that exists but is no folder from one that does not exist.
    if (!ZPIsFolder(m_folder, m_useWorkers)) return ZPPathExists(m_folder, m_useWorkers) ? kFSNotDirectory : kFSNotFound;
    // Ends a listing this object may still hold on the folder before removing it.
    ListEnd();
    return MapOSError(RunPathOp(kFileOpRmDir, m_folder, m_useWorkers), m_folder);
}

namespace {
// Candidate names: a first letter, then a suffix counted like an odometer (none, A..Z, AA..ZZ...).
bool NextCandidate(char* suffix) {
    // Letters are raised from the right, and a Z turns to A and carries to its left: "" becomes
    // "A", "AZ" becomes "BA" and "ZZ" becomes "AAA".
    size_t n = strlen(suffix);
    for (size_t i = n; i-- > 0;) {
        if (suffix[i] != 'Z') {
            suffix[i]++;
            return true;
        }
        suffix[i] = 'A';
    }
    // Seven letters are the limit, which with the terminator fits the callers' 9-byte buffers.
    if (n >= 7) return false;
    suffix[n] = 'A';
    suffix[n + 1] = 0;
    for (size_t i = 0; i < n; i++) suffix[i] = 'A';
    return true;
}
}  // namespace

// Creates a file or folder under an unused name in the current folder. The object must have no
// name and does not take the new one; the caller learns it through outName alone.
ZPErr CDiskFile::CreateUnique(bool folder, unsigned char* outName) {
    if (outName) outName[0] = 0;
    if (m_name[0]) return kFSBadArgs;
    if (!m_folder[0]) return kFSBadArgs;
    // Starting from a clock-dependent letter spreads out the names tried first: a tick count of 28
    // gives 28 % 26 = 2, so 'C'.
    char first = char('A' + uint32_t(ZPTickCount()) % 26);
    char suffix[9] = {0};
    for (;;) {
        char name[16];
        snprintf(name, sizeof name, "%c%s", first, suffix);
        char path[300];
        strcpy(path, m_folder);
        if (!ZPJoinPath(path, name)) return kFSOverflow;
        ZPErr err;
        if (ZPPathExists(path, m_useWorkers)) {
            err = kFSExists;
        } else {
            err = MapOSError(RunPathOp(folder ? kFileOpMkDir : kFileOpCreate, path, m_useWorkers), path);
        }
        if (err == 0) {
            if (outName) CToP(name, outName, 63);
            return 0;
        }
        // The name can be taken between the check and the operation. kFSExists from the operation
        // therefore leads to the next candidate as well, while other errors end the search.
        if (err != kFSExists) return err;
        if (!NextCandidate(suffix)) return kFSCannotCreate;
    }
}

namespace {
// Moves the file first and its sidecar second. Once the file has moved, the result is success,
// whatever becomes of the sidecar.
ZPErr MovePath(const char* from, const char* to, bool useWorkers) {
    ZPFileOp op = {};
    op.code = kFileOpMoveFile;
    op.buffer = const_cast<char*>(from);
    op.path2 = to;
    ZPErr err = MapOSError(ZPRunFileOp(&op, useWorkers), to);
    if (err) return err;
    // The sidecar moves with the file.
    char sf[300], st[300];
    // ZPForkPath changes its argument in place, so both paths are copied into buffers with room
    // for the longer sidecar names.
    snprintf(sf, sizeof sf, "%s", from);
    snprintf(st, sizeof st, "%s", to);
    if (!ZPForkPath(sf, 1) && !ZPForkPath(st, 1) && ZPPathExists(sf, false)) {
        op = {};
        op.code = kFileOpMoveFile;
        op.buffer = sf;
        op.path2 = st;
        ZPRunFileOp(&op, useWorkers);
    }
    return 0;
}
}  // namespace

// The destination may be a place to move into or a new full path. From /a/x.txt, an existing
// folder /b gives /b/x.txt, while an absent /b/y.txt is used as it stands. Afterwards this object
// names the new location.
ZPErr CDiskFile::MoveTo(CFile* destination, unsigned char* outUniqueName) {
    if (!destination) return kFSNotFound;
    char from[256], to[300];
    ZPErr err = GetPath(from, 256);
    if (err) return err;
    if (IsOpen()) return kFSAlreadyOpen;
    ListEnd();
    if ((err = destination->GetPath(to, 256))) return err;
    if (ZPPathExists(to, m_useWorkers)) {
        // Without a name the folder itself is being moved, so the last part of its path serves as
        // the name.
        if (!ZPJoinPath(to, m_name[0] ? m_name : strrchr(from, '/') + 1)) return kFSOverflow;
    }
    // In this mode only the folder part of the target counts; its name is replaced by a generated
    // one, returned through outUniqueName.
    if (outUniqueName) {
        outUniqueName[0] = 0;
        char folder[256], name[64];
        ZPSplitPath(to, folder, name);
        char first = char('A' + uint32_t(ZPTickCount()) % 26);
        char suffix[9] = {0};
        for (;;) {
            char cand[16];
            snprintf(cand, sizeof cand, "%c%s", first, suffix);
            // ZPJoinPath appends to its argument, so the path is rebuilt from the folder for each
            // candidate.
            snprintf(to, 256, "%s", folder);
            if (!ZPJoinPath(to, cand)) return kFSOverflow;
            if (!ZPPathExists(to, m_useWorkers)) {
                err = MovePath(from, to, m_useWorkers);
                if (err) return err;
                CToP(cand, outUniqueName, 63);
                break;
            }
            if (!NextCandidate(suffix)) return kFSCannotCreate;
        }
    } else {
        if (ZPPathExists(to, m_useWorkers)) return kFSExists;  // never replace another file
        err = MovePath(from, to, m_useWorkers);
        if (err) return err;
    }
    // The disk tells which kind of entry was moved: a folder becomes m_folder with no name, a file
    // is split into folder and name.
    if (ZPIsFolder(to, m_useWorkers)) {
        strcpy(m_folder, to);
        m_name[0] = 0;
    } else {
        ZPSplitPath(to, m_folder, m_name);
    }
    return LocationChanged();
}

ZPErr CDiskFile::Rename(const unsigned char* newName) {
    if (!newName || !newName[0]) return kFSOpError;
    char from[256], to[300];
    ZPErr err = GetPath(from, 256);
    if (err) return err;
    char n[256];
    PToC(newName, n, 255);
    // A leading slash marks a full path, so the entry can change folders. Otherwise it stays among
    // its neighbours: /a with name x and new name y gives /a/y, and the unnamed folder /a/b with
    // new name c gives /a/c.
    if (n[0] == '/') {
        snprintf(to, 256, "%s", n);
    } else {
        char base[256];
        strcpy(base, m_folder);
        if (!m_name[0]) ZPCutToFolder(base);  // renaming the folder itself
        strcpy(to, base);
        if (!ZPJoinPath(to, n)) return kFSOverflow;
    }
    // Names compare exactly here (case matters on this file system), so only the same path is
    // a no-op.
    if (!strcmp(from, to)) return 0;
    // Placed after the comparison, so giving an open file the name it already has still succeeds.
    if (IsOpen()) return kFSAlreadyOpen;
    ListEnd();
    if (ZPPathExists(to, m_useWorkers)) return kFSExists;
    err = MovePath(from, to, m_useWorkers);
    if (err) return err;
    // Only an object that stood for the folder itself follows it as m_folder. A renamed folder
    // that was held as a name inside its parent stays split that way.
    if (ZPIsFolder(to, m_useWorkers) && !m_name[0]) {
        strcpy(m_folder, to);
        m_name[0] = 0;
    } else {
        ZPSplitPath(to, m_folder, m_name);
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Information and listing

ZPErr CDiskFile::GetEntryInfo(ZPEntryInfo* info, int32_t flags) {
    if (!info) return kFSBadArgs;
    char path[256];
    ZPErr err = GetPath(path, 256);
    if (err) return err;
    // Cleared before the lookup, so after a failed lookup the caller finds zeros. The name is
    // later stored with a length byte, not as a C string.
    memset(info, 0, sizeof *info);
    ZPFolderEntry e;
    err = (flags & 3) ? GetEntryInfoForPath(path, &e, m_useWorkers) : LookupEntry(path, &e, m_useWorkers);
    if (err) return err;
    info->type = e.type;
    info->creator = e.creator;
    CToP(e.name, info->name, 63);
    info->dataSize = e.dataSize;
    info->resSize = e.resSize;
    info->createDate = e.createDate;
    info->modDate = e.modDate;
    return 0;
}

ZPErr CDiskFile::SetTypeCreator(uint32_t type, uint32_t creator) {
    char path[256];
    ZPErr err = GetPath(path, 256);
    if (err) return err;
    // Type and creator are set on a named entry only; an object that stands for a folder is
    // refused.
    if (!m_name[0]) return kFSBadArgs;
    struct Args {
        const char* path;
        uint32_t type, creator;
    } a{path, type, creator};
    return ZPRunBlocking(
        [](void* p) -> int32_t {
            Args* x = static_cast<Args*>(p);
            return ZPWriteTypeCreator(x->path, x->type, x->creator);
        },
        &a, m_useWorkers);
}

ZPErr CDiskFile::SetDates(const ZPEntryInfo* info) {
    if (!info) return kFSBadArgs;
    bool opened = false;
    // The operation works on a descriptor, so a closed file is opened for the call and closed
    // again. One the caller had open stays open.
    if (!IsOpen()) {
        ZPErr err = Open(fsRead | fsWrite, 0);
        if (err) return err;
        opened = true;
    }
    ZPFileOp op = {};
    op.code = kFileOpSetInfo;
    op.fd = m_handle;
    // Both times come from modDate, which counts from 1904; createDate is not applied.
    op.times[0] = ZPFrom1904(info->modDate);
    op.times[1] = ZPFrom1904(info->modDate);
    ZPErr err = MapOSError(ZPRunFileOp(&op, m_useWorkers), nullptr);
    if (opened) Close();
    return err;
}

uint32_t CDiskFile::GetModDate() {
    ZPEntryInfo info;
    return GetEntryInfo(&info, 0) ? 0 : info.modDate;
}

ZPErr CDiskFile::ListFirst(ZPFolderEntry* out, int32_t flags) {
    char path[300];
    ZPErr err = GetPath(path, 277);
    if (err) return err;
    // The object holds one search at a time, so starting a listing ends the previous one.
    ListEnd();
    ZPFolderEntry entry = {};
    err = FindFirstEntry(path, m_useWorkers, &m_search, &entry, flags);
    if (err) {
        // The entry is handed over on an error too, so the caller's structure does not keep values
        // from an earlier call.
        if (out) *out = entry;
        return err;
    }
    m_entry = entry;
    if (!out) return 0;
    *out = entry;
    // The extra information goes into the caller's copy only; m_entry keeps the entry as the
    // search delivered it.
    if (flags & 3) {
        char full[300];
        strcpy(full, path);
        if (ZPJoinPath(full, entry.name)) AFPOnWorker(full, out, m_useWorkers);
    }
    return 0;
}

ZPErr CDiskFile::ListNext(ZPFolderEntry* out) {
    // Without a running search, begun by ListFirst, there is nothing to continue.
    if (!m_search.dir) return kFSBadArgs;
    ZPFolderEntry entry = {};
    ZPErr err = FindNextEntry(&m_search, &entry, m_useWorkers);
    if (err) {
        if (out) *out = entry;
        return err;
    }
    m_entry = entry;
    if (!out) return 0;
    *out = entry;
    if (m_search.flags & 3) {
        char full[300];
        // The full path is built from the current location, so that must stay unchanged during a
        // listing. If the path does not fit, the entry is still returned, just without the extra
        // information.
        if (!GetPath(full, 256) && ZPJoinPath(full, entry.name)) AFPOnWorker(full, out, m_useWorkers);
    }
    return 0;
}

ZPErr CDiskFile::ListFirstP(ZPFolderEntry* out, int32_t flags) {
    ZPErr err = ListFirst(out, flags);
    if (!err && out) {
        unsigned char p[64];
        // The name moves up one byte to make room for its length, so it is converted in a separate
        // buffer and copied back. From then on out->name is not a C string, while m_entry still
        // holds one.
        CToP(out->name, p, 63);
        memcpy(out->name, p, sizeof p);
    }
    return err;
}

ZPErr CDiskFile::ListNextP(ZPFolderEntry* out) {
    ZPErr err = ListNext(out);
    if (!err && out) {
        unsigned char p[64];
        CToP(out->name, p, 63);
        memcpy(out->name, p, sizeof p);
    }
    return err;
}

ZPErr CDiskFile::ListEnd() {
    // Calling this without a running search is harmless, which lets other methods call it without
    // checking.
    if (!m_search.dir) return 0;
    return FindEndEntry(&m_search, m_useWorkers);
}

// Counts folders in counts[0] and everything else in counts[1]. It uses the object's own search,
// so a listing in progress is ended.
ZPErr CDiskFile::CountEntries(int32_t, int32_t* counts) {
    if (!counts) return kFSBadArgs;
    counts[0] = counts[1] = 0;
    if (!FolderExists()) return kFSNotDirectory;
    ZPFolderEntry e;
    int32_t seen = 0;
    ZPErr err = ListFirst(&e, 0);
    while (!err) {
        counts[(e.attributes & kEntryIsFolder) ? 0 : 1]++;
        // Lets idle work run after entries 100, 200 and so on, so a large folder does not hold
        // everything up.
        if (++seen % 100 == 0) CallIdle();
        err = ListNext(&e);
    }
    ListEnd();
    // Running out of entries is the normal end of the loop; any other error is passed on, with the
    // counts reached so far left in place.
    return err == kFSEOF ? 0 : err;
}
