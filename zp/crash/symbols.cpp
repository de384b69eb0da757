// Symbol back end over libdw, and the loader built on it.
#include "zp/zp_symbols.h"

#include "crash_context.h"
#include "dwarf_unit.h"
#include "zp/zp_debug.h"
#include "symstack.h"

#include <cxxabi.h>
#include <elfutils/libdwfl.h>
#include <elfutils/version.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unistd.h>

namespace {

// One libdw session for the process, guarded by one recursive lock: a crash handler that runs
// inside a lookup on the same thread can still look up symbols; other threads wait.
std::recursive_mutex gSymLock;
Dwfl* gDwfl = nullptr;
// Set by ZPDbgHelpUnload and not cleared here: after an unload DbgHelpLoadImpl refuses to open a
// new session.
bool gUnloaded = false;
// libdwfl reads its debug file search path through a pointer to this; null selects its built-in
// default.
char* gDebugInfoPath = nullptr;

// Separate debug information from this machine's files only (by build id): the standard search
// also asks debuginfod servers, whose client starts the TLS library on first use, which a crash
// report, written while the crashed thread may hold the heap's lock, must never do (nor wait for
// a download).
int FindLocalDebugInfo(Dwfl_Module* mod, void** userdata, const char* modname, Dwarf_Addr base, const char* file,
                       const char* debuglink, GElf_Word crc, char** debugFile) {
    return dwfl_build_id_find_debuginfo(mod, userdata, modname, base, file, debuglink, crc, debugFile);
}

// libdwfl keeps a pointer to this table, so it must outlive the session. The null entry is the
// section address callback, which matters only for relocatable object files; process mappings do
// not need it.
const Dwfl_Callbacks kCallbacks = {
    dwfl_linux_proc_find_elf,
    FindLocalDebugInfo,
    nullptr,
    &gDebugInfoPath,
};

// Brings the module list in line with the process's current mappings. Modules not reported again
// between begin and end are dropped, so a Dwfl_Module pointer of a library unloaded since must not
// be used after this call. The report is closed on failure too, because begin and end must pair.
bool ReportMappings() {
    dwfl_report_begin(gDwfl);
    int rc = dwfl_linux_proc_report(gDwfl, getpid());
    dwfl_report_end(gDwfl, nullptr, nullptr);
    return rc == 0;
}

// Copies at most cap - 1 bytes and terminates whenever cap is not zero; a longer text is cut and a
// null source gives an empty string.
void CopyCut(char* dst, size_t cap, const char* src) {
    if (!cap) return;
    size_t n = src ? strnlen(src, cap - 1) : 0;
    memcpy(dst, src ? src : "", n);
    dst[n] = 0;
}

// Returns a pointer into path, not a copy: /usr/lib/libx.so gives libx.so. Null gives an empty
// string, so callers can print the result unchecked.
const char* BaseName(const char* path) {
    const char* slash = path ? strrchr(path, '/') : nullptr;
    return slash ? slash + 1 : (path ? path : "");
}

// Demangles into a fixed buffer; falls back to the raw name.
void Demangle(const char* raw, char* out, size_t cap) {
    // Starts as a failure, so a name without the _Z prefix, which is not passed to the demangler,
    // is copied as it stands.
    int status = -1;
    char* dem = (raw && raw[0] == '_' && raw[1] == 'Z') ? abi::__cxa_demangle(raw, nullptr, nullptr, &status)
                                                          : nullptr;
    CopyCut(out, cap, status == 0 && dem ? dem : raw);
    // __cxa_demangle returns a malloc'd string that the caller owns; free accepts the null of the
    // other cases.
    free(dem);
}

// Callers hold gSymLock. A miss rereads the mappings and tries once more, so each lookup of an
// address outside all modules pays for a reread.
Dwfl_Module* ModuleAt(uint64_t address) {
    if (!gDwfl) return nullptr;
    Dwfl_Module* m = dwfl_addrmodule(gDwfl, address);
    if (!m && ReportMappings()) m = dwfl_addrmodule(gDwfl, address); // a library loaded since
    return m;
}

// Finds the module that contains this very function, so it needs no file name. Only a nonzero base
// is cached; after a failure the next call tries again.
uint64_t MainModuleBase() {
    static uint64_t base = 0;
    if (!base) {
        Dwfl_Module* m = ModuleAt(reinterpret_cast<uint64_t>(&MainModuleBase));
        Dwarf_Addr lo = 0;
        if (m) dwfl_module_info(m, nullptr, &lo, nullptr, nullptr, nullptr, nullptr, nullptr);
        base = lo;
    }
    return base;
}

// Addresses print as 0x and sixteen hexadecimal digits, null included, so texts line up.
struct PtrText {
    // The text takes 18 characters and a terminator.
    char s[24];
    explicit PtrText(uint64_t v) { snprintf(s, sizeof s, "0x%016lx", static_cast<unsigned long>(v)); }
};

// One buffer per thread: the text ZPSymbolText returns holds until that thread calls it again.
thread_local char tSymText[1024];
// Returned by ZPAddressText, and also overwritten by ZPSymbolTextInto when it finds no symbol.
thread_local char tAddrText[320];

} // namespace

