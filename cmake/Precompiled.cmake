# Precompiled headers for the heavy third-party headers nearly every file
# includes: the standard library, Asio with its coroutine support and
# nlohmann::json, and for the tests GoogleTest and GoogleMock. Each set is
# compiled once, by a target of its own, and every target of the project
# reuses it (REUSE_FROM).
#
# g++ uses a precompiled header only when the compilation matches the one
# that made it: the same -f/-O/-m flags (sanitizers included, which is why
# they are set for the whole build by the presets, never per target) and the
# same definitions of the macros the headers test. Every user therefore links
# the same usage requirements as the header's own target. A header it cannot
# use is reported (-Winvalid-pch, which CMake adds) and the build goes on
# without it.
#
# Off by default, as measured (docs/building.md): g++ 12 writes these headers
# as about 160 MB, and restoring that costs each file roughly what it saves
# in parsing: a few percent faster for a test that uses most of it, up to
# 1.8 times slower for a small file, and slower over the whole build. Most of
# the time goes into generating code, which a precompiled header cannot cut.
option(TOVRIN_PCH "Precompile the heavy third-party headers" OFF)

set(TOVRIN_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstring> <deque> <expected> <filesystem>
  <functional> <limits> <map> <memory> <mutex> <optional> <set> <span> <stdexcept> <string>
  <string_view> <system_error> <thread> <unordered_map> <utility> <variant> <vector>
  <asio/any_io_executor.hpp> <asio/awaitable.hpp> <asio/co_spawn.hpp> <asio/detached.hpp>
  <asio/executor_work_guard.hpp> <asio/experimental/as_tuple.hpp> <asio/experimental/awaitable_operators.hpp>
  <asio/experimental/parallel_group.hpp> <asio/io_context.hpp> <asio/local/stream_protocol.hpp>
  <asio/post.hpp> <asio/steady_timer.hpp> <asio/strand.hpp> <asio/this_coro.hpp> <asio/thread_pool.hpp>
  <asio/use_awaitable.hpp> <asio/use_future.hpp>
  <nlohmann/json.hpp>)
set(TOVRIN_PCH_TEST_HEADERS ${TOVRIN_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

# tovrin_pch_<kind>_usage: what a user of that header must link. The warning
# flags belong to it, since -Wpedantic changes the predefined macros, and so
# does -pthread (it defines _REENTRANT), which some libraries' pkg-config
# flags (RE2's) bring to a few targets.
add_library(tovrin_pch_lib_usage INTERFACE)
target_link_libraries(tovrin_pch_lib_usage INTERFACE asio nlohmann_json::nlohmann_json tovrin_warnings)
target_compile_options(tovrin_pch_lib_usage INTERFACE -pthread)
if(TOVRIN_BUILD_TESTS)
  add_library(tovrin_pch_test_usage INTERFACE)
  target_link_libraries(tovrin_pch_test_usage INTERFACE tovrin_pch_lib_usage GTest::gtest GTest::gmock)
endif()

if(TOVRIN_PCH)
  set(host_source "${CMAKE_BINARY_DIR}/pch/pch_host.cpp")
  file(CONFIGURE OUTPUT "${host_source}" CONTENT "// Compiles the precompiled headers.\n")
  add_library(tovrin_pch_lib OBJECT "${host_source}")
  target_link_libraries(tovrin_pch_lib PRIVATE tovrin_pch_lib_usage)
  target_precompile_headers(tovrin_pch_lib PRIVATE ${TOVRIN_PCH_HEADERS})
  if(TOVRIN_BUILD_TESTS)
    add_library(tovrin_pch_test OBJECT "${host_source}")
    target_link_libraries(tovrin_pch_test PRIVATE tovrin_pch_test_usage)
    target_precompile_headers(tovrin_pch_test PRIVATE ${TOVRIN_PCH_TEST_HEADERS})
  endif()
endif()

# Gives every C++ target defined under `dir` (and its subfolders) the
# precompiled header of `kind` (lib or test).
function(tovrin_use_pch dir kind)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      target_link_libraries(${target} PRIVATE tovrin_pch_${kind}_usage)
      if(TOVRIN_PCH)
        target_precompile_headers(${target} REUSE_FROM tovrin_pch_${kind})
      endif()
    endif()
  endforeach()
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    tovrin_use_pch("${subdir}" ${kind})
  endforeach()
endfunction()
