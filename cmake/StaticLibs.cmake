# Third-party libraries from their static archives.
#
# Most of a start of the server, up to its first answer, went to the dynamic
# loader: finding, mapping and relocating nine shared libraries (libcrypto
# alone is 4.5 MB, of which the server uses SHA-256) and running their
# initialisers. Linked from the archives, a program takes only the objects it
# uses, and the server executable is linked wholly static (docs/latency.md has
# the figures).
#
# The sanitizer builds keep the shared libraries: nothing there is measured
# for speed, and a static C++ runtime beside the sanitizer's own operator new
# is not wanted. A library whose archive is missing stays shared; if that is
# libre2, the C++ runtime stays shared too (libre2 would load its own).
# -DTOVRIN_STATIC_LIBS=OFF keeps every library shared.
set(tovrin_sanitized OFF)
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
  set(tovrin_sanitized ON)
endif()
if(tovrin_sanitized)
  set(tovrin_static_default OFF)
else()
  set(tovrin_static_default ON)
endif()
option(TOVRIN_STATIC_LIBS "Link third-party libraries from their static archives where present"
       ${tovrin_static_default})

# Points an imported target at an archive; extra arguments are what the
# archive needs besides (the shared library named those itself). Sets
# tovrin_archive_missing when the archive is not there.
function(tovrin_use_archive target archive)
  string(MAKE_C_IDENTIFIER "TOVRIN_ARCHIVE_${archive}" var)
  find_library(${var} NAMES ${archive})
  if(NOT ${var})
    message(STATUS "Static archive ${archive} not found: ${target} stays shared")
    set(tovrin_archive_missing ON PARENT_SCOPE)
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    # pkg-config targets: the library is a path in the link interface.
    set_target_properties(${target} PROPERTIES INTERFACE_LINK_LIBRARIES "${${var}};${ARGN}")
  else()
    get_target_property(needs ${target} INTERFACE_LINK_LIBRARIES)
    if(NOT needs)
      set(needs "")
    endif()
    list(APPEND needs ${ARGN})
    set_target_properties(${target} PROPERTIES
      IMPORTED_LOCATION "${${var}}"
      IMPORTED_LOCATION_RELEASE "${${var}}"
      IMPORTED_LOCATION_DEBUG "${${var}}"
      INTERFACE_LINK_LIBRARIES "${needs}")
  endif()
endfunction()

# TOVRIN_STATIC_CXX_RUNTIME: libre2, the one C++ library, is static, so an
# executable may take the C++ runtime statically too.
# tovrin_every_archive: every third-party library is static.
set(TOVRIN_STATIC_CXX_RUNTIME OFF)
set(tovrin_every_archive OFF)
if(TOVRIN_STATIC_LIBS)
  set(tovrin_archive_missing OFF)
  tovrin_use_archive(PkgConfig::RE2 libre2.a Threads::Threads)
  if(NOT tovrin_archive_missing)
    set(TOVRIN_STATIC_CXX_RUNTIME ON)
  endif()
  tovrin_use_archive(ZLIB::ZLIB libz.a)
  tovrin_use_archive(PNG::PNG libpng16.a m)
  tovrin_use_archive(OpenSSL::Crypto libcrypto.a ${CMAKE_DL_LIBS} Threads::Threads)
  tovrin_use_archive(PkgConfig::SODIUM libsodium.a Threads::Threads)
  tovrin_use_archive(PkgConfig::UUID libuuid.a)
  if(NOT tovrin_archive_missing)
    set(tovrin_every_archive ON)
  endif()
endif()

# The server executable wholly static, libc included, when every library it
# uses has its archive: no dynamic loader runs at all. It stays a
# position-independent executable that relocates itself at start;
# -DTOVRIN_SERVER_PIE=OFF links it position-dependent, which saves that step
# (10-20% of a start, docs/latency.md) but puts the executable's code and data
# at a fixed address.
option(TOVRIN_SERVER_PIE "Link the static server executable as a position-independent executable" ON)
find_library(TOVRIN_ARCHIVE_libc.a NAMES libc.a)

function(tovrin_static_executable target)
  if(NOT tovrin_every_archive)
    if(TOVRIN_STATIC_CXX_RUNTIME)
      target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
    endif()
    return()
  endif()
  if(NOT TOVRIN_ARCHIVE_libc.a)
    # No static libc: only the C++ runtime goes in.
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
    return()
  endif()
  # -static takes the C++ runtime from its archive too; adding
  # -static-libstdc++ would switch the libraries after it back to shared ones.
  if(TOVRIN_SERVER_PIE)
    target_link_options(${target} PRIVATE -static-pie)
  else()
    target_link_options(${target} PRIVATE -static -no-pie)
  endif()
endfunction()
