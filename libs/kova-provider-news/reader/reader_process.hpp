// The page reader process as a function: its confinement, then each request on its input
// answered on its output until the input ends.
#pragma once

#include <string>

#include "reader_wire.hpp"

namespace kova::provider::news::reader {

// Writes the answer to one request into `answer` (empty before).
using Serve = void (*)(const Request& request, std::string& answer);

// The reader's own answer: the page, wire text or feed read under the request's time.
void serve(const Request& request, std::string& answer);

// Confines the process (limits, no descriptor beyond its input and output, the system call
// filter), says hello, then answers each request with `serve_request` until the input ends.
// Answers the process's exit status.
int run_reader(Serve serve_request);

}  // namespace kova::provider::news::reader
