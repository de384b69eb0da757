// The compile unit that holds a code address. libdw looks it up in the address range table
// (.debug_aranges), which Clang fills for only part of a unit's code: there it can miss or name
// the wrong unit, so its answer is checked against the unit's own ranges, and all units' ranges
// are walked when it fails.
#pragma once

#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>

#include <cstdint>

namespace zpcrash {

// The unit's DIE and the module's load bias, or null.
Dwarf_Die* UnitOf(Dwfl_Module* m, uint64_t pc, Dwarf_Addr* bias);

} // namespace zpcrash
