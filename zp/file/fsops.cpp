// File-system access: error codes and texts, the file-operation executor and its work items,
// path routines, standard folders, the AppleDouble sidecar that holds a file's Macintosh type,
// creator and resource fork, and the volume table.
#include "zp/zp_volume.h"
#include "zp/zp_endian.h"

#include "file/fs_internal.h"
#include "zp/zp_debug.h"
#include "zp/zp_format.h"
#include "zp/zp_settings.h"
#include "zp/zp_mem.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "zp/zp_worker.h"

// ---------------------------------------------------------------------------------------------
// Error texts

const char* ZPFileErrorName(ZPErr code) {
    // A text's place is its code: entry i belongs to 4101 + i, so 4105 finds "object does not
    // exist" and 4129, the last entry, "path is not mirrored". Inserting a text in the middle
    // would shift every later one. A text added at the end also needs the upper bound of the range
    // test raised.
    static const char* const kTexts[] = {
        "read error",
        "write error (disk full?)",
        "buffer overflow",
        "object is not open",
        "object does not exist",
        "object already exists",
        "end of data encountered",
        "insufficient memory",
        "cancelled by user",
        "not implemented",
        "cannot open object",
        "cannot create object",
        "error during operation",
        "resource fork not supported",
        "object is already open",
        "operation crosses volumes",
        "access denied",
        "invalid data",
        "specified volume does not exist",
        "object is not a valid directory",
        "program or system limit exceeded",
        "that type of volume is not supported",
        "volume file information is READ-ONLY",
        "system file information is READ-ONLY",
        "internal program error or bad arguments)",
        "network file system error",
        "cannot load/run program",
        "seek failed",
        "path is not mirrored",
    };
    if (code == 0) return "no error";
    if (code >= 4101 && code <= 4129) return kTexts[code - 4101];
    return "unknown error";
}

namespace {
// The Debug settings that decide which operating-system errors MapOSError prints. They are read on
// first use and then kept, so a changed setting has no effect on a running process.
struct FsSettings {
    int32_t fserr = 0, fstb = 0, fserrno = 0;
    bool read = false;
};
FsSettings& Settings() {
    static FsSettings s;
    if (!s.read) {
        // Set before the settings are read, so that a call that comes back here during the reading
        // gets the defaults instead of recursing.
        s.read = true;
        s.fserr = ZPReadSettingInt("Debug", "FSERR", 0);
        s.fstb = ZPReadSettingInt("Debug", "FSTB", 0);
        s.fserrno = ZPReadSettingInt("Debug", "FSERRNO", 0);
    }
    return s;
}
}  // namespace

void ReportOSError(int osError, bool traceback, const char* path) {
    ZPDebugPrintf("Unexpected file system error code: %ld (%08lXh)\n", long(osError), (unsigned long)osError);
    if (path)
        ZPDebugPrintf("System error %ld is \"%s\" %s\n", long(osError), strerror(osError), path);
    else
        ZPDebugPrintf("System error %ld is \"%s\"\n", long(osError), strerror(osError));
    (void)traceback;
}

// Turns an errno into one of this layer's codes and, depending on the settings, prints it. Most
// operations funnel their result through here once, on the caller's side, after the work item has
// finished.
ZPErr MapOSError(int e, const char* path) {
    if (e == 0) return 0;
    // ZPFileOpExecute returns errnos for system failures but this layer's own codes for some
    // others, such as a missing directory handle. A value that is already a layer code passes
    // through unchanged; Linux errnos lie far below 4101, so the two ranges cannot be confused.
    if (e >= 4101 && e <= 4128) return e;
    FsSettings& s = Settings();
    ZPErr code;
    int level;           // report when FSERR is at least this
    // Set for errors that the FSERRNO setting may silence: with FSERR at 1 an EINVAL is printed,
    // unless FSERRNO holds the number of EINVAL. Errors without the flag follow FSERR alone.
    bool honourErrno = false;
    bool withPath = false;
    // On Linux EWOULDBLOCK has the same value as EAGAIN, and ENOTSUP the same as EOPNOTSUPP, so
    // adding either name as a further case would not compile.
    switch (e) {
        case EBADF: case EINVAL: case EFAULT: case ELOOP:
            code = kFSBadArgs; level = 1; honourErrno = true; break;
        case ENOENT: case ENOTDIR:
            code = kFSNotFound; level = 3; break;
        case EMFILE: case ENFILE: case EMLINK: case EOVERFLOW:
            code = kFSLimit; level = 1; honourErrno = true; break;
        case EACCES: case EPERM:
            code = kFSAccessDenied; level = 2; honourErrno = true; break;
        case EBUSY: case ETXTBSY: case EAGAIN: case EISDIR: case ENOTEMPTY: case EROFS:
            code = kFSAccessDenied; level = 1; break;
        case ENOMEM:
            code = kFSNoMemory; level = 1; break;
        case ENOEXEC:
            code = kFSCannotRun; level = 1; break;
        case ENODEV: case ENXIO:
            code = kFSNoVolume; level = 2; break;
        case EXDEV:
            code = kFSCrossVolume; level = 1; break;
        case EIO:
            code = kFSReadErr; level = 1; break;
        case ESPIPE:
            code = kFSSeekFailed; level = 1; break;
        case ENOSPC: case EDQUOT: case EFBIG:
            code = kFSWriteErr; level = 1; break;
        case ENOSYS: case EOPNOTSUPP:
            code = kFSNotImplemented; level = 1; break;
        case EEXIST:
            code = kFSExists; level = 2; break;
        case ENAMETOOLONG:
            code = kFSOverflow; level = 1; break;
        case ESTALE: case EREMOTEIO: case ENOLINK: case EHOSTDOWN: case EHOSTUNREACH: case ECOMM:
        case ENETDOWN: case ENETUNREACH: case ENETRESET: case ECONNABORTED: case ECONNRESET:
            code = kFSNetwork; level = 1; withPath = true; break;
        // Level 0 means an errno with no case above is printed even with FSERR at its default of
        // 0, and with the path, since the resulting code says little about the cause.
        default:
            code = kFSOpError; level = 0; withPath = true; break;
    }
    // A higher FSERR prints more. At 2, for example, EACCES (level 2) is reported while ENOENT
    // (level 3) stays quiet, which suits callers that merely probe for a file.
    if (s.fserr >= level && !(honourErrno && e == s.fserrno))
        ReportOSError(e, s.fstb != 0, withPath ? path : nullptr);
    return code;
}

// ---------------------------------------------------------------------------------------------
// Path routines

