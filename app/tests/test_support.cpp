// Helpers shared by the application's tests.
#include "test_support.hpp"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "kova/storage/store.hpp"

namespace kova::app::test_support {

namespace fs = std::filesystem;

std::string command_error_text(std::string_view code, std::string_view message, bool retryable) {
  return std::string("{\"code\":\"") + std::string(code) + "\",\"message\":\"" + std::string(message) +
         "\",\"retryable\":" + (retryable ? "true" : "false") + "}";
}

std::shared_ptr<storage::Store> open_test_store(const fs::path& dir) {
  auto opened = storage::open(dir / "kova-zirurur.sqlite3");
  if (!opened) throw std::runtime_error("opening the test database failed");
  return std::make_shared<storage::Store>(std::move(*opened));
}

}  // namespace kova::app::test_support
