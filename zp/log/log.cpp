// Log core: module table, the line protocol (level, prefix, text), dumps.
#include "zp/zp_log.h"
#include "zp/zp_modlog.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "zp/zp_format.h"
#include "zp/zp_task.h"
#include "zp/zp_thread.h"
#include "zp/zp_console.h"
#include "zp/zp_settings.h"

// The index is the module number. LogApplyModuleLevels has its key table in the same order, so a
// new module needs an entry at the same place in both. Levels start at 0, which lets lines of
// level 0 and below through.
LogModule gLogModules[kLogModuleCount] = {
    {0, "InetSvc"},  {0, "TaskList"}, {0, "Resolver"}, {0, "InetCfg"},    {0, "MGNmTrns"}, {0, "IMRFCe"},
    {0, "IMRFCd"},   {0, "IMMIMEIn"}, {0, "InetCli"},  {0, "POP3"},       {0, "IMAP4"},    {0, "LDAP"},
    {0, "LDAPMsg"},  {0, "HTTP"},     {0, "HTTPScript"}, {0, "GWSrvr"},   {0, "SMTPCln"},  {0, "SMTPMsg"},
    {0, "SMTPCon"},  {0, "POP3Cln"},  {0, "POP3Msg"},  {0, "IMAP4Cln"},   {0, "IMAP4Msg"}, {0, "HTTPCln"},
    {0, "HTTPMsg"},  {0, "RSSCln"},   {0, "RSSMsg"},   {0, "SSL"},        {0, "FTP"},      {0, "Notify"},
    {0, "XMPP"},     {0, "MGPProxy"},
};

namespace {

// Seconds between 1904-01-01 and 1970-01-01.
constexpr int64_t kEpoch1904 = 2082844800;

// secs counts local wall-clock time: split it as if it were UTC.
void fromLocalSecs1904(uint32_t secs, struct tm* out) {
    // gmtime_r applies no zone offset, so the local time already in secs is not shifted twice. For
    // example, secs 2082844800 becomes wall 0, which is midnight on 1 January 1970.
    time_t wall = time_t(int64_t(secs) - kEpoch1904);
    gmtime_r(&wall, out);
    out->tm_isdst = -1;
}

constexpr size_t kPrefixMax = 255;
constexpr size_t kTextMax = 2048;

// The line being built belongs to the thread that builds it: worker threads and the kernel
// thread each have their own, so concurrent lines never share a prefix or a buffer.
struct PendingLine {
    char prefix[kPrefixMax + 1];
    size_t prefixLen;
    int eventLevel;
    char text[kTextMax + 1];
    // Holds the longest prefix and text together with the line feed: 255 + 2048 + 2 = 2305 bytes,
    // one of them spare.
    char line[kPrefixMax + kTextMax + 2];
    // Date text cache: the prefix date changes once a second at most.
    uint32_t dateSecs;
    // Date format generation the cached text was made with; a new format makes the cache stale
    // even within the same second.
    uint32_t dateGen;
    char date[256];
    size_t dateLen;
};

thread_local PendingLine tLine;

// "LogDateFmt": replaced rarely (settings reader, tests), read on every prefix. Each thread
// keeps a copy and refreshes it when the generation changes.
std::mutex gDateFmtLock;
char gDateFmt[65] = "";
// Starts at 1 while a new thread's copy has generation 0, so the first dateFormat() call on a
// thread fetches the format.
std::atomic<uint32_t> gDateFmtGen{1};

struct DateFmtCopy {
    char fmt[65];
    uint32_t gen;
};
thread_local DateFmtCopy tDateFmt;

const DateFmtCopy& dateFormat() {
    DateFmtCopy& c = tDateFmt;
    uint32_t gen = gDateFmtGen.load(std::memory_order_acquire);
    if (c.gen != gen) {
        std::lock_guard<std::mutex> g(gDateFmtLock);
        memcpy(c.fmt, gDateFmt, sizeof c.fmt);
        // Read again under the lock, where writers also bump it, so the stored generation belongs
        // to the bytes just copied even if the format changed after the first load.
        c.gen = gDateFmtGen.load(std::memory_order_relaxed);
    }
    return c;
}

}  // namespace

