/*
 * Prints the parameters, locals and globals of a program from its DWARF data, reading their values
 * out of live memory. The two public dump functions move to a stack with enough room, find the
 * compile unit through ModuleOf and pass each variable to DumpVariable, which locates it and lets
 * DumpType walk its type recursively. Memory is read through ZPSafeRead, so bad pointers become
 * text instead of faults. Name filters hide excluded words and shorten std types, and the nesting
 * limit ends the recursion. One Line is shared down the recursion, so it must be printed or
 * cleared before it is reused.
 */
#include "zp/zp_vardump.h"

#include "crash_context.h"
#include "dwarf_unit.h"
#include "zp/zp_settings.h"
#include "symstack.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

uint32_t ZPGetCrashOutputFlags();
Dwfl* ZPSymSession();

namespace {

// Up to 16 words of at most 31 characters; the first gExclusionCount entries are in use.
char gExclusions[16][32] = {"password"};
int gExclusionCount = 1;
// Negative means not read yet; NestingLimit then fetches the setting.
int gNesting = -1;

int NestingLimit() {
    if (gNesting < 0) gNesting = ZPReadSettingInt("MGSetup", "SymbolNesting", 10);
    return gNesting;
}

}  // namespace

void zpcrash::ReadVarDumpSettings() { NestingLimit(); }

namespace {

enum NameFilter { kExcluded = 1, kNameOnly = 2, kFull = 3 };

NameFilter FilterName(const char* name) {
    if (!name) return kFull;
    // Matches anywhere in the name and ignores case, so "password" also hides UserPassword.
    // Exclusion is tested first and therefore wins over the std rule.
    for (int i = 0; i < gExclusionCount; ++i)
        if (strcasestr(name, gExclusions[i])) return kExcluded;
    // Bit 8 of the output flags asks for std types to be expanded; without it only their names are
    // printed.
    if (strncmp(name, "std::", 5) == 0 && !(ZPGetCrashOutputFlags() & 8)) return kNameOnly;
    return kFull;
}

// One line being built; printed through the output function as "    ", line, "\n".
// A line's text in a buffer of its own: the dump runs inside the crash handler, whose thread may
// hold the heap's lock, and allocates nothing.
struct LineText {
    // Text that does not fit is cut off: n stays below the buffer size and buf[n] is zero after
    // each change.
    char buf[1024] = {0};
    size_t n = 0;
    bool empty() const { return n == 0; }
    void clear() {
        n = 0;
        buf[0] = 0;
    }
    void append(size_t count, char c) {
        while (count-- > 0 && n + 1 < sizeof buf) buf[n++] = c;
        buf[n] = 0;
    }
    void assign(size_t count, char c) {
        clear();
        append(count, c);
    }
    LineText& operator+=(const char* s) {
        while (*s && n + 1 < sizeof buf) buf[n++] = *s++;
        buf[n] = 0;
        return *this;
    }
    size_t find_first_not_of(char c) const {
        for (size_t i = 0; i < n; i++)
            if (buf[i] != c) return i;
        // Also the answer for an empty line. DumpType uses this to tell a line with only
        // indentation from one that already carries a name.
        return std::string::npos;
    }
};

struct Line {
    LineText text;
    ZPOutputFn out;
    void Print() {
        // Printing an empty line does nothing, so callers can print after DumpType whether or not
        // it already did. Clearing the text is therefore enough to suppress an excluded name.
        if (text.empty()) return;
        // The extra 8 bytes hold the four leading spaces, the newline and the terminator.
        char s[sizeof text.buf + 8];
        snprintf(s, sizeof s, "    %s\n", text.buf);
        out(s);
        text.clear();
    }
    Line& Add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        // One call adds at most 511 characters; longer text is cut.
        char buf[512];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(buf, sizeof buf, fmt, ap);
        va_end(ap);
        text += buf;
        return *this;
    }
};

bool TypeOf(Dwarf_Die* die, Dwarf_Die* type) {
    Dwarf_Attribute attr;
    // The integrating lookup follows abstract origins and specifications, so inlined parameters,
    // whose type is stored on the abstract entry, are found too.
    return dwarf_attr_integrate(die, DW_AT_type, &attr) && dwarf_formref_die(&attr, type);
}

