// Whether anything accepts a TCP connection on an address and port: connects, closes at once,
// sends nothing. No time limit of its own; a caller that gives up cancels the attempt.
#pragma once

#include <cstdint>
#include <string>

#include "kova/async/fwd.hpp"

namespace kova::tws {

async::Task<bool> port_accepts(std::string address, std::uint16_t port);

}  // namespace kova::tws