void LogSetDateFormat(const char* fmt) {
    std::lock_guard<std::mutex> g(gDateFmtLock);
    // At most 64 bytes are kept, leaving the last byte of gDateFmt for the NUL. A null format
    // counts as empty, which selects the locale's date and time.
    size_t n = fmt ? strnlen(fmt, 64) : 0;
    memcpy(gDateFmt, fmt ? fmt : "", n);
    gDateFmt[n] = 0;
    gDateFmtGen.fetch_add(1, std::memory_order_release);
}

size_t LogFormatDate(uint32_t secs, char* buf, size_t size) {
    if (!buf || size == 0) return 0;
    buf[0] = 0;
    struct tm tmv;
    fromLocalSecs1904(secs, &tmv);
    const char* fmt = dateFormat().fmt;
    if (*fmt) return strftime(buf, size, fmt, &tmv);
    // The locale's short date, a blank (when there is room) and its time with seconds.
    size_t n = strftime(buf, size, "%x", &tmv);
    // With a size of 9 and an 8-character date, 8 + 1 < 9 fails and the date goes out alone,
    // without a trailing blank.
    if (n + 1 < size) {
        buf[n++] = ' ';
        buf[n] = 0;
        n += strftime(buf + n, size - n, "%X", &tmv);
    }
    return n;
}

LogTaskID LogCurrentTask() { return LogTaskID(ZPTaskCurrent().value); }

// Converts UTC seconds since 1970 to local seconds since 1904, the form fromLocalSecs1904 takes
// apart. With an offset of 3600, t = 0 gives 2082848400. Results outside 32 bits are clamped to 0
// or UINT32_MAX instead of wrapping.
uint32_t LogLocalSecs1904(int64_t t) {
    time_t tt = time_t(t);
    struct tm tmv;
    if (!localtime_r(&tt, &tmv)) return 0;
    int64_t s = t + tmv.tm_gmtoff + kEpoch1904;
    if (s < 0) return 0;
    if (s > int64_t(UINT32_MAX)) return UINT32_MAX;
    return uint32_t(s);
}

int LogSetLevel(int level) {
    // Module levels start at -1 and event levels at 1: -1 becomes 1, 0 becomes 2, 1 becomes 3 and
    // the rest 4. The value is per thread and lasts for one line, because LogWriteLine sets it
    // back to 0.
    tLine.eventLevel = level == -1 ? 1 : level == 0 ? 2 : level == 1 ? 3 : 4;
    return level;
}

size_t LogBuildPrefix(char* buf, size_t size, const char* moduleName, LogTaskID task) {
    if (!buf || size == 0) return 0;
    PendingLine& L = tLine;
    if (!moduleName) moduleName = "";
    uint32_t secs = LogLocalSecs1904(time(nullptr));
    uint32_t gen = dateFormat().gen;
    // The date is formatted again when the second or the format changed, or when nothing is cached
    // yet.
    if (secs != L.dateSecs || gen != L.dateGen || L.dateLen == 0) {
        L.dateLen = LogFormatDate(secs, L.date, sizeof L.date);
        L.dateSecs = secs;
        L.dateGen = gen;
    }
    int n;
    // On the kernel thread the prefix names the task, as in "[date] SSL-12: ", or just the module
    // when there is no task. Other threads get "[date] SSL-Thread: ", whatever task was passed.
    if (ZPIsKernelThread()) {
        if (task != 0 && task != kLogNoTask)
            n = snprintf(buf, size, "[%s] %s-%lld: ", L.date, moduleName,
                         static_cast<long long>(task == 0 || task == kLogNoTask ? 0 : ZPTaskNumber(ZPTaskID(uint64_t(task)))));
        else
            n = snprintf(buf, size, "[%s] %s: ", L.date, moduleName);
    } else {
        n = snprintf(buf, size, "[%s] %s-Thread: ", L.date, moduleName);
    }
    if (n < 0) n = 0;
    // snprintf returns the length it wanted, not what it stored. For a 256-byte buffer and 300
    // wanted characters the result is 255, so callers can use it as the length of the text.
    return size_t(n) > size - 1 ? size - 1 : size_t(n);
}

