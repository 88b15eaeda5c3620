# Warnings for the project's own code; third-party sources keep their own.
add_library(tovrin_warnings INTERFACE)
target_compile_options(tovrin_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Wunused -Woverloaded-virtual -Wconversion -Wsign-conversion
  -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough
  $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)

# g++ (from 11, which brought the warning in) reports -Wmismatched-new-delete
# on the sized operator delete of Asio's coroutine frames (asio::awaitable)
# where optimisation inlines a frame's release into the coroutine: a false
# positive, since Asio allocates and frees its frames with its own matching
# pair. Which functions it names moves with inlining, so it shows at -O2
# (the default preset) in files that are clean at the sanitizer build's -Og.
# A source where it arises carries this as its COMPILE_OPTIONS (a library
# where it moves from file to file as the batches change, as its own
# option); every other warning, and every other compiler, stays as it is.
set(TOVRIN_NO_FRAME_DELETE_WARNING
  "$<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_GREATER_EQUAL:$<CXX_COMPILER_VERSION>,11>>:-Wno-mismatched-new-delete>")
