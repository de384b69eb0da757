// The file-transfer wire grammar: name escapes, listing lines and facts, times, the arguments of
// PORT, EPRT, REST, TYPE and ALLO, the HELP texts, path arithmetic of CWD and CDUP, the ASCII line-end
// filter of downloads and the passive port pool. Nothing here touches sockets, tasks or the core
// server, so it links and is tested on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "zp/zp_tz.h"

// ---- name escapes ---------------------------------------------------------------------------------
// "%" travels as "%25" and "/" as "%2F", so a name holding a slash is one path component.
// Escape: false (line untouched) when the escaped line would be longer than limit bytes.
bool EscapeFTPName(std::string* line, size_t limit);
// One left-to-right pass: "%25" gives "%", "%2F" and "%2f" give "/"; what a replacement produced is
// never read again ("%252F" gives "%2F"). A "%" without two following characters stays as it is.
void UnescapeFTPName(std::string* text);

// ---- times ------------------------------------------------------------------------------------------
// Forms of FormatFTPTime: UNIX listing date, MSDOS-like date and time, 14 digits.
enum : int { kFTPTimeUnix = 0, kFTPTimeMSDOS = 1, kFTPTimeDigits = 2 };
// Seconds since 1970-01-01 (UTC) in the form asked, shown as wall-clock time of zone (kZPTZNone:
// UTC, as MDTM and the MLST facts want it; LIST passes the server's zone). now decides between the
// year and the time of day of the UNIX form (more than 182.5 days back shows the year; the future
// counts as recent).
std::string FormatFTPTime(int64_t unixSeconds, int form, int64_t nowUnixSeconds, ZPTZId zone = kZPTZNone);

// The zone LIST shows times in: the core server's zone when the program's zone data knows it, else
// the zone the host runs in (hostZoneName: a TZ value such as "Asia/Tokyo" or ":Asia/Tokyo", or a
// zoneinfo path ending in one), else kZPTZNone (UTC).
ZPTZId FTPListingZone(ZPTZId serverZone, const std::string& hostZoneName);

// ---- listing lines -------------------------------------------------------------------------------------
// Object types of the core server's listings that the listings tell apart.
enum : uint8_t {
    kFTPObjDesktop = 0,
    kFTPObjConference = 1,
    kFTPObjFolder = 2,
    kFTPObjMessage = 4,
    kFTPObjText = 5,
    kFTPObjFile = 6,
    kFTPObjProfile = 8,
    kFTPObjForm = 12,
    kFTPObjFormDoc = 17,
    kFTPObjDocument = 22,
    kFTPObjMGFile = 35,
};
// True for the types listed as folders (container types).
bool IsFTPContainerType(uint8_t type);

// What a listing line shows of one item.
struct FTPListEntry {
    std::string name;        // as the client sees it (unescaped)
    uint8_t type = 0;        // object type
    uint16_t flags = 0;      // item flag word: 2 private, 4 no delete
    bool noAppend = false;   // bit 16 of the first word of list field 51
    uint64_t size = 0;       // bytes (64-bit)
    int64_t modified = 0;    // seconds since 1970 (UTC)
    uint32_t unique = 0;     // low half of the message id
};

// One of "drwx------", "drwxr-xr-x", "-rw-------", "-rw-r--r--".
const char* GetUnixPermString(uint8_t type, uint16_t flags);
// A LIST line (without CR LF), name escaped, the date shown in zone; empty when the escaped line
// would pass 300 bytes.
std::string FTPListLine(const FTPListEntry& e, bool msdos, int64_t now, ZPTZId zone = kZPTZNone);
// The NLST line: the escaped name; empty when it would pass 256 bytes.
std::string FTPNameLine(const FTPListEntry& e);

// Fact bits of OPTS MLST and the facts written.
enum : int32_t {
    kFactType = 1,
    kFactSize = 2,
    kFactModify = 4,
    kFactPerm = 8,
    kFactUnique = 16,
    kFactOSMgs = 32,
    kFactAll = 63,
};
// Appends the selected facts in their fixed order ("type=...;size=...;modify=...;unique=...;perm=...;").
// False (out untouched) for an object type that has no type fact: such an item is not listed.
bool AppendMLSTFacts(const FTPListEntry& e, int32_t facts, std::string* out);
// An MLSD line: the facts, a blank and the escaped name; empty for an item without type fact or
// when the line would pass 256 bytes.
std::string FTPMLSDLine(const FTPListEntry& e, int32_t facts);
// The first MLSD line: "type=cdir; " and the listed folder's full path ("/pub", "/~/docs" for the
// home path "~/docs/"), each component escaped and the "/" between them kept; empty (no line) when
// the line would pass 255 bytes.
std::string FTPCdirLine(const std::string& folderPath, int32_t facts);
// OPTS MLST: the fact bits named in the token (";"-separated, any case); 0 when none is named.
int32_t ParseMLSTFacts(const std::string& token);