void LogPrefix(const char* moduleName, LogTaskID task) {
    PendingLine& L = tLine;
    // The prefix waits in the thread's pending line until the next LogWriteLine on the same thread
    // uses it up.
    L.prefixLen = LogBuildPrefix(L.prefix, sizeof L.prefix, moduleName, task);
}

// Builds the text from extra and the formatted arguments, then sends prefix and text to the
// console and to the event log. The return value is that of the closing WriteEventLog call, so 0
// means that the event log did not take the line, not that the console write failed.
int LogWriteLine(const char* extra, const char* format, va_list args) {
    PendingLine& L = tLine;
    size_t n = 0;
    if (extra) {
        n = strnlen(extra, kTextMax);
        memcpy(L.text, extra, n);
    }
    // The formatted part goes behind extra and gets what room is left, plus one byte for the NUL.
    if (format) n += size_t(ZPVSNPrintf(L.text + n, kTextMax - n + 1, format, args));
    // Prefix and text together stay within kLogLineMax. The text gives way first, and is dropped
    // altogether when the prefix alone fills the line.
    if (n + L.prefixLen > size_t(kLogLineMax)) n = L.prefixLen >= size_t(kLogLineMax) ? 0 : kLogLineMax - L.prefixLen;
    L.text[n] = 0;
    int level = L.eventLevel;

    // The first piece of the event-log line; the level is not tested until the null call below
    // ends the line.
    if (L.prefixLen) WriteEventLog(level, 0, L.prefix);
    // Prefix, text and line feed go out as one console write, so a line is never split by the
    // lines of other threads.
    memcpy(L.line, L.prefix, L.prefixLen);
    memcpy(L.line + L.prefixLen, L.text, n);
    L.line[L.prefixLen + n] = '\n';
    ZPConsoleWriteText(L.line, L.prefixLen + n + 1);
    // Cleared so that a following line without its own LogPrefix does not repeat this one's
    // prefix.
    L.prefixLen = 0;
    L.prefix[0] = 0;

    WriteEventLog(level, 0, L.text);
    // The null text closes the line put together from prefix and text, tests the level and reports
    // it.
    int r = WriteEventLog(level, 0, nullptr);
    // Back to 0, so a later line without LogSetLevel is not filtered by this line's level.
    L.eventLevel = 0;
    return r;
}

int LogVPrintf(const char* format, va_list args) { return LogWriteLine(nullptr, format, args); }

int LogPrintf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int r = LogWriteLine(nullptr, format, ap);
    va_end(ap);
    return r;
}

namespace {

// Returns 1 when the module logs at this level, even with a null format, so a caller can ask
// without writing. The module number must already be in range.
int moduleLine(int module, int level, LogTaskID task, const char* format, va_list args) {
    // A module at level 1 writes lines of level 1, 0 and -1 and drops those of level 2.
    if (gLogModules[module].level < level) return 0;
    if (format) {
        // The line's event-log level follows its own level, so that the configured event-log
        // level ("NTLogLevel") decides which module lines reach the event log: a debug line is
        // detail (4), never information that every event log takes.
        LogSetLevel(level);
        LogPrefix(gLogModules[module].name, task);
        LogWriteLine(nullptr, format, args);
    }
    return 1;
}

int moduleLine(int module, int level, const char* format, va_list args) {
    return moduleLine(module, level, LogCurrentTask(), format, args);
}

}  // namespace

// The range test comes first because moduleLine indexes gLogModules without one.
int ModuleLogV(int module, int level, const char* format, va_list args) {
    if (module < 0 || module >= kLogModuleCount) return 0;
    return moduleLine(module, level, format, args);
}

int ModuleLogForV(int module, int level, LogTaskID task, const char* format, va_list args) {
    if (module < 0 || module >= kLogModuleCount) return 0;
    return moduleLine(module, level, task, format, args);
}