// The session, for the variable dumps that read DWARF through it.
Dwfl* ZPSymSession() { return ZPDbgHelpLoad() ? gDwfl : nullptr; }

static bool DbgHelpLoadImpl();

// Opens the session on first use. The work goes through OnSymbolStack, like the other lookups
// here, and its result comes back in a captured local.
bool ZPDbgHelpLoad() {
    if (gDwfl) return true;
    bool r = false;
    zpcrash::OnSymbolStack([&] { r = DbgHelpLoadImpl(); });
    return r;
}

static bool DbgHelpLoadImpl() {
    std::lock_guard<std::recursive_mutex> lock(gSymLock);
    // Tested again under the lock: another thread may have opened the session while this one
    // waited.
    if (gDwfl) return true;
    if (gUnloaded) return false;
    gDwfl = dwfl_begin(&kCallbacks);
    if (!gDwfl) return false;
    // A session without a module list is of no use. Closing it and resetting the pointer lets a
    // later call start over.
    if (!ReportMappings()) {
        dwfl_end(gDwfl);
        gDwfl = nullptr;
        return false;
    }
    return true;
}

// Ends the session and with it every module, DIE and name pointer obtained from it. Loaders keep
// their enabled flag, but their lookups then fail because ModuleAt finds no session.
void ZPDbgHelpUnload() {
    std::lock_guard<std::recursive_mutex> lock(gSymLock);
    if (gDwfl) dwfl_end(gDwfl);
    gDwfl = nullptr;
    gUnloaded = true;
}

// Returns 4 when there is no session and 0 otherwise; ZPCheckSymbols passes a nonzero code on to
// its own caller.
int ZPDbgHelpCheckVersion(bool verbose) {
    if (!ZPDbgHelpLoad()) {
        if (verbose) ZPDebugPrintf("Could not load libdw.");
        return 4;
    }
    char line[128];
    snprintf(line, sizeof line, "Using: libdw Version %s", dwfl_version(gDwfl));
    ZPDebugPrintf("%s", line);
    return 0;
}

// One loader for the process, filled in by the first caller while others wait. Whether it is
// enabled is decided in that one run, so a session that could not be opened then leaves it
// disabled.
ZPSymbolLoader* ZPGetSymbolLoader() {
    static ZPSymbolLoader loader;
    // Static because the loader keeps a pointer to this array.
    static uint64_t bases[64];
    static std::once_flag once;
    std::call_once(once, [] {
        loader.processId = getpid();
        char exe[512];
        ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        // readlink does not terminate its result, hence the byte kept free above. On failure the
        // program name becomes empty.
        exe[n > 0 ? n : 0] = 0;
        CopyCut(loader.programName, sizeof loader.programName, BaseName(exe));
        loader.moduleBases = bases;
        loader.moduleCapacity = 64;
        loader.enabled = ZPDbgHelpLoad();
        // Base 0 stands for the main module, which thus takes the first slot.
        if (loader.enabled) ZPSymLoad(&loader, nullptr, 0);
    });
    return &loader;
}

// Adds a module to the loader's list and returns its base, or 0 on failure or when the list is
// full. moduleBase may be any address inside the module, since the module is found by range;
// SymModuleOfImpl passes a code address.
uint64_t ZPSymLoad(ZPSymbolLoader* loader, const char* fileName, uint64_t moduleBase) {
    if (!loader || !loader->enabled || loader->moduleCount >= loader->moduleCapacity) return 0;
    std::lock_guard<std::recursive_mutex> lock(gSymLock);
    uint64_t probe = moduleBase ? moduleBase : MainModuleBase();
    Dwfl_Module* m = ModuleAt(probe);
    if (!m) return 0;
    Dwarf_Addr lo = 0, hi = 0;
    const char* name = dwfl_module_info(m, nullptr, &lo, &hi, nullptr, nullptr, nullptr, nullptr);
    // A module already listed is not added twice.
    for (uint32_t i = 0; i < loader->moduleCount; ++i)
        if (loader->moduleBases[i] == lo) return lo;
    loader->moduleBases[loader->moduleCount++] = lo;
    // Asking for the count makes libdwfl read the symbol table now. It is negative on an error,
    // which is reported like an empty table. The end address is exclusive, so the texts print hi -
    // 1, the module's last byte.
    int nsyms = dwfl_module_getsymtab(m);
    char line[640];
    if (nsyms > 0)
        snprintf(line, sizeof line, "ZPSym: Loaded %d symbol(s) for %s (%p - %p) from %s\n", nsyms, BaseName(name),
                 reinterpret_cast<void*>(lo), reinterpret_cast<void*>(hi - 1), name ? name : "");
    else
        snprintf(line, sizeof line, "ZPSym: Attempted load of symbol(s) for %s (%p - %p) from %s\n", BaseName(name),
                 reinterpret_cast<void*>(lo), reinterpret_cast<void*>(hi - 1), name ? name : "");
    zpcrash::DebuggerOutput(line);
    return lo;
}