Dwarf_Word SizeOf(Dwarf_Die* type) {
    Dwarf_Word size = 0;
    Dwarf_Die t = *type;
    if (dwarf_aggregate_size(&t, &size) == 0) return size;
    int tag = dwarf_tag(type);
    // Pointer entries may carry no size of their own, so they count as 8 bytes. A result of 0
    // means the size is unknown.
    if (tag == DW_TAG_pointer_type || tag == DW_TAG_reference_type || tag == DW_TAG_rvalue_reference_type) return 8;
    return 0;
}

Dwarf_Word Encoding(Dwarf_Die* type) {
    Dwarf_Attribute attr;
    Dwarf_Word enc = 0;
    if (dwarf_attr(type, DW_AT_encoding, &attr)) dwarf_formudata(&attr, &enc);
    return enc;
}

// True when the type is declared inside namespace std (DWARF names are unqualified).
bool InStd(Dwarf_Die* die) {
    // libdw allocates this array and leaves it to the caller, hence the free below.
    Dwarf_Die* scopes = nullptr;
    int n = dwarf_getscopes_die(die, &scopes);
    bool std = false;
    for (int i = 0; i < n && !std; ++i) {
        const char* name = dwarf_diename(&scopes[i]);
        std = dwarf_tag(&scopes[i]) == DW_TAG_namespace && name && strcmp(name, "std") == 0;
    }
    free(scopes);
    return std;
}

// The type with typedefs and qualifiers peeled off.
Dwarf_Die Peel(Dwarf_Die type) {
    Dwarf_Die out;
    // If peeling fails the type is returned as it came. Callers keep the unpeeled type for its
    // name and use the peeled one to choose the layout.
    return dwarf_peel_type(&type, &out) == 0 ? out : type;
}

void AppendText(Line& line, uint64_t address, size_t limit, bool counted, bool label) {
    const char* lab = label ? (counted ? "[pstring] " : "[string] ") : "";
    unsigned char buf[256];
    if (counted) {
        if (!ZPSafeRead(address, buf, 1) || buf[0] == 0 || !ZPSafeRead(address + 1, buf + 1, buf[0])) {
            line.Add("%s= %p (invalid)", lab, reinterpret_cast<void*>(address));
            return;
        }
        line.Add("%s= \"\\p%.*s\"", lab, int(buf[0]), reinterpret_cast<char*>(buf + 1));
        return;
    }
    // Zero means no known length, and the cap keeps n inside buf: a char[1000] shows at most 255
    // characters.
    if (limit == 0 || limit > 255) limit = 255;
    size_t n = 0;
    for (; n < limit; ++n) {
        // Reading byte by byte keeps the start of a string that runs into unreadable memory; only
        // a failure on the first byte makes it invalid.
        if (!ZPSafeRead(address + n, buf + n, 1)) {
            if (n == 0) {
                line.Add("%s= %p (invalid)", lab, reinterpret_cast<void*>(address));
                return;
            }
            break;
        }
        if (buf[n] == 0) break;
    }
    line.Add("%s= \"%.*s\"", lab, int(n), reinterpret_cast<char*>(buf));
}

