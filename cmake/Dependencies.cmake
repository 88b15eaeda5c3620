# Every third-party library the project uses. scripts/deps.sh brings them
# onto the machine; QuickJS-ng and ada-url arrive as sources under .deps/.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(PNG REQUIRED)
find_package(ZLIB REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)

pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)

# Standalone Asio, with its non-template parts (the scheduler, the reactor,
# the thread pool, error categories) compiled once, in this library, rather
# than inline in every file that uses an io_context.
#
# Whether Asio allocates its recycled memory (coroutine frames among it) with
# aligned_alloc or with operator new depends on a library macro that is
# defined only once some standard header has been included, so a file that
# includes Asio first would choose differently from one that does not, and the
# linker keeps one allocate and one free of whichever file it meets first. One
# choice for every file.
file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/asio/asio.cpp" CONTENT "#include <asio/impl/src.hpp>\n")
add_library(asio STATIC "${CMAKE_BINARY_DIR}/asio/asio.cpp")
target_compile_definitions(asio PUBLIC
  ASIO_STANDALONE ASIO_SEPARATE_COMPILATION ASIO_NO_DEPRECATED ASIO_DISABLE_STD_ALIGNED_ALLOC)
target_link_libraries(asio PUBLIC Threads::Threads)
# Asio 1.22 recognises clang's coroutines only in their pre-standard form, so
# the fuzz build (clang) would lose co_await support without this.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_definitions(asio PUBLIC ASIO_HAS_CO_AWAIT=1)
endif()

set(TOVRIN_DEPS_DIR "${PROJECT_SOURCE_DIR}/.deps" CACHE PATH "Folder of fetched dependency sources")
if(NOT EXISTS "${TOVRIN_DEPS_DIR}/quickjs-ng/quickjs.c" OR NOT EXISTS "${TOVRIN_DEPS_DIR}/ada/CMakeLists.txt")
  message(FATAL_ERROR "QuickJS-ng or ada-url sources missing in ${TOVRIN_DEPS_DIR}; run scripts/deps.sh")
endif()

# QuickJS-ng: the engine only. quickjs-libc is deliberately not built, so
# scripts get no file-system or process access. The sources must carry our
# patch (scripts/patches/quickjs-ng.patch), which scripts/deps.sh applies and
# stamps; a checkout whose sources were fetched before the patch changed is
# stopped here rather than built with an engine that lacks the fixes.
set(QJS_DIR "${TOVRIN_DEPS_DIR}/quickjs-ng")
set(QJS_PATCH "${PROJECT_SOURCE_DIR}/scripts/patches/quickjs-ng.patch")
file(SHA256 "${QJS_PATCH}" qjs_patch_sum)
set(qjs_stamp_sum "")
if(EXISTS "${QJS_DIR}/.tovrin-patch")
  file(STRINGS "${QJS_DIR}/.tovrin-patch" qjs_stamp_sum LIMIT_COUNT 1)
endif()
if(NOT qjs_stamp_sum STREQUAL qjs_patch_sum)
  message(FATAL_ERROR "QuickJS-ng sources in ${QJS_DIR} lack the current scripts/patches/quickjs-ng.patch; "
                      "run scripts/deps.sh")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${QJS_PATCH}" "${QJS_DIR}/.tovrin-patch")
add_library(quickjs STATIC
  "${QJS_DIR}/quickjs.c" "${QJS_DIR}/libregexp.c" "${QJS_DIR}/libunicode.c" "${QJS_DIR}/dtoa.c")
target_include_directories(quickjs SYSTEM PUBLIC "${QJS_DIR}")
target_compile_definitions(quickjs PRIVATE _GNU_SOURCE)
target_compile_options(quickjs PRIVATE -w -funsigned-char)
target_link_libraries(quickjs PUBLIC m Threads::Threads)
set_target_properties(quickjs PROPERTIES C_STANDARD 11 POSITION_INDEPENDENT_CODE ON)
# clang's UndefinedBehaviorSanitizer checks that a function is called through
# a pointer of its own type; the engine calls its allocators (taking a
# JSContext or JSRuntime) through pointers that take `void *`, by design.
if(CMAKE_C_COMPILER_ID STREQUAL "Clang")
  target_compile_options(quickjs PRIVATE -fno-sanitize=function)
endif()

# ada-url, the WHATWG URL parser.
set(ADA_TESTING OFF CACHE BOOL "" FORCE)
set(ADA_BENCHMARKS OFF CACHE BOOL "" FORCE)
set(ADA_TOOLS OFF CACHE BOOL "" FORCE)
set(ADA_USE_SIMDUTF OFF CACHE BOOL "" FORCE)
set(ADA_INCLUDE_URL_PATTERN OFF CACHE BOOL "" FORCE)
add_subdirectory("${TOVRIN_DEPS_DIR}/ada" "${CMAKE_BINARY_DIR}/_deps/ada" EXCLUDE_FROM_ALL SYSTEM)
# ada-url picks plain ccache as its launcher by itself; it gets ours (or none).
set_target_properties(ada PROPERTIES
  C_COMPILER_LAUNCHER "${CMAKE_C_COMPILER_LAUNCHER}" CXX_COMPILER_LAUNCHER "${CMAKE_CXX_COMPILER_LAUNCHER}")

if(TOVRIN_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(TOVRIN_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
