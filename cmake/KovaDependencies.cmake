# Packages every component may link; each comes from Debian 12 (scripts/install-deps).
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(GTest REQUIRED)
find_package(PkgConfig REQUIRED)
if(KOVA_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Warnings as errors for our own code only; third-party headers come in as SYSTEM.
add_library(kova_warnings INTERFACE)
target_compile_options(kova_warnings INTERFACE
  -Wall -Wextra -Werror -Wnon-virtual-dtor -Woverloaded-virtual -Wimplicit-fallthrough
  -Wno-missing-field-initializers
  # GCC 12 reports false -Wrestrict on std::string concatenation at -O3 (Release benchmarks).
  -Wno-error=restrict)
target_compile_definitions(kova_warnings INTERFACE SPDLOG_FMT_EXTERNAL=1)

if(KOVA_SANITIZE)
  add_compile_options(-fsanitize=${KOVA_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${KOVA_SANITIZE})
endif()