static uint64_t SymModuleOfImpl(ZPSymbolLoader* loader, uint64_t address);

uint64_t ZPSymModuleOf(ZPSymbolLoader* loader, uint64_t address) {
    uint64_t r = 0;
    zpcrash::OnSymbolStack([&] { r = SymModuleOfImpl(loader, address); });
    return r;
}

// Returns the base of the module around address and lists the module when it is first seen.
// ZPSymLoad takes the same lock again, which works because the lock is recursive. With the list
// full, an unlisted module gives 0.
static uint64_t SymModuleOfImpl(ZPSymbolLoader* loader, uint64_t address) {
    if (!loader || !loader->enabled) return 0;
    std::lock_guard<std::recursive_mutex> lock(gSymLock);
    Dwfl_Module* m = ModuleAt(address);
    if (!m) return 0;
    Dwarf_Addr lo = 0;
    dwfl_module_info(m, nullptr, &lo, nullptr, nullptr, nullptr, nullptr, nullptr);
    for (uint32_t i = 0; i < loader->moduleCount; ++i)
        if (loader->moduleBases[i] == lo) return lo;
    return ZPSymLoad(loader, nullptr, address) ? lo : 0;
}

static bool SymModuleInfoImpl(ZPSymbolLoader* loader, uint64_t address, ZPModuleInfo* out);

bool ZPSymModuleInfo(ZPSymbolLoader* loader, uint64_t address, ZPModuleInfo* out) {
    bool r = false;
    zpcrash::OnSymbolStack([&] { r = SymModuleInfoImpl(loader, address, out); });
    return r;
}

// With a null out this only tells whether some module covers the address.
static bool SymModuleInfoImpl(ZPSymbolLoader* loader, uint64_t address, ZPModuleInfo* out) {
    if (!loader || !loader->enabled) return false;
    std::lock_guard<std::recursive_mutex> lock(gSymLock);
    Dwfl_Module* m = ModuleAt(address);
    if (!m) return false;
    if (out) {
        memset(out, 0, sizeof *out);
        Dwarf_Addr lo = 0, hi = 0;
        const char *mainfile = nullptr, *debugfile = nullptr;
        const char* name = dwfl_module_info(m, nullptr, &lo, &hi, nullptr, nullptr, &mainfile, &debugfile);
        out->baseAddress = lo;
        out->imageSize = uint32_t(hi - lo);
        int n = dwfl_module_getsymtab(m);
        out->numSyms = n > 0 ? uint32_t(n) : 0;
        CopyCut(out->moduleName, sizeof out->moduleName, BaseName(name));
        CopyCut(out->imageName, sizeof out->imageName, name);
        // The main file name is null while libdwfl has not opened the file; the module's own name
        // stands in.
        CopyCut(out->loadedImageName, sizeof out->loadedImageName, mainfile ? mainfile : name);
    }
    return true;
}

namespace zpcrash {

// DWARF ranges hold link-time addresses, so the bias comes off before each test: pc 0x555555555234
// with bias 0x555555554000 is tested as 0x1234. dwarf_haspc returns -1 on an error, so only 1
// counts as a match. The walk visits the module's units one by one and sets bias only for the unit
// it returns.
Dwarf_Die* UnitOf(Dwfl_Module* m, uint64_t pc, Dwarf_Addr* bias) {
    Dwarf_Die* d = dwfl_module_addrdie(m, pc, bias);
    if (d && dwarf_haspc(d, pc - *bias) == 1) return d;
    Dwarf_Die* cu = nullptr;
    Dwarf_Addr b = 0;
    while ((cu = dwfl_module_nextcu(m, cu, &b)) != nullptr) {
        if (dwarf_haspc(cu, pc - b) == 1) {
            *bias = b;
            return cu;
        }
    }
    return nullptr;
}

} // namespace zpcrash