char* ZPJoinPath(char* folder, const char* name) {
    // Appends name to folder in place. The result has at most 254 characters, so folder needs room
    // for 255 bytes with the terminator. Both length checks come before the first write, so a null
    // return leaves folder as it was.
    if (!folder || !name) return nullptr;
    size_t fl = strlen(folder);
    // With an empty folder the name is taken whole, leading slashes included, so an absolute name
    // stays absolute.
    if (fl == 0) {
        size_t nl = strlen(name);
        if (nl > 254) return nullptr;
        memcpy(folder, name, nl + 1);
        ZPTrimPath(folder);
        return folder;
    }
    // Exactly one separator ends up between the parts: "/a" and "/b" give "/a/b", because the
    // name's leading slashes are skipped and one is added only if folder does not end in one.
    bool addSep = folder[fl - 1] != '/';
    while (*name == '/') name++;
    size_t nl = strlen(name);
    if (fl + (addSep ? 1 : 0) + nl > 254) return nullptr;
    // Advancing fl here makes the copy below start after the separator; it also copies the name's
    // terminator.
    if (addSep) folder[fl++] = '/';
    memcpy(folder + fl, name, nl + 1);
    ZPTrimPath(folder);
    return folder;
}

// Removes trailing slashes in place. The first character is kept, so "/a//" becomes "/a" while
// "///" becomes "/" and not an empty path.
void ZPTrimPath(char* path) {
    size_t n = strlen(path);
    while (n > 1 && path[n - 1] == '/') path[--n] = 0;
}

// Cuts the last component off in place: "/a/b" becomes "/a", "/a" becomes "/", and "a", which has
// no folder part, becomes empty. A trailing slash counts as the start of an empty component, so
// "/a/b/" becomes "/a/b".
void ZPCutToFolder(char* path) {
    char* slash = strrchr(path, '/');
    if (!slash) {
        path[0] = 0;
    } else if (slash == path) {
        path[1] = 0;
    } else {
        *slash = 0;
    }
}

// Either output may be null. outFolder must hold 256 bytes and outName 64; longer parts are cut to
// fit. Both parts are copied into strings before anything is written, so an output may share
// path's buffer. "/a/b" gives "/a" and "b", "/b" gives "/" and "b", and "b" gives an empty folder.
void ZPSplitPath(const char* path, char* outFolder, char* outName) {
    const char* slash = strrchr(path, '/');
    std::string folder, name;
    if (!slash) {
        name = path;
    } else {
        folder.assign(path, size_t(slash - path));
        if (folder.empty()) folder = "/";
        name = slash + 1;
    }
    if (outFolder) {
        snprintf(outFolder, 256, "%s", folder.c_str());
        ZPTrimPath(outFolder);
    }
    if (outName) snprintf(outName, 64, "%s", name.c_str());
}

// Drops unwanted characters in place; the write pointer cannot overtake the read pointer. Path
// separators and the colon survive only with pathFlag: "a:b?c" becomes "a:bc" as a path and "abc"
// as a name.
void ZPCleanName(char* text, bool pathFlag) {
    size_t limit = pathFlag ? 255 : 63;
    char* w = text;
    size_t i = 0;
    // i counts the characters read, not those kept, so dropped characters use up the limit too.
    // The test of *r also keeps the terminator away from strchr, which would find it in its list.
    for (const char* r = text; *r && i < limit; r++, i++) {
        char c = *r;
        bool drop = strchr("<>|\"*?", c) != nullptr;
        if (!pathFlag && (c == ':' || c == '/' || c == '\\')) drop = true;
        if (!drop) *w++ = c;
    }
    *w = 0;
}

// Rewrites path in place to its AppleDouble sidecar when fork is 1: "/a/b" becomes "/a/._b" and
// "b" becomes "._b". Other fork values leave it alone. The result may have 276 characters, so the
// buffer needs 277 bytes; the callers here pass 300.
ZPErr ZPForkPath(char* path, int32_t fork) {
    if (fork != 1) return 0;
    char folder[256], name[64];
    ZPSplitPath(path, folder, name);
    // The split returns "/" for a file in the root, and that already ends in a slash; adding
    // another only when it is missing gives "/._b" rather than "//._b".
    std::string s = folder[0] ? std::string(folder) + (folder[strlen(folder) - 1] == '/' ? "" : "/") : std::string();
    s += "._";
    s += name;
    if (s.size() > 276) return kFSNotFound;
    memcpy(path, s.c_str(), s.size() + 1);
    return 0;
}

// Uses rename, which replaces an existing target in one step, so another process sees the old file
// or the new one but no gap between them. It cannot cross file systems: EXDEV comes back as
// kFSCrossVolume.
ZPErr ZPReplaceFile(const char* from, const char* to) {
    ZPFileOp op = {};
    op.code = kFileOpMoveFile;
    op.buffer = const_cast<char*>(from);
    op.path2 = to;
    return MapOSError(ZPRunFileOp(&op, true), to);
}

// ---------------------------------------------------------------------------------------------
// Standard folders

namespace {
// Guards g_appFolder, which holds the folder set by ZPSetAppFolderPath; while it is empty, the
// executable's own folder is used.
std::mutex g_appFolderLock;
std::string g_appFolder;

std::string HomeFolder() {
    const char* h = getenv("HOME");
    return h && *h ? h : "/";
}
bool IsDir(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
// Copies the whole string or nothing. capacity includes the terminator, so nine characters need a
// capacity of 10; a smaller buffer gives kFSOverflow and stays untouched.
ZPErr CopyOut(const std::string& s, char* out, int32_t capacity) {
    if (!out || capacity <= 0) return kFSOverflow;
    if (int32_t(s.size()) >= capacity) return kFSOverflow;
    memcpy(out, s.c_str(), s.size() + 1);
    return 0;
}
}  // namespace

// Null or an empty path returns to the executable's folder. The trailing slash is removed so that
// callers can append "/name", but a lone "/" is kept.
void ZPSetAppFolderPath(const char* path) {
    std::lock_guard<std::mutex> g(g_appFolderLock);
    g_appFolder = path ? path : "";
    if (g_appFolder.size() > 1 && g_appFolder.back() == '/') g_appFolder.pop_back();
}

static std::string ExePath() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return std::string();
    // readlink does not terminate its result, which is why one byte of the buffer was held back
    // above.
    buf[n] = 0;
    return buf;
}

ZPErr GetAppFolderPath(char* out, int32_t capacity) {
    std::string folder;
    {
        // The lock covers only the copy; the executable lookup below runs without it.
        std::lock_guard<std::mutex> g(g_appFolderLock);
        folder = g_appFolder;
    }
    if (folder.empty()) {
        folder = ExePath();
        size_t slash = folder.rfind('/');
        // "/opt/app/tool" gives "/opt/app" and "/tool" gives "/". If the link could not be read,
        // the string is empty, no slash is found, and the current folder "." is returned.
        folder = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
    }
    return CopyOut(folder, out, capacity);
}