// Defines a logging function bound to one module. The number is a constant of the table, so these
// functions go straight to moduleLine without the range test in ModuleLogV.
#define ZP_LOG_MODULE_FN(fn, module)                          \
    int fn(int level, const char* format, ...) {              \
        va_list ap;                                           \
        va_start(ap, format);                                 \
        int r = moduleLine(module, level, format, ap);        \
        va_end(ap);                                           \
        return r;                                             \
    }

ZP_LOG_MODULE_FN(LogIMMIMEIn, kLogIMMIMEIn)
ZP_LOG_MODULE_FN(LogIMRFCe, kLogIMRFCe)
ZP_LOG_MODULE_FN(LogInetCli, kLogInetCli)
ZP_LOG_MODULE_FN(LogInetCfg, kLogInetCfg)
ZP_LOG_MODULE_FN(LogIMRFCd, kLogIMRFCd)

namespace {

// Writes one dump line with its own level and prefix. The format must take exactly two strings;
// dumped text is passed as an argument, so a percent sign in it is not read as a conversion.
void dumpLine(LogTaskID task, int level, const LogModule* module, const char* fmt, const char* a, const char* b) {
    if (module->level < level) return;
    LogSetLevel(level);
    LogPrefix(module->name, task);
    LogPrintf(fmt, a, b);
}

}  // namespace

void LogHexDump(LogTaskID task, int level, const LogModule* module, const char* title, const void* data,
                size_t count) {
    if (!module || module->level < level || !data) return;
    static const char hex[] = "0123456789abcdef";
    const unsigned char* p = static_cast<const unsigned char*>(data);
    bool titled = title && *title;
    // Two quotes, two digits for each of 32 bytes, and the NUL.
    char digits[2 + 64 + 1];
    // 40 bytes give a line of 32 and a line of 8; a count of 0 writes nothing, not even the title.
    for (size_t off = 0; off < count; off += 32) {
        size_t n = count - off < 32 ? count - off : 32;
        size_t k = 0;
        digits[k++] = '"';
        for (size_t i = 0; i < n; i++) {
            digits[k++] = hex[p[off + i] >> 4];
            digits[k++] = hex[p[off + i] & 15];
        }
        digits[k++] = '"';
        digits[k] = 0;
        if (titled) {
            // The title goes on the first line alone. When that line holds a full 32 bytes, a
            // carriage return separates title and digits.
            dumpLine(task, level, module, n == 32 ? "%s=\r%s" : "%s=%s", title, digits);
            titled = false;
        } else {
            dumpLine(task, level, module, "%s%s", "", digits);
        }
    }
}

void LogTextDump(LogTaskID task, int level, const LogModule* module, const char* title, const void* data,
                 size_t count) {
    if (!module || module->level < level) return;
    static const char hex[] = "0123456789abcdef";
    const unsigned char* p = static_cast<const unsigned char*>(data);
    // Null data is dumped as empty text, so the title still appears with an empty pair of quotes;
    // LogHexDump writes nothing in that case.
    if (!p) count = 0;
    bool titled = title && *title;
    // Sized for the worst case, in which each of the 80 bytes becomes a four-character \xNN
    // escape.
    char esc[2 + 80 * 4 + 1];
    size_t off = 0;
    // 100 bytes give lines of 80 and 20; 160 bytes give two full lines and then an empty pair of
    // quotes that marks the end.
    for (;;) {
        size_t n = count - off < 80 ? count - off : 80;
        size_t k = 0;
        esc[k++] = '"';
        for (size_t i = 0; i < n; i++) {
            unsigned char c = p[off + i];
            // The backslash is doubled so that a literal one can be told from the start of an
            // escape.
            if (c == '\\') {
                esc[k++] = '\\';
                esc[k++] = '\\';
            } else if (c >= 0x20 && c <= 0x7e) {
                esc[k++] = char(c);
            } else if (c == '\r' || c == '\n' || c == '\t') {
                esc[k++] = '\\';
                esc[k++] = c == '\r' ? 'r' : c == '\n' ? 'n' : 't';
            } else {
                esc[k++] = '\\';
                esc[k++] = 'x';
                esc[k++] = hex[c >> 4];
                esc[k++] = hex[c & 15];
            }
        }
        esc[k++] = '"';
        esc[k] = 0;
        if (titled) {
            dumpLine(task, level, module, "%s=%s", title, esc);
            titled = false;
        } else {
            dumpLine(task, level, module, "%s%s", "", esc);
        }
        off += n;
        // Full lines of 80 go on; the line with what is left (possibly nothing) ends the dump.
        if (n < 80) break;
    }
}

