// The file-transfer wire grammar (see ftp/ftp_wire.h).
#include "ftp/ftp_wire.h"

#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "zp/zp_random.h"

namespace {

// The attribute makes the compiler check each call's arguments against its format string, as it
// does for printf.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    // The result is cut to 511 characters, since vsnprintf never writes past the buffer and always
    // terminates it. Callers here pass only short, bounded pieces; entry names are appended to the
    // finished text separately, so their length never meets this limit.
    char text[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    return text;
}

// Indexed by the zero-based tm_mon. Fixed English names keep the listing independent of the
// process locale.
const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

// ---- name escapes ---------------------------------------------------------------------------------

bool EscapeFTPName(std::string* line, size_t limit) {
    // Both the separator and the escape character itself are replaced, so the result can be
    // reversed without ambiguity: "a/b%2F" becomes "a%2Fb%252F". The text is built aside, so a
    // failed call leaves *line as it was.
    std::string out;
    out.reserve(line->size() + 8);
    for (char c : *line) {
        if (c == '%') out += "%25";
        else if (c == '/') out += "%2F";
        else out += c;
    }
    // The limit applies to the escaped length, where each "/" or "%" counts as three characters.
    if (out.size() > limit) return false;
    *line = std::move(out);
    return true;
}

// Reverses EscapeFTPName in one left-to-right pass. Decoded output is not scanned again, so
// "%252F" yields "%2F" and not "/". Any other "%" sequence, or a "%" too near the end to be
// complete, is kept literally.
void UnescapeFTPName(std::string* text) {
    std::string out;
    out.reserve(text->size());
    const std::string& s = *text;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '%' && i + 2 < s.size()) {
            if (s[i + 1] == '2' && s[i + 2] == '5') {
                out += '%';
                i += 2;
                continue;
            }
            if (s[i + 1] == '2' && (s[i + 2] == 'F' || s[i + 2] == 'f')) {
                out += '/';
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    *text = std::move(out);
}

// ---- times ------------------------------------------------------------------------------------------

std::string FormatFTPTime(int64_t unixSeconds, int form, int64_t now, ZPTZId zone) {
    // With kZPTZNone the time is shown as UTC. Otherwise the value is moved to the ZP epoch for
    // the conversion and back afterwards, so that gmtime_r below prints the zone's wall-clock
    // reading.
    int64_t shown = unixSeconds;
    if (zone != kZPTZNone) {
        // The store's times are UTC instants; the zone's wall-clock reading of the same instant.
        ZPSeconds utc = unixSeconds + kZPUnixEpochSeconds;
        shown = ZPConvertTime(utc, kZPTZUTC, zone) - kZPUnixEpochSeconds;
    }
    time_t t = time_t(shown);
    struct tm tm {};
    // A time that gmtime_r cannot represent falls back to a zeroed struct, so the fields formatted
    // below still hold defined values.
    if (!gmtime_r(&t, &tm)) std::memset(&tm, 0, sizeof tm);
    int year = tm.tm_year + 1900, month = tm.tm_mon + 1;
    switch (form) {
    case kFTPTimeUnix:
        // 15768000 seconds are 182.5 days. Older entries show the year in place of the time of
        // day. The age is taken from the unshifted UTC value, so the zone does not affect the
        // choice; a time in the future gives a negative age and shows the time of day.
        if (now - unixSeconds > 15768000)
            return Format("%s %02d %04d", kMonths[tm.tm_mon % 12], tm.tm_mday, year);
        return Format("%s %02d %02d:%02d", kMonths[tm.tm_mon % 12], tm.tm_mday, tm.tm_hour, tm.tm_min);
    case kFTPTimeMSDOS: {
        // Twelve-hour clock: hour 0 prints as 12 AM, 12 as 12 PM and 13 as 01 PM.
        int hour = tm.tm_hour % 12;
        if (hour == 0) hour = 12;
        return Format("%02d-%02d-%04d %02d:%02d%s", month, tm.tm_mday, year, hour, tm.tm_min,
                      tm.tm_hour < 12 ? "AM" : "PM");
    }
    default:
        // Any other form gives the fourteen digits YYYYMMDDHHMMSS, which the modify fact uses.
        return Format("%04d%02d%02d%02d%02d%02d", year, month, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    }
}

// A valid configured server zone wins; otherwise the zone is looked up from the host's own
// setting, which may be a TZ value, a path or a line read from a file. For example
// ":/usr/share/zoneinfo/Europe/Paris\n" is reduced to "Europe/Paris" before the lookup.
ZPTZId FTPListingZone(ZPTZId serverZone, const std::string& hostZoneName) {
    if (serverZone != kZPTZNone && ZPIsValidTZ(serverZone)) return serverZone;
    std::string name = hostZoneName;
    if (!name.empty() && name[0] == ':') name.erase(0, 1);
    size_t at = name.rfind("zoneinfo/");
    // The 9 is the length of "zoneinfo/", so only the zone name after the last such directory
    // remains.
    if (at != std::string::npos) name.erase(0, at + 9);
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r' || name.back() == ' ')) name.pop_back();
    // Nothing left to look up: FormatFTPTime then shows UTC.
    if (name.empty()) return kZPTZNone;
    return ZPTZFindByName(name.c_str());
}

// ---- listing lines -------------------------------------------------------------------------------------

bool IsFTPContainerType(uint8_t type) {
    // Folders, conferences and the other container kinds of the store (mailbox 3 included).
    return type == kFTPObjFolder || type == kFTPObjConference || type == 3 || type == kFTPObjDesktop;
}

// The strings are for display in Unix-style listings. Flag bit 2 drops the group and other
// permissions; the container test decides between the "d" and "-" forms.
const char* GetUnixPermString(uint8_t type, uint16_t flags) {
    bool priv = (flags & 2) != 0;
    if (IsFTPContainerType(type)) return priv ? "drwx------" : "drwxr-xr-x";
    return priv ? "-rw-------" : "-rw-r--r--";
}

// Builds one LIST line in either style. An empty result means that the entry has no line, because
// its name is empty or the escaped line is too long, so callers must test for it.
std::string FTPListLine(const FTPListEntry& e, bool msdos, int64_t now, ZPTZId zone) {
    if (e.name.empty()) return "";
    std::string date = FormatFTPTime(e.modified, msdos ? kFTPTimeMSDOS : kFTPTimeUnix, now, zone);
    bool folder = IsFTPContainerType(e.type);
    std::string line;
    if (msdos) {
        // Both forms put 22 characters between date and name (7 + 5 + 10 for a folder, 2 + 19 + 1
        // for a file), so the names line up. A change to one width needs the same change in the
        // other.
        line = folder ? Format("%s       <DIR>          ", date.c_str())
                      : Format("%s  %-19llu ", date.c_str(), (unsigned long long)e.size);
    } else {
        line = Format("%s  1 ftp  ftp  %7llu %s ", GetUnixPermString(e.type, e.flags),
                      (unsigned long long)(folder ? 0 : e.size), date.c_str());
    }
    line += e.name;
    // The whole line is escaped, but only the name can change: the columns before it hold no "/"
    // or "%". The limit of 300 therefore covers the columns as well as the name.
    if (!EscapeFTPName(&line, 300)) return "";
    return line;
}

// Here the 256 limit covers the escaped name alone, unlike in FTPListLine. An empty result again
// means no line.
std::string FTPNameLine(const FTPListEntry& e) {
    std::string line = e.name;
    if (line.empty() || !EscapeFTPName(&line, 256)) return "";
    return line;
}

// Appends the requested facts to *out, each closed by ";". It returns false for a type the switch
// does not list and leaves *out untouched, because the facts are gathered in a separate string
// first.
bool AppendMLSTFacts(const FTPListEntry& e, int32_t facts, std::string* out) {
    // Exactly one of these two is set once the switch is passed: files and folders have a standard
    // type, the other listed kinds are described by OS.mgs.
    const char* typeFact = nullptr;
    const char* osFact = nullptr;
    switch (e.type) {
    case kFTPObjFolder: typeFact = "dir"; break;
    case kFTPObjFile: typeFact = "file"; break;
    case kFTPObjConference: osFact = "conference"; break;
    case kFTPObjMessage: osFact = "message"; break;
    case kFTPObjText: osFact = "text"; break;
    case kFTPObjProfile: osFact = "profile"; break;
    case kFTPObjForm: osFact = "form"; break;
    case kFTPObjFormDoc: osFact = "form-document"; break;
    case kFTPObjDocument: osFact = "document"; break;
    case kFTPObjMGFile: osFact = "mg-file"; break;
    default: return false;
    }
    std::string s;
    // Asking for either fact gives the one that fits the object, so a client that asks only for
    // type still sees "OS.mgs=conference;" for a conference.
    if (facts & (kFactType | kFactOSMgs)) {
        if (typeFact) s += Format("type=%s;", typeFact);
        else s += Format("OS.mgs=%s;", osFact);
    }
    if ((facts & kFactSize) && e.type == kFTPObjFile) s += Format("size=%llu;", (unsigned long long)e.size);
    // The current time is passed as 0 because only the Unix form reads it.
    if (facts & kFactModify) s += "modify=" + FormatFTPTime(e.modified, kFTPTimeDigits, 0) + ";";
    if (facts & kFactUnique) s += Format("unique=%u;", e.unique);
    // Only files and folders get a perm fact. Flag bit 4 withholds "d" (delete) from both, and
    // noAppend withholds "a" from files. A file with neither restriction gives "perm=frwda;".
    if (facts & kFactPerm) {
        if (e.type == kFTPObjFile) {
            s += "perm=frw";
            if (!(e.flags & 4)) s += "d";
            if (!e.noAppend) s += "a";
            s += ";";
        } else if (e.type == kFTPObjFolder) {
            s += (e.flags & 4) ? "perm=cefl;" : "perm=cefld;";
        }
    }
    *out += s;
    return true;
}

// One MLSD line: facts, one space, escaped name. Returns an empty string if the name is empty, the
// type has no facts, or the name or the whole line exceeds 256 characters.
std::string FTPMLSDLine(const FTPListEntry& e, int32_t facts) {
    if (e.name.empty()) return "";
    std::string line;
    if (!AppendMLSTFacts(e, facts, &line)) return "";
    std::string name = e.name;
    if (!EscapeFTPName(&name, 256)) return "";
    // The space separates facts from name and is written even when no facts were requested, so a
    // client can still find where the name starts.
    line += " " + name;
    if (line.size() > 256) return "";
    return line;
}

std::string FTPCdirLine(const std::string& folderPath, int32_t facts) {
    (void)facts;
    // The line names the listed folder by its full path, so that a client can tell it from the
    // entries and use it again: a home path ("~/docs") is written from the root ("/~/docs"), which
    // reads as the same folder. A bare "~" would be taken for an entry of that name.
    std::string path = folderPath;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // An empty path stands for the root. This also makes the path[0] test below valid.
    if (path.empty()) path = "/";
    if (path[0] != '/') path.insert(path.begin(), '/');
    // Each component is escaped on its own; the separators stay "/".
    std::string out = "type=cdir; ";
    // Collects the current component until the next "/". The leading "/" flushes an empty part,
    // which writes just the separator. For "~/50%/" the result is "type=cdir; /~/50%25".
    std::string part;
    for (char c : path) {
        if (c == '/') {
            if (!EscapeFTPName(&part, 1024)) return "";
            out += part + "/";
            part.clear();
        } else {
            part += c;
        }
    }
    // The last component has no "/" after it, so the loop has not written it yet. For the root it
    // is empty and adds nothing.
    if (!EscapeFTPName(&part, 1024)) return "";
    out += part;
    // A cut path would name another folder: a path that does not fit leaves the line out.
    if (out.size() > 255) return "";
    return out;
}

// Turns a list such as "size;Modify" into a mask of kFact bits. Case is ignored, a missing final
// ";" is supplied, and unknown names add no bit. An empty list gives 0.
int32_t ParseMLSTFacts(const std::string& token) {
    static const struct {
        const char* name;
        int32_t bit;
    } kNames[] = {{"type;", kFactType}, {"size;", kFactSize},     {"modify;", kFactModify},
                  {"perm;", kFactPerm}, {"unique;", kFactUnique}, {"OS.mgs;", kFactOSMgs}};
    std::string upper = token;
    for (char& c : upper) c = char(std::toupper(uint8_t(c)));
    if (!upper.empty() && upper.back() != ';') upper += ';';
    int32_t bits = 0;
    for (const auto& n : kNames) {
        std::string u = n.name;
        for (char& c : u) c = char(std::toupper(uint8_t(c)));
        // A fact counts only as a whole name: at the start or after a ";".
        for (size_t at = upper.find(u); at != std::string::npos; at = upper.find(u, at + 1)) {
            if (at == 0 || upper[at - 1] == ';') {
                bits |= n.bit;
                break;
            }
        }
    }
    return bits;
}

// ---- arguments -----------------------------------------------------------------------------------------

namespace {

// A decimal number of at most max, at *p, ending at one of the delimiters or the end.
bool ReadNumber(const std::string& s, size_t* p, uint64_t max, uint64_t* out) {
    // Spaces around the number are skipped, and at least one digit is required. What follows the
    // number is not checked here: callers compare *p with the expected delimiter or the end. On
    // failure *p and *out keep their values.
    size_t i = *p;
    while (i < s.size() && s[i] == ' ') i++;
    size_t start = i;
    uint64_t v = 0;
    while (i < s.size() && std::isdigit(uint8_t(s[i]))) {
        v = v * 10 + uint64_t(s[i] - '0');
        // Checking after each digit stops the value from growing further. It rules out wraparound
        // only while max * 10 + 9 fits in 64 bits, which callers must respect.
        if (v > max) return false;
        i++;
    }
    if (i == start) return false;
    while (i < s.size() && s[i] == ' ') i++;
    *p = i;
    *out = v;
    return true;
}

}  // namespace

bool ParsePortArgument(const std::string& arg, uint8_t addr[4], uint16_t* port) {
    size_t p = 0;
    uint64_t v[6];
    for (int k = 0; k < 6; k++) {
        if (!ReadNumber(arg, &p, 255, &v[k])) return false;
        if (k < 5) {
            if (p >= arg.size() || arg[p] != ',') return false;
            p++;
        }
    }
    if (p != arg.size()) return false;
    for (int k = 0; k < 4; k++) addr[k] = uint8_t(v[k]);
    *port = uint16_t(v[4] * 256 + v[5]);
    return true;
}

FTPEprtStatus ParseEprtArgument(const std::string& arg, int* family, std::string* address, uint32_t* port) {
    if (arg.empty()) return kEprtMissingField;
    uint8_t d = uint8_t(arg[0]);
    // The delimiter must be a printable ASCII character other than space.
    if (d < 33 || d > 126) return kEprtBadDelimiter;
    std::vector<std::string> fields;
    size_t start = 1;
    for (size_t i = 1; i < arg.size(); i++) {
        if (uint8_t(arg[i]) == d) {
            fields.push_back(arg.substr(start, i - start));
            start = i + 1;
        }
    }
    if (fields.size() < 3 || fields[0].empty() || fields[1].empty() || fields[2].empty()) return kEprtMissingField;
    if (fields[0] != "1" && fields[0] != "2") return kEprtBadFamily;
    *family = fields[0][0] - '0';
    *address = fields[1];
    size_t p = 0;
    uint64_t v = 0;
    if (!ReadNumber(fields[2], &p, 65535, &v) || p != fields[2].size()) return kEprtBadPort;
    *port = uint32_t(v);
    return kEprtOK;
}

// Accepts digits only, with no spaces or sign, over the full 64-bit range. *offset is written only
// on success.
bool ParseRestArgument(const std::string& arg, uint64_t* offset) {
    if (arg.empty()) return false;
    uint64_t v = 0;
    for (char c : arg) {
        if (!std::isdigit(uint8_t(c))) return false;
        uint64_t d = uint64_t(c - '0');
        // Tests before multiplying, so v * 10 + d cannot wrap. With v at 1844674407370955161 a
        // final digit 5 gives exactly UINT64_MAX and passes, while 6 is refused.
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    *offset = v;
    return true;
}

std::string TypeCommandReply(const std::string& arg, bool* binary) {
    if (arg.empty()) return "501 Invalid number of parameters";
    switch (arg[0]) {
    case 'A':
    case 'a': *binary = false; return "200 Type set to A.";
    case 'I':
    case 'i': *binary = true; return "200 Type set to I.";
    case 'L':
    case 'l': {
        size_t i = 1;
        while (i < arg.size() && arg[i] == ' ') i++;
        // The byte size may be left out after L; if given, it has to be 8.
        if (i < arg.size()) {
            if (!std::isdigit(uint8_t(arg[i]))) return "501 invalid TYPE parameters";
            if (std::atoi(arg.c_str() + i) != 8) return "504 Byte size must by 8";
        }
        *binary = true;
        return "200 Type set to L (byte size 8).";
    }
    default: return "504 Unimplemented TYPE type.";
    }
}

// Works in kilobytes: q is the quota and u the usage, as the replies print them. A q of 0 with
// some usage means that no quota is applied. Both at 0 means that nothing is known.
std::string AlloReply(const std::string& arg, uint64_t q, uint64_t u) {
    if (u == 0 && q == 0) return "202 current disk usage/quota unknown";
    // Usage above the quota leaves 0, since an unsigned subtraction would wrap to a huge
    // remainder.
    uint64_t r = q > u ? q - u : 0;
    uint64_t k = 0;
    if (!arg.empty()) {
        uint64_t n = 0;
        size_t p = 0;
        // Rounds up to whole kilobytes: 12000 bytes become 12. With q 100 and u 90 only 10 remain,
        // so the reply is 452 with an excess of 2k. The bound UINT64_MAX / 16 keeps ReadNumber's
        // arithmetic from wrapping. An argument that does not parse leaves k at 0, and the current
        // usage is reported instead.
        if (ReadNumber(arg, &p, UINT64_MAX / 16, &n)) k = n / 1024 + (n % 1024 ? 1 : 0);
    }
    if (k && q && k > r) return Format("452 requested allocation exceeds disk quota by %lluk", (unsigned long long)(k - r));
    if (k && q) return Format("200 allocation successful, remaining disk quota is %lluk", (unsigned long long)(r - k));
    if (k) return Format("200 allocation successful, total disk usage is %lluk", (unsigned long long)(u + k));
    return Format("%d current disk usage %lluk of %lluk allowed", q && u > q ? 452 : 200, (unsigned long long)u,
                  (unsigned long long)q);
}

// ---- HELP ------------------------------------------------------------------------------------------------

namespace {

// FindHelpSyntax reads the command from the start of each entry, so an entry must begin with an
// upper-case command of four letters, or of three followed by a space.
const char* const kHelpSyntax[] = {
    "ABOR (abort operation)",
    "ACCT (specify account) - ignored",
    ("ALLO <sp> byte-count (can be used to verify if a file with the specified byte count will not violate the disk "
     "quota)"),
    "APPE <sp> file-name",
    "AUTH <sp> auth-method\r\n Supported auth-methods:\r\n CRAM-MD5 (challenge and digest must be base 64 encoded)",
    "CDUP change to parent directory",
    "CWD [<sp> directory-name]",
    "DELE <sp> file-name",
    "EPRT <sp> <delimiter> <address family> <delimiter> <network address> <delimiter> <tcp-port> <delimiter>",
    "EPSV <sp> <address family> | ALL",
    "FEAT (lists extended features supported)",
    "HELP [<sp> string]",
    "LANG [<sp> ISO-language-code] (Sets the language for responses.  Available languages are listed by FEAT)",
    "LIST [<sp> path-name]",
    "MDTM <sp> file-name",
    "MKD <sp> path-name",
    "MLST <sp> path-name",
    "MLSD <sp> path-name",
    "MODE (specify transfer mode)",
    "NLST [<sp> path-name]",
    "NOOP (no operation)",
    "OPTS <sp> command-name <sp> command options",
    "PASS <sp> password",
    "PASV (set server in passive mode)",
    "PORT <sp> b0,b1,b2,b3,b4,b5",
    "PWD (return current directory)",
    "QUIT (terminate service)",
    "REIN (reinitialize server state)",
    "REST <sp> marker",
    "RETR <sp> file-name",
    "RMD <sp> path-name",
    "RNFR <sp> file-name",
    "RNTO <sp> file-name",
    "SITE (site-specific commands)",
    "SIZE <sp> file-name",
    "SMNT <sp> structure-name\r\n Supported structures are \"DESKTOP\" and \"HOMEPAGE\"",
    "STAT (get server status)",
    "STOR <sp> file-name",
    "STOU (store unique file)",
    "STRU (specify file structure)",
    "SYST (get operating system type)",
    "TYPE <sp> [ A | E | I | L ]",
    "USER <sp> username",
    "XCUP change to parent directory - same as CDUP",
    "XCWD [<sp> directory-name] - same as CWD",
    "XMKD <sp> path-name - same as MKD",
    "XPWD (return current directory) - same as PWD",
    "XRMD <sp> path-name - same as RMD",
};

}  // namespace

// Finds the entry whose command begins the given word, ignoring case. Longer words match too:
// "mkdir" finds the MKD entry. The result points into the static table and must not be freed;
// nullptr means no match.
const char* FindHelpSyntax(const std::string& word) {
    for (const char* e : kHelpSyntax) {
        // A space in the fourth position marks a three-letter command such as CWD.
        size_t n = e[3] == ' ' ? 3 : 4;
        if (word.size() < n) continue;
        bool same = true;
        for (size_t i = 0; i < n && same; i++) same = std::toupper(uint8_t(word[i])) == uint8_t(e[i]);
        if (same) return e;
    }
    return nullptr;
}

// A complete multi-line reply: "214-" opens it and "214 " closes it. The lines between start with
// spaces so that none can be taken for the closing one. The list is built on first use and shared
// by later calls.
const std::vector<std::string>& FTPHelpLines() {
    static const std::vector<std::string> lines = {
        "214-The following commands are recognized.",
        "   * commands are recognized but ignored",
        "   ABOR    ACCT*   ALLO    APPE    AUTH    CDUP",
        "   CWD     DELE    EPRT    EPSV    FEAT    HELP",
        "   LANG    LIST    macb    MKD     MLSD    MLST",
        "   MODE    NLST    NOOP    OPTS    PASS    PASV",
        "   PORT    PWD     QUIT    REIN*   REST    RETR",
        "   RMD     RNFR    RNTO    SITE    SIZE    SMNT",
        "   STAT*   STOR    STOU    STRU    SYST    TYPE",
        "   USER    XCUP    XCWD    XMKD    XPWD    XRMD",
        "214 Done.",
    };
    return lines;
}

const std::vector<std::string>& FTPSiteHelpLines() {
    static const std::vector<std::string> lines = {
        "214-The following SITE  commands are recognized.",
        "   CKM       Directory annotation is always on.",
        "   DIRSTYLE  Turn MSDOS-like directory output on/off.",
        "   HELP      List these commands.",
        "   STATS     Not implemented.",
        "214 Help command successful.",
    };
    return lines;
}

// Returned by value because the list depends on tls: the three TLS-related features are announced
// only when it is set. Feature lines begin with one space, as FEAT replies require.
std::vector<std::string> FTPFeatLines(bool tls) {
    std::vector<std::string> lines = {"211-The following extended features are supported.", " AUTH CRAM-MD5"};
    if (tls) {
        lines.push_back(" AUTH TLS");
        lines.push_back(" PBSZ");
        lines.push_back(" PROT");
    }
    // In the MLST line "*" marks facts that are sent by default. The names must stay in step with
    // those that ParseMLSTFacts recognizes.
    for (const char* l : {" EPRT", " EPSV", " LANG EN*", " MDTM", " REST STREAM", " SIZE", " UTF8", " TVFS",
                          " MLST type*;size*;modify*;perm*;unique*;OS.mgs*;", "211 End"})
        lines.push_back(l);
    return lines;
}

// ---- paths --------------------------------------------------------------------------------------------

std::string FTPParentPath(const std::string& dir) {
    // The result ends in "/", like that of FTPJoinPath. "/a/b/" gives "/a/" and "~/docs/" gives
    // "~/". The final "/" is dropped first, as otherwise the search would find it and return the
    // same folder.
    std::string p = dir;
    if (!p.empty() && p.back() == '/') p.pop_back();
    size_t cut = p.rfind('/');
    // No separator is left, so this is already a top: "~/" stays at the home folder, and "/" stays
    // at the root.
    if (cut == std::string::npos) {
        if (!p.empty() && p[0] == '~') return "~/";
        return "/";
    }
    p.resize(cut + 1);
    if (p.empty()) p = "/";
    return p;
}

// An argument starting with "/" or "~" replaces cwd; anything else is appended directly, so cwd
// must already end in "/". The result ends in "/" too and can serve as the next cwd. "." and ".."
// are kept here and resolved by FTPPathComponents.
std::string FTPJoinPath(const std::string& cwd, const std::string& arg) {
    std::string p = (!arg.empty() && (arg[0] == '/' || arg[0] == '~')) ? arg : cwd + arg;
    if (p.empty()) p = "/";
    if (p.back() != '/') p += '/';
    return p;
}

// Splits a path and resolves it on the way: "/a/./b/../c" gives "a", "c". A leading "/" makes no
// component, so "~/docs" and "/~/docs" give the same list, with "~" as an ordinary first
// component.
std::vector<std::string> FTPPathComponents(const std::string& path) {
    std::vector<std::string> out;
    size_t units = 0;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string c = path.substr(i, j - i);
        i = j + 1;
        if (c.empty() || c == ".") continue;
        if (c == "..") {
            // At the root ".." is ignored, so a path cannot climb above it.
            if (!out.empty()) {
                // Must subtract exactly what was added for that component, so that units stays the
                // sum of size + 2 over the components in out.
                units -= out.back().size() + 2;
                out.pop_back();
            }
            continue;
        }
        // The walk ends at the first component that would take the total past 1024; the ones
        // gathered before it are returned.
        if (units + c.size() + 2 > 1024) break;
        units += c.size() + 2;
        out.push_back(c);
    }
    return out;
}

// ---- downloads in ASCII type ---------------------------------------------------------------------------

void FTPAsciiFilter::More(const uint8_t* data, size_t length, std::string* out) {
    // Turns CR LF, a lone CR and a lone LF each into one CR LF. fLastCR outlives the call, so a
    // pair split between two blocks still gives one line end. Blocks must therefore arrive in
    // order, with separate state for each download.
    for (size_t i = 0; i < length; i++) {
        uint8_t c = data[i];
        if (c == '\n') {
            // The LF of a CR LF was written with the CR.
            if (!fLastCR) *out += "\r\n";
            // Cleared so that in CR LF LF the second LF counts as a line end of its own.
            fLastCR = false;
        } else if (c == '\r') {
            *out += "\r\n";
            fLastCR = true;
        } else {
            *out += char(c);
            fLastCR = false;
        }
    }
}

// ---- the passive port pool -----------------------------------------------------------------------------

uint16_t FTPPassivePool::Alloc(uint16_t first, uint16_t last) {
    // Ports below 1024 are never handed out, and a reversed range is put in order, so count below
    // is at least 1 and the modulo is valid.
    if (first < 1024) first = 1024;
    if (last < 1024) last = 1024;
    if (first > last) std::swap(first, last);
    uint32_t count = uint32_t(last) - first + 1;
    uint32_t used = 0;
    for (uint16_t p : fPorts)
        if (p >= first && p <= last) used++;
    // 0 is never a valid result of the walk, so it tells the caller that the range is exhausted.
    if (used >= count) return 0;
    // Random draws first, then a walk from the drawn port so that a nearly full range still ends.
    uint32_t start = fDraw ? fDraw(count) : ZPRandom32(count - 1);
    for (uint32_t k = 0; k < count; k++) {
        // The walk wraps round and visits each port of the range once. For 2000 to 2003 and a
        // start of 3 it tries 2003, 2000, 2001, 2002.
        uint16_t port = uint16_t(first + (start + k) % count);
        if (!fPorts.count(port)) {
            // The port counts as taken from here until Release. This only records it in the pool;
            // no socket is bound.
            fPorts.insert(port);
            return port;
        }
    }
    return 0;
}

// Makes the port available to Alloc again. Releasing a port that is not held changes nothing.
void FTPPassivePool::Release(uint16_t port) { fPorts.erase(port); }