ZPErr GetAppFileName(char* out, int32_t capacity, bool stripExtension) {
    std::string exe = ExePath();
    size_t slash = exe.rfind('/');
    std::string name = slash == std::string::npos ? exe : exe.substr(slash + 1);
    if (stripExtension) {
        size_t dot = name.rfind('.');
        if (dot != std::string::npos) name.resize(dot);
    }
    return CopyOut(name, out, capacity);
}

// When there is no documents folder this falls back to the program's folder, whereas
// ZPShellFolder(1) returns an empty string and leaves the choice to its caller.
ZPErr GetDocumentsFolder(char* out, int32_t capacity) {
    const char* x = getenv("XDG_DOCUMENTS_DIR");
    std::string docs = x && *x ? x : HomeFolder() + "/Documents";
    if (IsDir(docs)) return CopyOut(docs, out, capacity);
    return GetAppFolderPath(out, capacity);
}

// The folder is not checked for existence; a failure shows up when a file is created in it.
ZPErr GetTempFolder(char* out, int32_t capacity) {
    const char* t = getenv("TMPDIR");
    std::string tmp = t && *t ? t : "/tmp";
    if (tmp.size() > 1 && tmp.back() == '/') tmp.pop_back();
    return CopyOut(tmp, out, capacity);
}

// Shell folders: 1 documents, 2 local application data, 3 roaming application data, 4 common
// application data. Empty when the folder does not exist.
std::string ZPShellFolder(int32_t kind) {
    std::string p;
    const char* x;
    switch (kind) {
        case 1:
            x = getenv("XDG_DOCUMENTS_DIR");
            p = x && *x ? x : HomeFolder() + "/Documents";
            break;
        case 2:
            x = getenv("XDG_DATA_HOME");
            p = x && *x ? x : HomeFolder() + "/.local/share";
            break;
        case 3:
            x = getenv("XDG_CONFIG_HOME");
            p = x && *x ? x : HomeFolder() + "/.config";
            break;
        case 4:
            p = "/var/lib";
            break;
        default:
            return std::string();
    }
    // Existence is tested at each call, so a folder created later is found without a restart.
    return IsDir(p) ? p : std::string();
}

// ---------------------------------------------------------------------------------------------
// AppleDouble sidecar "._name": header (magic, version, 16 filler bytes, entry count), entry
// descriptors (id, offset, length), Finder information (entry 9: type, creator, ...) and the
// resource fork (entry 2), which we always write last so that it can grow in place.

namespace {
constexpr uint32_t kADMagic = 0x00051607;
constexpr uint32_t kADVersion = 0x00020000;
// The header takes 26 bytes and two descriptors take 12 each: 26 + 24 = 50. The Finder information
// is 32 bytes long, which puts the resource fork at 50 + 32 = 82, the value of kADForkOffset. The
// constants must change together.
constexpr int32_t kADFinderOffset = 50;

}  // namespace

// Fills exactly kADForkOffset bytes, with numbers in big-endian order. Readers take the fork's
// length from the descriptor at byte 46, so code that grows the fork must also update that field.
void ZPMakeAppleDoubleHeader(uint8_t* out82, uint32_t type, uint32_t creator, uint32_t forkLength) {
    memset(out82, 0, kADForkOffset);
    ZPPutBE32(out82, kADMagic);
    ZPPutBE32(out82 + 4, kADVersion);
    // The entry count, 2, as a 16-bit big-endian number. The descriptors follow: Finder
    // information at byte 26 and resource fork at byte 38. ZPWriteTypeCreator relies on the Finder
    // entry coming first.
    out82[24] = 0;
    out82[25] = 2;
    ZPPutBE32(out82 + 26, 9);
    ZPPutBE32(out82 + 30, kADFinderOffset);
    ZPPutBE32(out82 + 34, 32);
    ZPPutBE32(out82 + 38, 2);
    ZPPutBE32(out82 + 42, kADForkOffset);
    ZPPutBE32(out82 + 46, forkLength);
    ZPPutBE32(out82 + kADFinderOffset, type);
    ZPPutBE32(out82 + kADFinderOffset + 4, creator);
}

// Reads a sidecar's type, creator and resource fork place. Every entry is checked against the
// file's size. 4105 when there is no (valid) sidecar.
ZPErr ZPReadAppleDouble(int fd, uint32_t* type, uint32_t* creator, int64_t* forkOffset, int64_t* forkLength) {
    struct stat st;
    if (fstat(fd, &st) != 0) return MapOSError(errno, nullptr);
    uint8_t h[26];
    // pread leaves the descriptor's file position alone, so a caller can go on using it. A file
    // shorter than the header, such as one just created, counts as no sidecar.
    if (pread(fd, h, sizeof h, 0) != ssize_t(sizeof h) || ZPGetBE32(h) != kADMagic) return kFSNotFound;
    int count = (h[24] << 8) | h[25];
    // The count comes from the file; the cap limits the descriptor table to 64 * 12 = 768 bytes.
    if (count > 64) return kFSNotFound;
    std::vector<uint8_t> e(size_t(count) * 12);
    if (count && pread(fd, e.data(), e.size(), 26) != ssize_t(e.size())) return kFSNotFound;
    // The outputs are written only from here on. A return before this point leaves them untouched,
    // so callers must preset them if they use them after a failure.
    if (type) *type = 0;
    if (creator) *creator = 0;
    // -1 tells a sidecar without a usable fork entry from one whose fork is empty.
    if (forkOffset) *forkOffset = -1;
    if (forkLength) *forkLength = 0;
    for (int i = 0; i < count; i++) {
        uint32_t id = ZPGetBE32(&e[size_t(i) * 12]), off = ZPGetBE32(&e[size_t(i) * 12 + 4]), len = ZPGetBE32(&e[size_t(i) * 12 + 8]);
        // The sum is done in 64 bits: an offset of 0xFFFFFFF0 with a length of 0x20 would wrap to
        // 0x10 in 32 bits and seem to fit. An entry that reaches past the end is skipped, and the
        // others still count.
        if (uint64_t(off) + len > uint64_t(st.st_size)) continue;
        // Type and creator are the first 8 bytes of the Finder information; the rest is ignored.
        // If an id occurs twice, the later usable entry wins.
        if (id == 9 && len >= 8) {
            uint8_t fi[8];
            if (pread(fd, fi, 8, off) == 8) {
                if (type) *type = ZPGetBE32(fi);
                if (creator) *creator = ZPGetBE32(fi + 4);
            }
        } else if (id == 2) {
            if (forkOffset) *forkOffset = off;
            if (forkLength) *forkLength = len;
        }
    }
    return 0;
}