// Adds "= value" in a form chosen by size and encoding. The label such as "[int32] " is wanted
// only when no type name is on the line yet. A type of unknown size adds nothing.
void AppendScalar(Line& line, Dwarf_Die type, uint64_t address, bool label) {
    Dwarf_Die t = Peel(type);
    int tag = dwarf_tag(&t);
    Dwarf_Word len = SizeOf(&t), enc = Encoding(&t);
    bool isPointer = tag == DW_TAG_pointer_type || tag == DW_TAG_reference_type || tag == DW_TAG_rvalue_reference_type;
    if (len == 0) return;
    unsigned char raw[8] = {};
    if (!ZPSafeRead(address, raw, len < 8 ? len : 8)) {
        line.Add(address ? "%s= %p (invalid)" : "%s= %p (null)", "", reinterpret_cast<void*>(address));
        return;
    }
    // The bytes land in the low end of u, as x86-64 is little-endian, so a narrower value is
    // obtained by a plain cast.
    uint64_t u = 0;
    memcpy(&u, raw, len < 8 ? len : 8);
    bool isFloat = enc == DW_ATE_float;
    bool isUnsigned = enc == DW_ATE_unsigned || enc == DW_ATE_unsigned_char || enc == DW_ATE_boolean;
    switch (len) {
    case 1:
        line.Add("%s= %ld (0x%.2X)", label ? "[byte] " : "", long(int8_t(u)), unsigned(u & 0xFF));
        break;
    case 2:
        // Encodings other than the unsigned ones count as signed: the bytes FF FF print as 65535
        // (0xFFFF) for an unsigned type and as -1 (0xFFFF) for a signed one.
        if (isUnsigned)
            line.Add("%s= %lu (0x%.4X)", label ? "[uint16] " : "", (unsigned long)(uint16_t(u)), unsigned(u & 0xFFFF));
        else
            line.Add("%s= %ld (0x%.4X)", label ? "[int16] " : "", long(int16_t(u)), unsigned(u & 0xFFFF));
        break;
    case 4:
        if (isFloat) {
            float f;
            memcpy(&f, raw, 4);
            line.Add("%s= %f", label ? "[float] " : "", double(f));
        } else if (isUnsigned)
            line.Add("%s= %lu (0x%08lX)", label ? "[uint32] " : "", (unsigned long)(uint32_t(u)),
                     (unsigned long)(uint32_t(u)));
        else
            line.Add("%s= %ld (0x%08lX)", label ? "[int32] " : "", long(int32_t(u)), (unsigned long)(uint32_t(u)));
        break;
    case 8:
        if (isFloat) {
            double d;
            memcpy(&d, raw, 8);
            line.Add("%s= %lf", label ? "[double] " : "", d);
        } else if (isPointer)
            line.Add("%s= 0x%016lX", label ? "[pointer] " : "", (unsigned long)u);
        else
            line.Add("%s= 0x%016lX", label ? "[uint64] " : "", (unsigned long)u);
        break;
    default:
        line.Add("= 0x%08lX (first few bytes are %p)", (unsigned long)(uint32_t(u)), reinterpret_cast<void*>(address));
    }
}

// The recursive step: one type at an address. Returns false when the type prints nothing.
bool DumpType(Line& line, Dwarf_Die type, int depth, int followed, uint64_t address, const char* memberName,
              bool nameShown);

// Prints one line or subtree for each data member and base class. The address is that of the
// enclosing object, and each member is read at its own offset from it.
void DumpChildren(Line& line, Dwarf_Die type, int depth, uint64_t address) {
    Dwarf_Die child;
    if (dwarf_child(&type, &child) != 0) {
        line.Print();
        return;
    }
    do {
        int tag = dwarf_tag(&child);
        // In a do-while loop continue still evaluates the condition, so it moves on to the next
        // sibling.
        if (tag != DW_TAG_member && tag != DW_TAG_inheritance) continue;
        Dwarf_Attribute attr;
        // Stays 0 when the attribute is absent, as for the members of a union, which share one
        // address.
        Dwarf_Word offset = 0;
        if (dwarf_attr(&child, DW_AT_data_member_location, &attr)) dwarf_formudata(&attr, &offset);
        if (dwarf_attr(&child, DW_AT_external, &attr)) continue; // static members live elsewhere
        Dwarf_Die ct;
        if (!TypeOf(&child, &ct)) continue;
        line.text.clear();
        line.text.append(size_t(2 * depth), ' ');
        const char* name = dwarf_diename(&child);
        if (tag == DW_TAG_inheritance) {
            line.Add("base class ");
            // A base has no member name; DumpType adds the name of its type after the words "base
            // class".
            name = nullptr;
        }
        // followed restarts at 0 here, so depth is what ends a cyclic list. An object's members
        // are one level deeper and the object behind a pointer one more, so with a limit of 10
        // nodes sit at depths 0, 2, 4, 6 and 8, and the one at 10 only reports the limit.
        DumpType(line, ct, depth, 0, address + offset, name, false);
        line.Print();
    } while (dwarf_siblingof(&child, &child) == 0);
}