namespace {

// The line record of a code address, with the module's load bias.
Dwarf_Line* LineRecord(Dwfl_Module* m, uint64_t address, Dwarf_Addr* bias) {
    // The direct lookup depends on the address range table. When it finds nothing, the unit from
    // UnitOf supplies the line table, which is searched with the bias removed.
    if (Dwfl_Line* l = dwfl_module_getsrc(m, address)) return dwfl_dwarf_line(l, bias);
    Dwarf_Die* cu = zpcrash::UnitOf(m, address, bias);
    return cu ? dwarf_getsrc_die(cu, address - *bias) : nullptr;
}

bool LineOf(Dwfl_Module* m, uint64_t address, uint64_t symbolStart, bool exact, uint32_t* line, char* file,
            size_t cap) {
    Dwarf_Addr bias = 0;
    Dwarf_Line* l = LineRecord(m, address, &bias);
    if (!l) return false;
    Dwarf_Addr laddr = 0;
    int lineno = 0;
    dwarf_lineaddr(l, &laddr);
    dwarf_lineno(l, &lineno);
    const char* src = dwarf_linesrc(l, nullptr, nullptr);
    // A code address taken from a stack is a return address: when a line record starts exactly
    // there, the call itself lies on the line before. Never step back out of the function: its
    // first instruction belongs to its own first line.
    if (!exact && laddr + bias == address && address > symbolStart) {
        if (Dwarf_Line* prev = LineRecord(m, address - 1, &bias)) {
            dwarf_lineno(prev, &lineno);
            src = dwarf_linesrc(prev, nullptr, nullptr);
        }
    }
    if (!src) return false;
    *line = uint32_t(lineno);
    CopyCut(file, cap, src);
    return true;
}

} // namespace

// Treats address as a return address; callers with the address of an actual instruction use
// ZPSymLookupEx with exactAddress true.
bool ZPSymLookup(ZPSymbolLoader* loader, uint64_t address, ZPSymbolInfo* out, uint32_t* displacement) {
    return ZPSymLookupEx(loader, address, out, displacement, false);
}

static bool SymLookupImpl(ZPSymbolLoader* loader, uint64_t address, ZPSymbolInfo* out, uint32_t* displacement,
                          bool exactAddress);

bool ZPSymLookupEx(ZPSymbolLoader* loader, uint64_t address, ZPSymbolInfo* out, uint32_t* displacement,
                   bool exactAddress) {
    bool r = false;
    zpcrash::OnSymbolStack([&] { r = SymLookupImpl(loader, address, out, displacement, exactAddress); });
    return r;
}

static bool SymLookupImpl(ZPSymbolLoader* loader, uint64_t address, ZPSymbolInfo* out, uint32_t* displacement,
                          bool exactAddress) {
    // Cleared before any check, so a failed lookup leaves an empty record rather than old data.
    if (out) memset(out, 0, sizeof *out);
    if (displacement) *displacement = 0;
    if (!loader || !loader->enabled || !out) return false;
    std::lock_guard<std::recursive_mutex> lock(gSymLock);
    Dwfl_Module* m = ModuleAt(address);
    if (!m) return false;
    GElf_Off offset = 0;
    GElf_Sym sym;
    const char* raw = dwfl_module_addrinfo(m, address, &offset, &sym, nullptr, nullptr, nullptr);
    if (!raw) return false;
    // offset is the distance from the symbol's start: address 0x1234 with offset 0x34 gives a
    // symbol at 0x1200 and a displacement of 0x34.
    out->address = address - offset;
    out->size = uint32_t(sym.st_size);
    Demangle(raw, out->name, sizeof out->name);
    LineOf(m, address, out->address, exactAddress, &out->line, out->file, sizeof out->file);
    if (displacement) *displacement = uint32_t(offset);
    return true;
}

