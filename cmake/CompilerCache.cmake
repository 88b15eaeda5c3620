# ccache as the compiler launcher, when it is installed (scripts/deps.sh
# installs it). The launcher script sets what lets a clone of the project in
# another folder use the objects cached for this one:
#  - base_dir: absolute paths under the source tree (include folders, source
#    files, the precompiled header) are hashed relative to the build folder;
#  - hash_dir off: the build folder itself does not enter the hash of objects
#    with debug information;
#  - sloppiness pch_defines,time_macros: needed to cache compilations that use
#    a precompiled header; include_file_mtime,include_file_ctime: a header
#    written by a fresh checkout is judged by its contents, not its age;
#  - the inode cache: the large precompiled headers are hashed once, not once
#    for every file that uses them.
# A precompiled header is made from "-include cmake_pch.hxx", and ccache
# would take the previous build's cmake_pch.hxx.gch beside it for an input of
# the new one, which then never hits the cache. g++ does not write the same
# bytes twice for one header, and every file using it is cached under the
# header's contents, so such a miss makes the whole build miss: the launcher
# removes the old header (which is being rebuilt anyway) first.
# Nothing else may put an absolute path on a compile command line: a path
# compiled into a program (a fixture, another executable) is a definition on
# the one source file that needs it, never on a whole target, so that only
# that file misses the cache in another folder.
# A cold cache builds exactly as without ccache; CCACHE_DISABLE=1 switches it
# off for one build, -DTOVRIN_CCACHE=OFF for a build folder.
option(TOVRIN_CCACHE "Use ccache as the compiler launcher when it is installed" ON)
find_program(TOVRIN_CCACHE_PROGRAM ccache)
if(TOVRIN_CCACHE AND TOVRIN_CCACHE_PROGRAM)
  set(launcher "${CMAKE_BINARY_DIR}/ccache-launcher")
  file(CONFIGURE OUTPUT "${launcher}" @ONLY CONTENT [=[#!/bin/sh
CCACHE_BASEDIR='@PROJECT_SOURCE_DIR@'
CCACHE_NOHASHDIR=1
CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
CCACHE_INODECACHE=1
export CCACHE_BASEDIR CCACHE_NOHASHDIR CCACHE_SLOPPINESS CCACHE_INODECACHE
previous=
for arg in "$@"; do
  if [ "$previous" = -o ]; then
    case "$arg" in *.gch) rm -f "$arg" ;; esac
  fi
  previous=$arg
done
exec '@TOVRIN_CCACHE_PROGRAM@' "$@"
]=])
  file(CHMOD "${launcher}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
       WORLD_READ WORLD_EXECUTE)
  set(CMAKE_C_COMPILER_LAUNCHER "${launcher}")
  set(CMAKE_CXX_COMPILER_LAUNCHER "${launcher}")
  message(STATUS "Compiler cache: ${TOVRIN_CCACHE_PROGRAM}")
endif()