// ---- module levels from the local settings ----

void LogApplyModuleLevels(LogSettingProc get, void* ctx) {
    // The key at index i sets the level of gLogModules[i], so the order here must follow that
    // table. Some keys differ from the module name, so they can't be derived from it.
    static const char* const keys[kLogModuleCount] = {
        "DBG_InetSvc", "DBG_TaskList", "DBG_Resolver", "DBG_InetCfg", "DBG_MGNmTrn", "DBG_IMRFCe",
        "DBG_IMRFCd", "DBG_IMMIMEIn", "DBG_InetCli", "DBG_ICPOP3", "DBG_ICIMAP4", "DBG_ICLDAP",
        "DBG_LDAPMsg", "DBG_ICHTTP", "DBG_ICHTTPScr", "DBG_GWSrvr", "DBG_SMTPCln", "DBG_SMTPMsg",
        "DBG_SMTPCon", "DBG_POP3Cln", "DBG_POP3Msg", "DBG_IMAP4Cln", "DBG_IMAP4Msg", "DBG_HTTPCln",
        "DBG_HTTPMsg", "DBG_RSSCln", "DBG_RSSMsg", "DBG_SSL", "DBG_ICFTP", "DBG_Notify",
        "DBG_ICXMPP", "DBG_MGPProxy",
    };
    for (int i = 0; i < kLogModuleCount; i++) {
        int v;
        if (i == kLogIMAP4) {
            v = get(ctx, "Debug", keys[i], 0);
            // The second key is consulted whenever the first yields 0, so an explicit 0 does not
            // switch this module off if DBG_IMAP4 is set.
            if (v == 0) v = get(ctx, "Debug", "DBG_IMAP4", 0);
        } else if (i == kLogSSL) {
            // Here the other key is read first and serves as the default, unlike the IMAP4 case,
            // where it is asked after a 0.
            v = get(ctx, "Debug", keys[i], get(ctx, "Debug", "DBG_ICHTTPSSL", 0));
        } else {
            v = get(ctx, "Debug", keys[i], 0);
        }
        gLogModules[i].level = v;
    }
}

bool LogReadModuleLevels(const char* path) {
    if (!path) return false;
    // Opened just to see that the file can be read; otherwise the current levels and date format
    // stay as they are.
    if (FILE* f = fopen(path, "rb"))
        fclose(f);
    else
        return false;
    LogApplyModuleLevels(
        [](void* ctx, const char* section, const char* key, int dflt) {
            return int(ZPReadProfileInt(static_cast<const char*>(ctx), section, key, dflt));
        },
        const_cast<char*>(path));
    char fmt[65];
    ZPReadProfileString(path, "Config", "LogDateFmt", "", fmt, sizeof fmt);
    // Without a "LogDateFmt" entry the format is empty and LogFormatDate uses the locale's date
    // and time.
    LogSetDateFormat(fmt);
    return true;
}

// Escapes control characters, DEL, backslash and the characters listed in also, which must not be
// null. Bytes from 0x80 up pass unchanged unless listed, so UTF-8 text stays readable.
std::string LogEscapeText(std::string_view text, size_t max, const char* also) {
    std::string out;
    for (unsigned char c : text) {
        // The limit is tested before a character is added, so the result can run past max. With
        // max 4, "abc", a line feed and "d" give abc\x0A and then the dots, 10 characters in all.
        if (out.size() >= max) {
            out += "...";
            break;
        }
        if (c < 0x20 || c == 0x7F || c == '\\' || (c && std::strchr(also, c))) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += char(c);
        }
    }
    return out;
}