bool DumpType(Line& line, Dwarf_Die type, int depth, int followed, uint64_t address, const char* memberName,
              bool nameShown) {
    if (memberName) {
        NameFilter f = FilterName(memberName);
        if (f == kExcluded) {
            // Clearing also removes the indentation, so the caller's Print leaves no trace of the
            // member.
            line.text.clear();
            return true;
        }
        line.Add("%s ", memberName);
    }
    // Type names: structures and enumerations in brackets, others plain.
    const char* tname = dwarf_diename(&type);
    Dwarf_Die peeled = Peel(type);
    int tag = dwarf_tag(&peeled);
    // Function types have no value to show. The text so far stays in the line for the caller to
    // print.
    if (tag == DW_TAG_subroutine_type || tag == DW_TAG_subprogram) return false;
    if (!tname) tname = dwarf_diename(&peeled);
    bool aggregate = tag == DW_TAG_structure_type || tag == DW_TAG_class_type || tag == DW_TAG_union_type;
    if (tname) {
        if (aggregate || tag == DW_TAG_enumeration_type)
            line.Add("[%s] ", tname);
        else
            line.Add("%s ", tname);
        NameFilter f = FilterName(tname);
        // DWARF stores "vector", not "std::vector", so the prefix test in FilterName misses it and
        // the enclosing scopes must be searched. Both types are tested because a typedef outside
        // std may name a type inside it.
        if (f == kFull && !(ZPGetCrashOutputFlags() & 8) && (InStd(&type) || InStd(&peeled))) f = kNameOnly;
        if (f == kExcluded) {
            line.text.clear();
            return true;
        }
        if (f == kNameOnly) {
            line.Print();
            return true;
        }
        nameShown = true;
    } else if (line.text.find_first_not_of(' ') == std::string::npos) {
        line.Add(followed ? "<followed> " : "<unnamed> ");
    }
    if (tag == DW_TAG_pointer_type || tag == DW_TAG_reference_type || tag == DW_TAG_rvalue_reference_type) {
        AppendScalar(line, peeled, address, !nameShown);
        // The pointer's own value goes out first; what it points to follows on lines of its own,
        // one level deeper.
        line.Print();
        uint64_t target = 0;
        Dwarf_Die pointee;
        if (!ZPSafeRead(address, &target, 8) || !target || !TypeOf(&peeled, &pointee)) return true;
        uint8_t probe;
        // A one-byte probe keeps a dangling pointer from starting a dump of unreadable members.
        if (!ZPSafeRead(target, &probe, 1)) return true;
        Dwarf_Die pp = Peel(pointee);
        int ptag = dwarf_tag(&pp);
        // Only aggregates are worth following; a char* shows as its text.
        if (ptag == DW_TAG_base_type && SizeOf(&pp) == 1) {
            // Any one-byte base type is shown as text, so a pointer to bool or to unsigned char
            // takes this path as well.
            line.text.assign(size_t(2 * (depth + 1)), ' ');
            line.Add("<followed> ");
            AppendText(line, target, 255, false, true);
            line.Print();
            return true;
        }
        // Pointers to numbers, enumerations or other pointers end with the address already
        // printed.
        if (ptag != DW_TAG_structure_type && ptag != DW_TAG_class_type && ptag != DW_TAG_union_type) return true;
        if (followed >= 4) return true; // chains of pointers end somewhere
        line.text.assign(size_t(2 * (depth + 1)), ' ');
        return DumpType(line, pointee, depth + 1, followed + 1, target, nullptr, false);
    }
    if (aggregate) {
        if (depth >= NestingLimit()) {
            line.Add(" (nesting limit reached)");
            line.Print();
            return true;
        }
        // The heading must go out before the members, because DumpChildren clears the same line
        // for each of them.
        line.Print();
        DumpChildren(line, peeled, depth + 1, address);
        return true;
    }
    if (tag == DW_TAG_array_type) {
        Dwarf_Die elem, sub;
        Dwarf_Word count = 0;
        if (dwarf_child(&peeled, &sub) == 0 && dwarf_tag(&sub) == DW_TAG_subrange_type) {
            Dwarf_Attribute attr;
            Dwarf_Word ub = 0;
            // The length is given either as a count or as the highest index: int a[4] with an
            // upper bound of 3 gives 4. If neither is present count stays 0.
            if (dwarf_attr(&sub, DW_AT_count, &attr))
                dwarf_formudata(&attr, &count);
            else if (dwarf_attr(&sub, DW_AT_upper_bound, &attr) && dwarf_formudata(&attr, &ub) == 0)
                count = ub + 1;
        }
        if (TypeOf(&peeled, &elem)) {
            Dwarf_Die pe = Peel(elem);
            Dwarf_Word elen = SizeOf(&pe);
            if (count && elen) line.Add("[array(%lux%lu)] ", (unsigned long)count, (unsigned long)elen);
            // Arrays of one-byte elements are shown as text, up to the first zero byte. For other
            // arrays only the size heading is printed, not the elements.
            if (elen == 1) {
                AppendText(line, address, size_t(count), Encoding(&pe) == DW_ATE_unsigned_char && false, !nameShown);
                line.Print();
                return true;
            }
        }
        line.Print();
        return true;
    }
    AppendScalar(line, peeled, address, !nameShown);
    line.Print();
    return true;
}