// Looks up a symbol and builds a prefix for modules other than the main one, such as LIBX.SO! for
// libx.so. A caller's modulePrefix needs room for 32 bytes: 30 characters, the exclamation mark
// and the terminator. The prefix may be set even when false is returned, and ZPSymbolTextInto
// prints it then.
bool ZPSymFind(ZPSymbolLoader* loader, uint64_t address, ZPSymbolInfo* out, uint32_t* displacement,
               char* modulePrefix) {
    static thread_local char ownPrefix[32];
    char* prefix = modulePrefix ? modulePrefix : ownPrefix;
    prefix[0] = 0;
    if (!loader || !loader->enabled) return false;
    // Held across all the lookups below, which lock again themselves, so the prefix and the symbol
    // come from the same session state.
    std::lock_guard<std::recursive_mutex> lock(gSymLock);
    ZPModuleInfo info;
    if (ZPSymModuleOf(loader, address) && ZPSymModuleInfo(loader, address, &info) &&
        info.baseAddress != MainModuleBase()) {
        size_t n = 0;
        for (; info.moduleName[n] && n < 30; ++n) {
            char c = info.moduleName[n];
            prefix[n] = (c >= 'a' && c <= 'z') ? char(c - 32) : c;
        }
        prefix[n++] = '!';
        prefix[n] = 0;
    }
    // Looked up into locals so that out and displacement stay untouched on failure.
    ZPSymbolInfo local;
    uint32_t disp = 0;
    if (!ZPSymLookup(loader, address, &local, &disp)) return false;
    if (out) *out = local;
    if (displacement) *displacement = disp;
    return true;
}

// Text for an address without a symbol. Addresses up to 4095 are shown as an offset from null, as
// an access to a member through a null pointer produces: 16 gives NULL+16, or NULL+00000010 in
// hexadecimal, followed by the full address in parentheses.
const char* ZPAddressText(uint64_t address, bool hexDisplacement, const char* modulePrefix) {
    PtrText pt(address);
    const char* p = pt.s;
    if (address == 0)
        snprintf(tAddrText, sizeof tAddrText, "NULL (%s)", p);
    else if (address <= 4095)
        snprintf(tAddrText, sizeof tAddrText, hexDisplacement ? "NULL+%08lX (%s)" : "NULL+%lu (%s)",
                 static_cast<unsigned long>(address), p);
    else if (modulePrefix && modulePrefix[0])
        snprintf(tAddrText, sizeof tAddrText, "%s (%s)", modulePrefix, p);
    else
        snprintf(tAddrText, sizeof tAddrText, "<Unknown> (%s)", p);
    return tAddrText;
}

// Builds the name, displacement and address, then the source position if known. The result is cut
// to size, and the return value is the length actually stored.
size_t ZPSymbolTextInto(char* buf, size_t size, ZPSymbolLoader* loader, uint64_t address, bool hexDisplacement,
                        bool exactAddress) {
    if (!size) return 0;
    ZPSymbolInfo info;
    uint32_t disp = 0;
    char prefix[32] = "";
    PtrText pt(address);
    const char* p = pt.s;
    if (!ZPSymFind(loader, address, &info, &disp, prefix)) {
        snprintf(buf, size, "%s", ZPAddressText(address, hexDisplacement, prefix));
        return strlen(buf);
    }
    // ZPSymFind looks up by the return address rule, so an exact address is looked up again to get
    // its own line.
    if (exactAddress) ZPSymLookupEx(loader, address, &info, &disp, true);
    int n;
    if (disp == 0)
        n = snprintf(buf, size, "%s%s (%s)", prefix, info.name, p);
    else
        n = snprintf(buf, size, hexDisplacement ? "%s%s+%08lX (%s)" : "%s%s+%lu (%s)", prefix, info.name,
                     static_cast<unsigned long>(disp), p);
    if (n < 0) n = 0;
    // snprintf returns the length the whole text needs, so n reaching size means the buffer is
    // already full and the source part is left out.
    if (size_t(n) < size && info.file[0]) {
        ZPSymbolInfo start;
        uint32_t d2 = 0;
        if (ZPSymLookupEx(loader, address - disp, &start, &d2, true) && start.line && start.line <= info.line)
            snprintf(buf + n, size - size_t(n), " line %lu [%s, line %lu]",
                     static_cast<unsigned long>(info.line - start.line), info.file,
                     static_cast<unsigned long>(info.line));
        else
            snprintf(buf + n, size - size_t(n), " [%s, line %lu]", info.file, static_cast<unsigned long>(info.line));
    }
    return strlen(buf);
}

const char* ZPSymbolText(ZPSymbolLoader* loader, uint64_t address, bool hexDisplacement) {
    ZPSymbolTextInto(tSymText, sizeof tSymText, loader, address, hexDisplacement);
    return tSymText;
}

// Tests the whole chain by looking up this function itself. Returns 4 without a session, 2 when no
// symbol is found, 1 when the symbol has no line, and 0 when both are there.
int ZPCheckSymbols(bool verbose) {
    int rc = ZPDbgHelpCheckVersion(verbose);
    if (rc) return rc;
    ZPSymbolInfo info;
    uint32_t disp = 0;
    if (!ZPSymLookup(ZPGetSymbolLoader(), reinterpret_cast<uint64_t>(&ZPCheckSymbols), &info, &disp)) return 2;
    return info.line == 0 ? 1 : 0;
}