// Reads the sidecar on the calling thread; tasks reach it on a worker through kFileOpGetAFPInfo. A
// missing or invalid sidecar is the normal state of a plain file and returns 0 with the outputs
// unchanged, so the caller must set them to zero first.
ZPErr GetAFPInfo(const char* path, int64_t* resSize, uint32_t* type, uint32_t* creator) {
    char side[300];
    snprintf(side, sizeof side, "%s", path);
    // With at most 255 characters in path, the copy above is complete and the two added by
    // ZPForkPath still fit into side.
    if (strlen(path) > 255) return kFSOverflow;
    if (ZPForkPath(side, 1)) return kFSNotFound;
    int fd = open(side, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? 0 : MapOSError(errno, side);
    int64_t off, len;
    ZPErr err = ZPReadAppleDouble(fd, type, creator, &off, &len);
    close(fd);
    if (err == kFSNotFound) return 0;
    if (!err && resSize) *resSize = len;
    return err;
}

// Writes type and creator into the sidecar of path, creating it when needed.
ZPErr ZPWriteTypeCreator(const char* path, uint32_t type, uint32_t creator) {
    char side[300];
    snprintf(side, sizeof side, "%s", path);
    if (strlen(path) > 255 || ZPForkPath(side, 1)) return kFSOverflow;
    int fd = open(side, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return MapOSError(errno, side);
    uint32_t t, c;
    int64_t off, len;
    ZPErr err = 0;
    // Failure here covers a file that O_CREAT has just made as well as one without a valid header.
    // Both get a fresh 82-byte header with an empty fork in the other branch.
    if (ZPReadAppleDouble(fd, &t, &c, &off, &len) == 0) {
        // An existing sidecar: rewrite the Finder information in place when it is ours.
        uint8_t fi[8];
        ZPPutBE32(fi, type);
        ZPPutBE32(fi + 4, creator);
        uint8_t h[kADForkOffset];
        // The in-place write is allowed only if the first descriptor is entry 9 at byte 50, the
        // layout ZPMakeAppleDoubleHeader writes. A sidecar laid out differently is left unmodified
        // and kFSNoResFork returned, since byte 50 could belong to other data.
        if (pread(fd, h, sizeof h, 0) == ssize_t(sizeof h) && ZPGetBE32(h + 26) == 9 && ZPGetBE32(h + 30) == kADFinderOffset) {
            // A short write need not set errno, so EIO stands in when it is zero; otherwise
            // MapOSError would turn the failure into 0.
            if (pwrite(fd, fi, 8, kADFinderOffset) != 8) err = MapOSError(errno ? errno : EIO, side);
        } else {
            err = kFSNoResFork;
        }
    } else {
        uint8_t h[kADForkOffset];
        ZPMakeAppleDoubleHeader(h, type, creator, 0);
        if (pwrite(fd, h, sizeof h, 0) != ssize_t(sizeof h)) err = MapOSError(errno ? errno : EIO, side);
        else if (ftruncate(fd, kADForkOffset) != 0) err = MapOSError(errno, side);
    }
    // Some file systems report write errors only on close, so its result counts, but it does not
    // replace an earlier error.
    if (close(fd) != 0 && !err) err = MapOSError(errno, side);
    return err;
}

// ---------------------------------------------------------------------------------------------
// Folder entries

namespace {
// Converts system time to local seconds since 1904; 2082844800 is the distance from 1904 to 1970.
// In a zone one hour ahead, time 0 gives 2082844800 + 3600 = 2082848400. Results outside 32 bits
// are clamped, not wrapped.
uint32_t To1904(time_t t) {
    struct tm lt;
    localtime_r(&t, &lt);
    int64_t local = int64_t(t) + lt.tm_gmtoff + 2082844800LL;
    if (local < 0) return 0;
    if (local > 0xFFFFFFFFLL) return 0xFFFFFFFFu;
    return uint32_t(local);
}
}  // namespace

time_t ZPFrom1904(uint32_t secs) {
    // Local seconds since 1904 to system time: solve with the offset of that moment.
    time_t guess = time_t(int64_t(secs) - 2082844800LL);
    // The first guess reads local time as UTC, so its offset may come from the wrong side of a
    // clock change. Say the offset goes from +1 to +2 hours at 01:00 UTC and the input is 01:30
    // local. The guess, 01:30 UTC, gives +2 and moves to 23:30 the day before; there the offset is
    // +1, and the result is 00:30 UTC, as it should be.
    struct tm lt;
    localtime_r(&guess, &lt);
    guess -= lt.tm_gmtoff;
    localtime_r(&guess, &lt);
    return time_t(int64_t(secs) - 2082844800LL - lt.tm_gmtoff);
}

// Expects the bare name, not a path, since a leading dot marks the entry hidden. Type, creator and
// resource size stay zero here; GetEntryInfoForPath adds them from the sidecar.
void ZPFillFolderEntry(ZPFolderEntry* e, const char* name, const struct stat& st) {
    memset(e, 0, sizeof *e);
    if (S_ISDIR(st.st_mode)) e->attributes |= kEntryIsFolder;
    // Looks only at the owner's write bit, not at whether this process may write the file.
    if (!(st.st_mode & S_IWUSR)) e->attributes |= kEntryReadOnly;
    if (name[0] == '.') e->attributes |= kEntryHidden;
    e->modDate = To1904(st.st_mtime);
    // struct stat has no creation time, so this is the time of the last inode change.
    e->createDate = To1904(st.st_ctime);
    e->dataSize = S_ISDIR(st.st_mode) ? 0 : int64_t(st.st_size);
    snprintf(e->name, sizeof e->name, "%s", name);
}

// ---------------------------------------------------------------------------------------------
// Executor

const char* ZPFileOpName(int32_t code) {
    // Indexed by operation code, so the order must follow the codes, and the bound below must
    // follow the table's length.
    static const char* const kNames[] = {"None",      "Create",    "Open",       "Seek",     "Read",     "Write",
                                         "Flush",     "Close",     "SetEOF",     "FolderList", "FindFirst", "FindNext",
                                         "FindClose", "GetAFPInfo", "VolInfo",   "MkDir",    "RmDir",    "SetInfo",
                                         "Delete",    "IsDir",     "Stat",       "MoveFile", "CopyFile", "FlushVol"};
    return code >= 0 && code <= 23 ? kNames[code] : "<Other>";
}

// True for the codes that have a case in ZPFileOpExecute; a new case there needs its code added
// here. Some codes have a name but no case: Stat, for instance, runs through ZPRunBlocking
// instead.
bool ZPIsExecutableFileOp(int32_t code) { return (code >= 1 && code <= 8) || (code >= 10 && code <= 19) || code == 21; }

namespace {
// Atomic because the transfers that count here can run on pool workers.
std::atomic<uint64_t> g_reads{0}, g_writes{0};

// Next directory entry that is not ".", "..", a sidecar, and (folders only) is a folder.
int NextEntry(ZPFileOp* op) {
    DIR* d = static_cast<DIR*>(op->dir);
    if (!d) return EBADF;
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart,
        // so it must be cleared before each call. The end is reported as ENOENT, which the search
        // functions turn into kFSEOF.
        errno = 0;
        struct dirent* de = readdir(d);
        if (!de) return errno ? errno : ENOENT;
        const char* n = de->d_name;
        if (!strcmp(n, ".") || !strcmp(n, "..") || !strncmp(n, "._", 2)) continue;
        struct stat st;
        // Follows symbolic links: a link to a folder is listed as a folder, and a link whose
        // target is missing is skipped.
        if (fstatat(dirfd(d), n, &st, 0) != 0) continue;  // vanished meanwhile
        // For searches, access is not an open mode but a flag: 1 asks for folders only.
        if (op->access == 1 && !S_ISDIR(st.st_mode)) continue;
        if (strlen(n) > 63) continue;  // names longer than the entry can hold are not listed
        if (op->entry) ZPFillFolderEntry(op->entry, n, st);
        return 0;
    }
}
// Opens the file of path for op's access: its descriptor, identity, change stamp and size in op.
int OpenFile(ZPFileOp* op, const char* path) {
    // Here access holds the flags for open. op receives its results only on success, so a failed
    // open leaves no descriptor to close.
    int fd = open(path, op->access | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat st;
    // Asks the descriptor, not the path, so identity and size belong to the file just opened even
    // if the path is renamed meanwhile.
    if (fstat(fd, &st) != 0) {
        // close may change errno, so the cause is saved first.
        const int e = errno;
        close(fd);
        return e;
    }
    // Opening a folder read-only succeeds on Linux, so it has to be refused explicitly.
    if (S_ISDIR(st.st_mode)) {
        close(fd);
        return EISDIR;
    }
    op->fd = fd;
    op->dev = st.st_dev;
    op->ino = st.st_ino;
    // Modification and change times together: an inode reused by a new file differs.
    op->mtimeNs = (int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec) ^
                  ((int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec) << 1);
    op->fileSize = st.st_size;
    return 0;
}

// Reads op's count bytes at its position (fewer at the end of the file): the count read, 0 on an
// error.
int ReadAt(ZPFileOp* op) {
    // count is the size wanted on entry and the size read on return. pread may deliver less than
    // asked, so the loop goes on until the count is reached, the file ends or an error occurs.
    int e = 0;
    int64_t done = 0;
    char* buf = static_cast<char*>(op->buffer);
    while (done < op->count) {
        ssize_t n = pread(op->fd, buf + done, size_t(op->count - done), off_t(op->position + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            e = errno;
            break;
        }
        // The end of the file is not an error: the caller learns of it from a count smaller than
        // it asked for.
        if (n == 0) break;
        done += n;
    }
    // After an error the count is 0 even if earlier rounds filled part of the buffer, so its
    // contents must not be used.
    op->count = e ? 0 : done;
    if (!e) g_reads++;
    return e;
}

// Writes op's count bytes at its position: the count written (short on an error).
int WriteAt(ZPFileOp* op) {
    int e = 0;
    int64_t done = 0;
    const char* buf = static_cast<const char*>(op->buffer);
    while (done < op->count) {
        ssize_t n = pwrite(op->fd, buf + done, size_t(op->count - done), off_t(op->position + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            e = errno;
            break;
        }
        // Without this a write that makes no progress would loop forever; it is reported as a full
        // disk.
        if (n == 0) {
            e = ENOSPC;
            break;
        }
        done += n;
    }
    // Unlike ReadAt, the partial count is kept after an error, because those bytes have already
    // reached the file.
    op->count = done;
    if (!e) g_writes++;
    return e;
}

// Opens the folder of path for a listing and reads its first entry.
int FindFirst(ZPFileOp* op, const char* path) {
    DIR* d = opendir(path);
    if (!d) return errno;
    op->dir = d;
    // Reading the first entry in the same work item saves a second trip to a worker. If there is
    // none, the directory is closed here, so op->dir is set only on success and a failed search
    // needs no FindClose.
    int e = NextEntry(op);
    if (e) {
        closedir(d);
        op->dir = nullptr;
    }
    return e;
}
}  // namespace

// Runs one operation on the current thread, which may be a worker. The result is 0, an errno, or
// in the early returns one of this layer's codes with osError left at 0; callers pass it through
// MapOSError, which accepts both kinds.
int32_t ZPFileOpExecute(ZPFileOp* op) {
    if (!op) return kFSBadArgs;
    op->osError = 0;
    // buffer is a path for the operations that name a file, but the data for Read and Write, so
    // path is meaningful only in some cases.
    const char* path = static_cast<const char*>(op->buffer);
    int e = 0;
    switch (op->code) {
        case kFileOpCreate: {
            // O_EXCL makes an existing file fail with EEXIST instead of being opened. The process
            // umask still applies to the mode.
            int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, op->mode ? op->mode : 0666);
            if (fd < 0) e = errno;
            else if (close(fd) != 0) e = errno;
            op->fd = -1;
            break;
        }
        case kFileOpOpen:
            e = OpenFile(op, path);
            break;
        case kFileOpSeek: {
            off_t r = lseek(op->fd, off_t(op->position), op->access);
            if (r < 0) {
                e = errno;
                op->position = 0;
            } else {
                op->position = r;
            }
            break;
        }
        case kFileOpRead:
            e = ReadAt(op);
            break;
        case kFileOpWrite:
            e = WriteAt(op);
            break;
        case kFileOpFlush:
            // fsync gives EINVAL for descriptors that cannot be synchronised, such as pipes; that
            // counts as success.
            if (fsync(op->fd) != 0 && errno != EINVAL) e = errno;
            break;
        case kFileOpClose:
            if (close(op->fd) != 0) e = errno;
            // Cleared even when close fails: Linux has released the number by then, and a second
            // close could hit a file opened since.
            op->fd = -1;
            break;
        case kFileOpSetEOF:
            if (ftruncate(op->fd, off_t(op->position)) != 0) e = errno;
            break;
        case kFileOpFindFirst:
            e = FindFirst(op, path);
            break;
        case kFileOpFindNext:
            if (!op->dir) return kFSBadArgs;
            e = NextEntry(op);
            break;
        case kFileOpFindClose:
            if (op->dir && closedir(static_cast<DIR*>(op->dir)) != 0) e = errno;
            op->dir = nullptr;
            break;
        case kFileOpGetAFPInfo: {
            // Preset because GetAFPInfo leaves its outputs alone when there is no sidecar; the
            // entry then receives zeros.
            uint32_t t = 0, c = 0;
            int64_t len = 0;
            ZPErr r = GetAFPInfo(path, &len, &t, &c);
            if (op->entry) {
                op->entry->type = t;
                op->entry->creator = c;
                op->entry->resSize = len;
            }
            return r;
        }
        case kFileOpVolInfo: {
            struct statvfs vs;
            if (statvfs(path, &vs) != 0) e = errno;
            else {
                // count returns the bytes free to ordinary users and position the total size, both
                // in units of f_frsize: 1000 free blocks of 4096 bytes give 4096000.
                op->count = int64_t(vs.f_bavail) * int64_t(vs.f_frsize);
                op->position = int64_t(vs.f_blocks) * int64_t(vs.f_frsize);
            }
            break;
        }
        case kFileOpMkDir:
            if (mkdir(path, 0777) != 0) e = errno;
            break;
        case kFileOpRmDir:
            if (rmdir(path) != 0) e = errno;
            break;
        case kFileOpSetInfo: {
            // times[0] is the access time and times[1] the modification time, in whole seconds.
            struct timeval tv[2] = {{time_t(op->times[0]), 0}, {time_t(op->times[1]), 0}};
            // A descriptor of 0 or more takes precedence over the path, so a caller that goes by
            // path must set fd to a negative value.
            if (op->fd >= 0 ? futimes(op->fd, tv) != 0 : utimes(path, tv) != 0) e = errno;
            break;
        }
        case kFileOpDelete:
            if (unlink(path) != 0) e = errno;
            break;
        case kFileOpIsDir: {
            struct stat st;
            // The answer is in count, not in the return value: a missing path gives 0 there and no
            // error.
            op->count = (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) ? 1 : 0;
            break;
        }
        case kFileOpMoveFile:
            if (rename(path, op->path2) != 0) e = errno;
            break;
        default:
            return kFSNotImplemented;
    }
    op->osError = e;
    return e;
}

namespace {
int64_t FileOpProc(ZPWorkItem* item) { return ZPFileOpExecute(static_cast<ZPFileOp*>(item->args.ptr[0])); }
}  // namespace

// op and the item live on the caller's stack, and the worker writes its results into op, so this
// depends on Run returning only after the work is done.
int32_t ZPRunFileOp(ZPFileOp* op, bool useWorkers) {
    ZPWorkItem item;
    item.Init(uint32_t(op->code), 0);
    item.args.ptr[0] = op;
    return int32_t(item.Run(FileOpProc, useWorkers, true));
}

namespace {
struct BlockingCall {
    int32_t (*fn)(void*);
    void* arg;
};
int64_t BlockingProc(ZPWorkItem* item) {
    BlockingCall* c = static_cast<BlockingCall*>(item->args.ptr[0]);
    return c->fn(c->arg);
}
}  // namespace

int32_t ZPRunBlocking(int32_t (*fn)(void*), void* arg, bool useWorkers) {
    BlockingCall call{fn, arg};
    ZPWorkItem item;
    // The code only labels the item; what runs is fn.
    item.Init(uint32_t(kFileOpStat), 0);
    item.args.ptr[0] = &call;
    return int32_t(item.Run(BlockingProc, useWorkers, true));
}

int32_t ZPStatPath(const char* path, struct stat* st, bool useWorkers) {
    struct Args {
        const char* path;
        struct stat* st;
    } a{path, st};
    // A lambda that captures nothing converts to the plain function pointer ZPRunBlocking takes,
    // so the arguments travel in a struct.
    return ZPRunBlocking(
        [](void* p) -> int32_t {
            Args* x = static_cast<Args*>(p);
            // errno belongs to the thread that made the call, so it is picked up on the worker and
            // returned as a value.
            return stat(x->path, x->st) == 0 ? 0 : errno;
        },
        &a, useWorkers);
}

bool ZPPathExists(const char* path, bool onWorker) {
    struct stat st;
    return path && *path && ZPStatPath(path, &st, onWorker) == 0;
}

bool ZPIsFolder(const char* path, bool onWorker) {
    if (!path || !*path) return false;
    int16_t vol;
    // A path on a volume ignored through the SkipVol setting counts as no folder, without touching
    // the disk. A path that lies on no known volume, such as a relative one, goes on to the real
    // test.
    if (ZPGetVolumeOfPath(path, &vol) == 0 && ZPGetVolumeKind(vol) == 0) return false;
    if (onWorker) {
        ZPFileOp op = {};
        op.code = kFileOpIsDir;
        op.buffer = const_cast<char*>(path);
        ZPRunFileOp(&op, true);
        return op.count == 1;
    }
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// ---------------------------------------------------------------------------------------------
// Folder searches, entries of paths, seeking

ZPErr FindFirstEntry(const char* folder, bool useWorkers, ZPFindRecord* search, ZPFolderEntry* out, int32_t flags) {
    // Starts a search. After 0 the caller goes on with FindNextEntry until it fails, or calls
    // FindEndEntry to stop early; otherwise the directory stays open.
    if (!search || !folder) return kFSBadArgs;
    // Cleared first, so that after a failed start the record is refused by FindNextEntry and
    // FindEndEntry.
    search->dir = nullptr;
    search->flags = flags;
    ZPFolderEntry entry;
    ZPFileOp op = {};
    op.code = kFileOpFindFirst;
    op.buffer = const_cast<char*>(folder);
    op.access = (flags & kListFoldersOnly) ? 1 : 0;
    op.entry = &entry;
    if (int e = ZPRunFileOp(&op, useWorkers)) {
        if (out) memset(out, 0, sizeof *out);
        // ENOENT has two sources: opendir on a missing folder, and NextEntry on one with nothing
        // to list. The check that follows separates them by asking whether the folder exists.
        ZPErr err = MapOSError(e, folder);
        // A folder that exists but holds nothing (of the kind asked for) ends the search at once.
        return err == kFSNotFound && e == ENOENT && ZPIsFolder(folder, false) ? kFSEOF : err;
    }
    search->dir = op.dir;
    if (out) *out = entry;
    return 0;
}

ZPErr FindNextEntry(ZPFindRecord* search, ZPFolderEntry* out, bool useWorkers) {
    if (!search || !search->dir) return kFSBadArgs;
    ZPFolderEntry entry;
    ZPFileOp op = {};
    op.code = kFileOpFindNext;
    op.dir = search->dir;
    op.access = (search->flags & kListFoldersOnly) ? 1 : 0;
    op.entry = &entry;
    if (int e = ZPRunFileOp(&op, useWorkers)) {
        // A failure, including the normal end, closes the search here. The caller must not end it
        // again; FindEndEntry would then return kFSBadArgs.
        FindEndEntry(search, useWorkers);
        if (out) memset(out, 0, sizeof *out);
        return e == ENOENT ? kFSEOF : MapOSError(e, nullptr);
    }
    if (out) *out = entry;
    return 0;
}

ZPErr FindEndEntry(ZPFindRecord* search, bool useWorkers) {
    if (!search) {
        ZPDebugPrintf("Assertion failed: %s, file %s, line %d\n", "phFind != 0", "zpfile", 242);
        return kFSBadArgs;
    }
    if (!search->dir) return kFSBadArgs;
    ZPFileOp op = {};
    op.code = kFileOpFindClose;
    op.dir = search->dir;
    // Cleared before the close runs, because other tasks may run while this one waits; a second
    // call then finds no directory and cannot close it twice.
    search->dir = nullptr;
    return MapOSError(ZPRunFileOp(&op, useWorkers), nullptr);
}

ZPErr LookupEntry(const char* path, ZPFolderEntry* out, bool useWorkers) {
    if (!out) {
        ZPDebugPrintf("Assertion failed: %s, file %s, line %d\n", "pffd != 0", "zpfile", 374);
        return kFSBadArgs;
    }
    // Cleared before the other checks, so a failed lookup leaves zeros and not old contents.
    memset(out, 0, sizeof *out);
    if (!path || !*path) return kFSBadArgs;
    struct stat st;
    if (int e = ZPStatPath(path, &st, useWorkers)) {
        ZPErr err = MapOSError(e, path);
        return err == kFSEOF ? kFSNotFound : err;
    }
    const char* slash = strrchr(path, '/');
    // "/a/b" is entered as "b". When nothing follows the last slash, as in "/", the whole path
    // serves as the name.
    ZPFillFolderEntry(out, slash && slash[1] ? slash + 1 : path, st);
    return 0;
}

ZPErr GetEntryInfoForPath(const char* path, ZPFolderEntry* out, bool useWorkers) {
    // Must come first: it clears the entry, and the second operation only adds type, creator and
    // resource size.
    ZPErr err = LookupEntry(path, out, useWorkers);
    if (err) return err;
    ZPFileOp op = {};
    op.code = kFileOpGetAFPInfo;
    op.buffer = const_cast<char*>(path);
    op.entry = out;
    return ZPRunFileOp(&op, useWorkers);
}

// 0 stands for a failed lookup.
uint32_t GetModDateForPath(const char* path, bool useWorkers) {
    ZPFolderEntry e;
    return LookupEntry(path, &e, useWorkers) ? 0 : e.modDate;
}

int64_t SeekHandle(int handle, int64_t offset, int32_t mode, bool useWorkers) {
    static const int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    // This test protects the table above, which mode indexes directly.
    if (mode < kSeekBOF || mode > kSeekEOF) return kFSBadArgs;
    ZPFileOp op = {};
    op.code = kFileOpSeek;
    op.fd = handle;
    op.position = offset;
    op.access = kWhence[mode];
    if (ZPRunFileOp(&op, useWorkers)) return -1;
    return op.position;
}

namespace {
// -1 means the setting has not been read; FileSystemReportMissing then loads it on demand, so it
// works without an earlier FileSystemStartup.
std::atomic<int32_t> g_reportMissing{-1};
}  // namespace

void FileSystemStartup() {
    // Failing drives need no dialog to be suppressed here; what remains is the layer's setting.
    g_reportMissing = ZPReadSettingInt("MGSetup", "ReportMissing", 0);
}

bool FileSystemReportMissing() {
    if (g_reportMissing < 0) FileSystemStartup();
    return g_reportMissing != 0;
}

// Builds a path from optional parts; out must hold 256 bytes. A null folder means the program's
// folder and a null name the program's own name without extension. A null extension keeps the name
// as it is, an empty one strips its extension, and "c" or ".c" turns "a.b" into "a.c".
ZPErr ZPMakePath(char* out, const char* folder, const char* name, const char* extension) {
    char f[256], n[256];
    if (folder) snprintf(f, sizeof f, "%s", folder);
    else if (ZPErr err = GetAppFolderPath(f, sizeof f)) return err;
    if (name) snprintf(n, sizeof n, "%s", name);
    else if (ZPErr err = GetAppFileName(n, sizeof n, true)) return err;
    if (extension) {
        char* dot = strrchr(n, '.');
        if (dot) *dot = 0;
        if (*extension) {
            // The 1 is for the dot that may have to be added; 255 characters and the terminator
            // fill n exactly.
            if (strlen(n) + strlen(extension) + 1 > 255) return kFSOverflow;
            if (*extension != '.') strcat(n, ".");
            strcat(n, extension);
        }
    }
    snprintf(out, 256, "%s", f);
    return ZPJoinPath(out, n) ? 0 : kFSOverflow;
}

// ---------------------------------------------------------------------------------------------
// Volumes

namespace {
// A volume's number is its lasting handle: rescans add volumes or update their root but do not
// renumber them.
struct Volume {
    int16_t number;
    int16_t drive;  // 0 the root, 0x8000 a logical volume
    std::string name, root;
};
struct VolumeTable {
    std::vector<Volume> volumes;
    int16_t lastNumber = 0;
    bool built = false;
    bool skipRead = false;
    bool rootSkipped = false;
    int16_t appVolume = kZPNoVolume;
};
VolumeTable& Table() {
    static VolumeTable t;
    return t;
}

void BuildTable(bool force) {
    VolumeTable& t = Table();
    if (t.built && !force) return;
    // Set before the work starts, because ZPGetVolumeOfPath at the end of this function calls
    // BuildTable(false) and would otherwise recurse without end.
    t.built = true;
    if (!t.skipRead) {
        t.skipRead = true;
        char skip[80];
        ZPReadSettingString("MGSetup", "SkipVol", "", skip, sizeof skip);
        // Only a slash in the setting has an effect: it marks the root as ignored. The root stays
        // in the table and keeps its number.
        if (strchr(skip, '/')) {
            t.rootSkipped = true;
            ZPPrintf("INI directive to ignore (mark as offline) volumes / \n");
        }
    }
    bool haveRoot = false;
    for (auto& v : t.volumes)
        if (v.drive == 0) haveRoot = true;
    if (!haveRoot) t.volumes.push_back(Volume{++t.lastNumber, 0, "/", "/"});
    // Logical volumes: the folders inside "Volumes" of the documents folder, else the program's.
    std::string base = ZPShellFolder(1);
    std::string folder = base.empty() ? std::string() : base + "/Volumes";
    // The program's folder is tried when there is no documents folder and also when that folder
    // has no "Volumes" inside.
    if (folder.empty() || !IsDir(folder)) {
        char app[256];
        if (GetAppFolderPath(app, sizeof app) == 0) folder = std::string(app) + "/Volumes";
    }
    if (IsDir(folder)) {
        if (DIR* d = opendir(folder.c_str())) {
            while (struct dirent* de = readdir(d)) {
                std::string n = de->d_name;
                if (n == "." || n == ".." || n.size() >= 256) continue;
                std::string root = folder + "/" + n;
                if (!IsDir(root)) continue;
                bool found = false;
                // A folder whose name is already known, ignoring case, keeps its number and only
                // gets its root refreshed. Volumes whose folder has gone stay in the table;
                // ZPIsVolumeOnline tells them apart.
                for (auto& v : t.volumes)
                    if (v.drive == int16_t(0x8000) && strcasecmp(v.name.c_str(), n.c_str()) == 0) {
                        v.root = root;
                        found = true;
                    }
                if (!found) t.volumes.push_back(Volume{++t.lastNumber, int16_t(0x8000), n, root});
            }
            closedir(d);
        }
    }
    // Done last, since the program may lie inside one of the logical volumes just added.
    if (t.appVolume == kZPNoVolume) {
        char app[256];
        int16_t v;
        if (GetAppFolderPath(app, sizeof app) == 0 && ZPGetVolumeOfPath(app, &v) == 0) t.appVolume = v;
    }
}

// The pointer leads into the vector and holds only until a rescan adds a volume or the table is
// reset, so keep the number, not the pointer.
Volume* FindVolume(int16_t number) {
    BuildTable(false);
    for (auto& v : Table().volumes)
        if (v.number == number) return &v;
    return nullptr;
}
}  // namespace

void ZPResetVolumeTable() {
    // Numbering starts again at 1 and SkipVol is read again on the next use, so volume numbers
    // obtained earlier no longer count.
    Table() = VolumeTable();
}

ZPErr ZPGetVolumeOfPath(const char* path, int16_t* outVolume) {
    BuildTable(false);
    // The longest matching root wins. "/" matches every absolute path, but "/d/Volumes/Data/x"
    // also matches the root "/d/Volumes/Data" and belongs to that volume. A relative path matches
    // neither and gives kFSNoVolume.
    const Volume* best = nullptr;
    for (const auto& v : Table().volumes) {
        std::string r = v.root;
        if (r.size() > 1 && r.back() == '/') r.pop_back();
        // The character after the root must end the path or be a slash; otherwise
        // "/d/Volumes/Database" would count as part of "/d/Volumes/Data".
        size_t n = r.size();
        bool match = r == "/" ? path[0] == '/'
                              : strncasecmp(path, r.c_str(), n) == 0 && (path[n] == 0 || path[n] == '/');
        if (match && (!best || r.size() > best->root.size())) best = &v;
    }
    if (!best) return kFSNoVolume;
    if (outVolume) *outVolume = best->number;
    return 0;
}

ZPErr ZPGetVolumeRoot(int16_t volume, char* out256) {
    Volume* v = FindVolume(volume);
    if (!v) return kFSNoVolume;
    // Checked before strcpy, which has no limit of its own; out256 must hold 256 bytes.
    if (v->root.size() >= 256) return kFSOverflow;
    strcpy(out256, v->root.c_str());
    return 0;
}

ZPErr ZPGetVolumeName(int16_t volume, char* out256) {
    Volume* v = FindVolume(volume);
    if (!v) return kFSNoVolume;
    if (v->name.size() >= 256) return kFSOverflow;
    strcpy(out256, v->name.c_str());
    return 0;
}

// 0 means the volume is unknown or ignored, which ZPIsFolder uses to refuse a path.
int32_t ZPGetVolumeKind(int16_t volume) {
    Volume* v = FindVolume(volume);
    if (!v) return 0;
    if (v->drive == 0 && Table().rootSkipped) return 0;
    // Logical volumes are folders below the root, so ignoring the root makes them 0 too.
    if (v->drive != 0) {
        int16_t root = 0;
        for (auto& x : Table().volumes)
            if (x.drive == 0) root = x.number;
        return Table().rootSkipped && root ? 0 : 4;
    }
    return 4;  // fixed disk
}

int16_t ZPGetAppVolume() {
    BuildTable(false);
    return Table().appVolume;
}

ZPErr ZPGetNthVolume(int32_t index, int16_t* outVolume) {
    if (outVolume) *outVolume = kZPNoVolume;
    // Index 0 rescans the folders, so a loop that counts up from 0 sees new volumes; the later
    // steps use the same table until kFSEOF ends the loop.
    BuildTable(index == 0);
    auto& vs = Table().volumes;
    if (index < 0 || size_t(index) >= vs.size()) return kFSEOF;
    if (outVolume) *outVolume = vs[size_t(index)].number;
    return 0;
}

bool ZPIsVolumeOnline(int16_t volume) {
    Volume* v = FindVolume(volume);
    if (!v) return false;
    // The root's state comes from the setting alone, while a logical volume is online as long as
    // its folder exists at this moment.
    if (v->drive == 0) return !Table().rootSkipped;
    return IsDir(v->root);
}

ZPErr ZPGetVolumeSpace(int16_t volume, uint32_t* freeKB, uint32_t* totalKB) {
    Volume* v = FindVolume(volume);
    if (!v) return kFSNoVolume;
    ZPFileOp op = {};
    op.code = kFileOpVolInfo;
    op.buffer = const_cast<char*>(v->root.c_str());
    // Zeroed before the query, so a failure does not leave old numbers behind.
    if (freeKB) *freeKB = 0;
    if (totalKB) *totalKB = 0;
    if (ZPRunFileOp(&op, true)) return kFSNotFound;
    // Rounds up, so 1 byte gives 1 KB and 1025 bytes give 2, and stops at 0x7FFFFFFF so that a
    // huge volume does not wrap to a small number.
    auto kb = [](int64_t bytes) { return uint32_t(std::min<int64_t>((bytes + 1023) / 1024, 0x7FFFFFFF)); };
    if (freeKB) *freeKB = kb(op.count);
    if (totalKB) *totalKB = kb(op.position);
    return 0;
}