// Finds the module and compile unit for a runtime address. The bias and cu are to be used only
// when the result is not null, which needs symbols enabled, an open session and debug data for
// that address.
Dwfl_Module* ModuleOf(uint64_t pc, Dwarf_Addr* bias, Dwarf_Die* cu) {
    ZPSymbolLoader* loader = ZPGetSymbolLoader();
    if (!loader || !loader->enabled) return nullptr;
    (void)loader;
    Dwfl* dwfl = ZPSymSession();
    if (!dwfl) return nullptr;
    Dwfl_Module* m = dwfl_addrmodule(dwfl, pc);
    if (!m) return nullptr;
    Dwarf_Die* d = zpcrash::UnitOf(m, pc, bias);
    if (!d) return nullptr;
    *cu = *d;
    return m;
}

// Turns a variable's location into a runtime address. On failure inRegister tells a value held in
// a register from one with no usable location. A cfa of 0 refuses frame-relative locations, which
// is how globals are looked up.
bool VariableAddress(Dwarf_Die* var, uint64_t pcRel, uint64_t cfa, Dwarf_Addr bias, uint64_t* address,
                     bool* inRegister) {
    *inRegister = false;
    Dwarf_Attribute attr;
    if (!dwarf_attr_integrate(var, DW_AT_location, &attr)) return false;
    Dwarf_Op* expr = nullptr;
    size_t len = 0;
    if (dwarf_getlocation_addr(&attr, pcRel, &expr, &len, 1) != 1 || len == 0) return false;
    const Dwarf_Op& op = expr[0];
    // The offset is applied to the canonical frame address. For a frame at 0x7f00 the cfa is
    // 0x7f10, and an offset of -20 gives 0x7efc; the rbp-relative form below reaches the same
    // place with -4.
    if (op.atom == DW_OP_fbreg && cfa) {
        *address = cfa + uint64_t(int64_t(op.number));
        return true;
    }
    if (op.atom == DW_OP_addr) {
        *address = op.number + bias;
        return true;
    }
    if (op.atom == DW_OP_breg6 && cfa) { // rbp-relative: the frame pointer is CFA - 16
        *address = cfa - 16 + uint64_t(int64_t(op.number));
        return true;
    }
    if ((op.atom >= DW_OP_reg0 && op.atom <= DW_OP_reg31) || op.atom == DW_OP_regx) *inRegister = true;
    return false;
}

void DumpVariable(Dwarf_Die* var, uint64_t pcRel, uint64_t cfa, Dwarf_Addr bias, ZPOutputFn out) {
    const char* name = dwarf_diename(var);
    // An excluded variable is skipped before its location is even looked up, so no line appears
    // for it.
    if (!name || FilterName(name) == kExcluded) return;
    Line line{LineText(), out};
    line.Add(dwarf_tag(var) == DW_TAG_formal_parameter ? "Parameter " : "Local ");
    line.Add("%s ", name);
    uint64_t address = 0;
    bool inRegister = false;
    if (!VariableAddress(var, pcRel, cfa, bias, &address, &inRegister)) {
        line.Add(inRegister ? "[register]" : "<optimized out>");
        line.Print();
        return;
    }
    Dwarf_Die type;
    if (!TypeOf(var, &type)) {
        line.Print();
        return;
    }
    // The name is already on the line, so none is passed and only the type is filtered from here
    // on.
    DumpType(line, type, 0, 0, address, nullptr, false);
    // Flushes what DumpType left unprinted, as it does for function types.
    line.Print();
}

} // namespace

