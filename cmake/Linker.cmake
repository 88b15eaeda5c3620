# The linker. The sanitizer builds' test programs are large (hundreds of
# megabytes of debug information), and the default linker takes several
# times longer on them than mold, which scripts/deps.sh installs. lld is the
# second choice. -DTOVRIN_LINKER=<name> picks one (bfd, gold, lld, mold), and
# -DTOVRIN_LINKER=default leaves the compiler's own choice.
include(CheckLinkerFlag)
set(TOVRIN_LINKER "" CACHE STRING "Linker for -fuse-ld= (empty: mold, else lld, else the default)")
set(candidates ${TOVRIN_LINKER})
if(NOT candidates)
  set(candidates mold lld)
endif()
foreach(linker IN LISTS candidates)
  if(linker STREQUAL "default")
    break()
  endif()
  string(MAKE_C_IDENTIFIER "TOVRIN_HAS_LD_${linker}" flag_var)
  check_linker_flag(CXX "-fuse-ld=${linker}" ${flag_var})
  if(${flag_var})
    add_link_options("-fuse-ld=${linker}")
    message(STATUS "Linker: ${linker}")
    break()
  elseif(TOVRIN_LINKER)
    message(FATAL_ERROR "TOVRIN_LINKER=${TOVRIN_LINKER}: the compiler cannot link with it")
  endif()
endforeach()