// ---- arguments -----------------------------------------------------------------------------------------
// PORT h1,h2,h3,h4,p1,p2: false when a number is missing or out of 0..255.
bool ParsePortArgument(const std::string& arg, uint8_t addr[4], uint16_t* port);
// EPRT <d>family<d>address<d>port<d>.
enum FTPEprtStatus { kEprtOK, kEprtBadDelimiter, kEprtMissingField, kEprtBadFamily, kEprtBadPort };
FTPEprtStatus ParseEprtArgument(const std::string& arg, int* family, std::string* address, uint32_t* port);
// REST: decimal digits only (at least one); false otherwise. Values past 64 bits are refused.
bool ParseRestArgument(const std::string& arg, uint64_t* offset);
// TYPE: the reply and whether the type is binary (left as it was when refused).
std::string TypeCommandReply(const std::string& arg, bool* binary);
// ALLO: the reply for a byte-count argument (empty for none) with the quota and usage in KiB.
std::string AlloReply(const std::string& arg, uint64_t quotaK, uint64_t usageK);

// ---- HELP ------------------------------------------------------------------------------------------------
// The syntax entry for a command word (any case), or null; entries may hold CR LF.
const char* FindHelpSyntax(const std::string& word);
// The lines of HELP without argument and of HELP SITE, reply codes included.
const std::vector<std::string>& FTPHelpLines();
const std::vector<std::string>& FTPSiteHelpLines();
// The lines of FEAT; tls adds AUTH TLS, PBSZ and PROT.
std::vector<std::string> FTPFeatLines(bool tls);

// ---- paths --------------------------------------------------------------------------------------------
// The parent of a directory text ("/a/b/" -> "/a/", "~/x/" -> "~/", "/" -> "/", "~/" -> "~/").
// The Mac file type and creator an uploaded file gets: those of the "MIME Types" entry of the
// MIME type its name's extension has there. 0 with both, or 1081 (both left alone) when the name
// has no such entry.
int32_t GetUploadTypeCreator(const char* fileName, uint32_t* type, uint32_t* creator);

std::string FTPParentPath(const std::string& dir);
// The directory text of an argument seen from cwd (absolute when it begins with "/" or "~"),
// ending with "/".
std::string FTPJoinPath(const std::string& cwd, const std::string& arg);
// The components of a path after its root ("/a/b" -> a, b); "." dropped, ".." removes the one before
// it without leaving the root. A path of 2,000 bytes passes: components past 1,024 bytes in all are
// dropped (the walk then fails at the core server or names a shorter path).
std::vector<std::string> FTPPathComponents(const std::string& path);

// ---- downloads in ASCII type ---------------------------------------------------------------------------
// Turns every line end (LF, CR or CR LF) into CR LF, across chunk boundaries.
class FTPAsciiFilter {
public:
    // Appends the converted chunk to out.
    void More(const uint8_t* data, size_t length, std::string* out);
    // Ends the data (a last CR has already been written as CR LF).
    void Finish() { fLastCR = false; }

private:
    bool fLastCR = false;
};

// ---- the passive port pool -----------------------------------------------------------------------------
// Ports of [first, last] handed out to the passive listeners of every session; a port stays
// taken until it is released. At most last - first + 1 ports are out at once.
class FTPPassivePool {
public:
    // draw(n) gives a value of 0..n-1; null uses the runtime's random numbers.
    explicit FTPPassivePool(std::function<uint32_t(uint32_t)> draw = nullptr) : fDraw(std::move(draw)) {}
    // The range: each end raised to 1024 when lower, swapped when first > last. 0: no free port.
    uint16_t Alloc(uint16_t first, uint16_t last);
    void Release(uint16_t port);
    size_t InUse() const { return fPorts.size(); }
    bool Holds(uint16_t port) const { return fPorts.count(port) != 0; }

private:
    std::function<uint32_t(uint32_t)> fDraw;
    std::set<uint16_t> fPorts;
};
