#!/bin/sh
# Compiler launcher of the test programs in a GCC-built test tree (ZR_CI_TREE): the command CMake
# gives (the compiler, then its arguments) runs with clang++ instead, through ccache when the tree
# uses it. The test programs compile unoptimised, where clang takes about a third of GCC's
# processor time; the code under test keeps GCC's optimised build. GCC's own warning switch is
# left out, and the address range table that crash reports read (GCC writes it unasked) is added.
# A source marked ZR_COMPILE_WITH_GCC (one that reads its own debug records as GCC writes them)
# keeps the compiler CMake gave.
cache=
if [ "$1" = --ccache ]; then cache="$2"; shift 2; fi
for a in "$@"; do
  [ "$a" = -DZR_COMPILE_WITH_GCC ] && exec $cache "$@"
done
shift
for a in "$@"; do
  case "$a" in
    -Wno-subobject-linkage) ;;
    *) set -- "$@" "$a" ;;
  esac
  shift
done
exec $cache clang++ -gdwarf-aranges "$@"
