// A page reader for the tests only: the reader itself, except that a page or wire text built as
// the tests' slow pages are (a paragraph of thousands of attributes, "<p a0 a1 a2 ...", which the
// parser takes seconds of processor over) is held without any work until kova ends the read at
// its time, as a busy processor ends such a read. Tests of how the readers are shared among hosts
// keep their readers as busy as with the real reads, without the processor those would take from
// everything else on the machine.
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "reader_process.hpp"

namespace {

namespace reader = kova::provider::news::reader;

constexpr std::string_view kSlowMarkup = "<p a0 a1 a2 a3 a4 a5 a6 a7 a8 a9 a10 a11 a12";

bool slow(std::string_view html) { return html.substr(0, 4096).find(kSlowMarkup) != std::string_view::npos; }

bool held(const reader::Request& request) {
  return std::visit(
      [](const auto& what) {
        using T = std::decay_t<decltype(what)>;
        if constexpr (std::is_same_v<T, reader::PageRequest>) {
          return slow(what.page.body);
        } else if constexpr (std::is_same_v<T, reader::WireTextRequest>) {
          return slow(what.html);
        } else {
          return false;
        }
      },
      request.what);
}

void hold_or_serve(const reader::Request& request, std::string& answer) {
  if (!held(request)) {
    reader::serve(request, answer);
    return;
  }
  // kova sends nothing more while a read runs: its input ends (or the process is killed) only
  // once kova has given up on the read.
  for (char byte;;) {
    const ssize_t got = ::read(0, &byte, 1);
    if (got == 0 || (got < 0 && errno != EINTR)) ::_exit(0);
  }
}

}  // namespace

int main() { return reader::run_reader(hold_or_serve); }
