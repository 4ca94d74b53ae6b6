# Packages every component may link; each comes from Debian 12 (scripts/install-deps).
find_package(Threads REQUIRED)
# fmt's compiled part is built into each program from the installed headers, and spdlog is used
# header-only by the log component: two C++ shared objects fewer for the loader to map, relocate
# and bind before main.
add_library(kova_fmt STATIC ${CMAKE_CURRENT_LIST_DIR}/fmt_instance.cpp)
set_target_properties(kova_fmt PROPERTIES POSITION_INDEPENDENT_CODE ON)
# As the shared library's users were built: only the symbols' visibility depends on it.
target_compile_definitions(kova_fmt PUBLIC FMT_SHARED)
add_library(fmt::fmt ALIAS kova_fmt)
find_package(GTest REQUIRED)
find_package(PkgConfig REQUIRED)
if(KOVA_BENCH)
  find_package(benchmark REQUIRED)
endif()

# The small C libraries that start-up itself uses (the database, the vault's cipher, compression)
# are linked in from their Debian archives: each shared object mapped at exec costs the loader its
# own mappings, relocations and symbol lookups before main, more than these libraries' own work at
# start-up. Every program links them one way, so no program holds two copies of one of them.
# kova_archive_library(<target> <pkg-config module> <archive names>...): an interface target
# <target> with the module's headers and its archives, followed by what the archives need.
function(kova_archive_library target module)
  pkg_check_modules(${target}_PC REQUIRED QUIET ${module})
  set(archives)
  foreach(name IN LISTS ARGN)
    find_library(${target}_${name}_ARCHIVE NAMES lib${name}.a HINTS ${${target}_PC_LIBRARY_DIRS} REQUIRED NO_CACHE)
    list(APPEND archives ${${target}_${name}_ARCHIVE})
  endforeach()
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  target_include_directories(${target} SYSTEM INTERFACE ${${target}_PC_INCLUDE_DIRS})
  target_link_libraries(${target} INTERFACE ${archives})
endfunction()
kova_archive_library(kova_zlib_archive zlib z)
kova_archive_library(kova_sqlite3_archive "sqlite3>=3.37" sqlite3)
target_link_libraries(kova_sqlite3_archive INTERFACE kova_zlib_archive m)
kova_archive_library(kova_sodium_archive libsodium sodium)
target_link_libraries(kova_sodium_archive INTERFACE Threads::Threads)
kova_archive_library(kova_brotli_archive "libbrotlidec;libbrotlienc" brotlienc brotlidec brotlicommon)
add_library(kova::sqlite3 ALIAS kova_sqlite3_archive)
add_library(kova::sodium ALIAS kova_sodium_archive)
add_library(kova::zlib ALIAS kova_zlib_archive)
add_library(kova::brotli ALIAS kova_brotli_archive)
# OpenSSL (the WebSocket streams' TLS, the Telegram session's cipher) likewise: its two objects
# were the costliest to load of all, and most runs never open a secure stream. Its fixes reach kova
# with kova's own updates, as those of the other archives do.
set(OPENSSL_USE_STATIC_LIBS TRUE)
# A build folder configured before keeps the shared libraries' paths in its cache.
foreach(cached OPENSSL_SSL_LIBRARY OPENSSL_CRYPTO_LIBRARY)
  if(${cached} MATCHES "\\.so$")
    unset(${cached} CACHE)
  endif()
endforeach()
find_package(OpenSSL REQUIRED)

# Warnings as errors for our own code only; third-party headers come in as SYSTEM.
add_library(kova_warnings INTERFACE)
target_compile_options(kova_warnings INTERFACE
  -Wall -Wextra -Werror -Wnon-virtual-dtor -Woverloaded-virtual -Wimplicit-fallthrough
  -Wno-missing-field-initializers
  # GCC 12 reports false -Wrestrict on std::string concatenation at -O3 (Release benchmarks).
  -Wno-error=restrict)
target_compile_definitions(kova_warnings INTERFACE SPDLOG_FMT_EXTERNAL=1)

# Asio's configuration for every translation unit, ours or not: a unit that includes Asio without
# it lays out some of Asio's templates differently, and the linker then mixes the two layouts in
# one program (a socket closed through another object's fields).
add_compile_definitions(BOOST_ASIO_NO_DEPRECATED)