uint32_t ZPGetCrashOutputFlags();

bool ZPAddSymbolExclusion(const char* word) {
    // An empty word is refused because it would be found in every name and hide everything.
    if (!word || !word[0] || gExclusionCount >= 16) return false;
    snprintf(gExclusions[gExclusionCount++], sizeof gExclusions[0], "%s", word);
    return true;
}

// A negative limit makes the next dump read the setting again, and 0 keeps structures from being
// opened at all.
void ZPSetSymbolNesting(int limit) { gNesting = limit; }

static void DumpFrameLocalsImpl(uint64_t pc, uint64_t frame, ZPOutputFn out);

void ZPDumpFrameLocals(ZPSymbolLoader* loader, uint64_t pc, uint64_t frame, ZPOutputFn out) {
    if (!out) out = ZPDefaultTraceWriter;
    zpcrash::OnSymbolStack([&] { DumpFrameLocalsImpl(pc, frame, out); });
}

static void DumpFrameLocalsImpl(uint64_t pc, uint64_t frame, ZPOutputFn out) {
    Dwarf_Addr bias = 0;
    Dwarf_Die cu;
    if (!ModuleOf(pc, &bias, &cu)) return;
    Dwarf_Die* scopes = nullptr;
    // Scopes come innermost first and are looked up by link-time address, so the bias is taken off
    // the pc.
    int n = dwarf_getscopes(&cu, pc - bias, &scopes);
    // With frame pointers the canonical frame address is two words above the saved one.
    uint64_t cfa = frame ? frame + 16 : 0;
    for (int i = 0; i < n; ++i) {
        int tag = dwarf_tag(&scopes[i]);
        // The variables of the unit itself are globals and belong to DumpGlobalsImpl.
        if (tag == DW_TAG_compile_unit) break;
        Dwarf_Die child;
        if (dwarf_child(&scopes[i], &child) == 0) do {
                int ct = dwarf_tag(&child);
                if (ct == DW_TAG_formal_parameter || ct == DW_TAG_variable) DumpVariable(&child, pc - bias, cfa, bias, out);
            } while (dwarf_siblingof(&child, &child) == 0);
        if (tag == DW_TAG_subprogram) break; // inlined scopes belong to this frame; outer ones do not
    }
    free(scopes);
}

static int DumpGlobalsImpl(ZPOutputFn out);

int ZPDumpGlobals(ZPSymbolLoader* loader, ZPOutputFn out) {
    if (!out) out = ZPDefaultTraceWriter;
    // The callback has finished by the time OnSymbolStack returns, so capturing r by reference
    // works; -1 means no symbols were available.
    int r = -1;
    zpcrash::OnSymbolStack([&] { r = DumpGlobalsImpl(out); });
    return r;
}

static int DumpGlobalsImpl(ZPOutputFn out) {
    Dwarf_Addr bias = 0;
    Dwarf_Die cu;
    // The address of a function from this code picks the module, so the globals listed are those
    // of the program or library that contains it.
    Dwfl_Module* m = ModuleOf(reinterpret_cast<uint64_t>(&ZPDumpGlobals), &bias, &cu);
    if (!m) return -1;
    Dwarf_Die* unit = nullptr;
    // The bias is refreshed with each unit and passed on with its variables.
    while ((unit = dwfl_module_nextcu(m, unit, &bias)) != nullptr) {
        Dwarf_Die child;
        if (dwarf_child(unit, &child) != 0) continue;
        do {
            if (dwarf_tag(&child) != DW_TAG_variable) continue;
            Dwarf_Attribute attr;
            // Declarations without a location are skipped; DumpVariable would report them as
            // optimized out.
            if (!dwarf_attr(&child, DW_AT_location, &attr)) continue;
            // There is no frame here, so pc and cfa are 0 and only variables at a fixed address
            // show a value.
            DumpVariable(&child, 0, 0, bias, out);
        } while (dwarf_siblingof(&child, &child) == 0);
    }
    return 0;
}