if(KOVA_SANITIZE)
  add_compile_options(-fsanitize=${KOVA_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${KOVA_SANITIZE})
  # GCC 12 warns that ThreadSanitizer does not model atomic_thread_fence, which Asio's handler
  # completion uses; the warning is about the tool, not our code.
  if(KOVA_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-tsan)
  endif()
endif()

# GoogleTest precompiled once, shared by every test program (kova_component). GoogleMock stays
# out: its matchers' inline code costs every unit that reads the header a tenth of a second of
# instantiation, and the few tests that use it include it.
# The header differs from test to test only in macros it never reads (KOVA_TEST_DIR, ...), so
# one precompiled header serves all; -Winvalid-pch with -Werror stops the build if it cannot.
# The standard headers that most sources read, precompiled once for every library (kova_component)
# and, with GoogleTest, for every test program, in every build type: a source reads them first in
# every build, unity or not, and no source parses them again.
set(KOVA_STD_PCH_HEADERS <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <expected> <filesystem>
    <functional> <map> <memory> <mutex> <optional> <span> <string> <string_view> <thread> <utility>
    <variant> <vector>)
set(KOVA_TEST_PCH_HEADERS <gtest/gtest.h> ${KOVA_STD_PCH_HEADERS})
# Through a precompiled header GCC 12 no longer treats libstdc++ as a system header for its late
# (after-inlining) warnings, and reports their known false positives on inlined std::string and
# container code (see -Wrestrict above). The optimised builds of a target with a precompiled header
# leave them out; the test build (-Og) keeps them for the libraries and the application.
set(KOVA_LATE_WARNINGS -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread -Wno-restrict
    -Wno-free-nonheap-object -Wno-use-after-free -Wno-dangling-pointer -Wno-maybe-uninitialized)
add_library(kova_lib_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/lib_pch.cpp)
target_link_libraries(kova_lib_pch PRIVATE kova_warnings)
target_precompile_headers(kova_lib_pch PRIVATE ${KOVA_STD_PCH_HEADERS})
target_compile_options(kova_lib_pch PRIVATE "$<$<NOT:$<CONFIG:Check>>:${KOVA_LATE_WARNINGS}>")
add_library(kova_test_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/test_pch.cpp)
target_link_libraries(kova_test_pch PRIVATE kova_warnings GTest::gtest)
target_precompile_headers(kova_test_pch PRIVATE ${KOVA_TEST_PCH_HEADERS})
# ccache caches objects built against a precompiled header only when told that the header's
# defines and time macros may be left out of its hash.
if(CCACHE_PROGRAM)
  set(KOVA_PCH_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros ${CCACHE_PROGRAM})
  set_property(TARGET kova_test_pch kova_lib_pch PROPERTY CXX_COMPILER_LAUNCHER ${KOVA_PCH_LAUNCHER})
endif()

# The main of every test program: GoogleTest and GoogleMock with a real-time limit per test that
# prints every thread's stack when it fires (KOVA_TEST_LIMIT seconds, 0 for none).
add_library(kova_test_main OBJECT ${CMAKE_CURRENT_LIST_DIR}/test_main.cpp)
target_link_libraries(kova_test_main PUBLIC kova::testkit GTest::gmock GTest::gtest PRIVATE kova_warnings)

# kova_use_test_pch(<target> [OWN]): OWN precompiles GoogleTest for the target alone, which may
# then add headers of its own.
function(kova_use_test_pch target)
  if("OWN" IN_LIST ARGN)
    target_precompile_headers(${target} PRIVATE ${KOVA_TEST_PCH_HEADERS})
  else()
    target_precompile_headers(${target} REUSE_FROM kova_test_pch)
  endif()
  # The late warnings' false positives through the precompiled header (above): test programs
  # leave them out in every build type.
  target_compile_options(${target} PRIVATE ${KOVA_LATE_WARNINGS})
  if(CCACHE_PROGRAM)
    set_property(TARGET ${target} PROPERTY CXX_COMPILER_LAUNCHER ${KOVA_PCH_LAUNCHER})
  endif()
endfunction()
