// Start-up sequence of the application.
#include "kova/app/run.hpp"

namespace kova::app {

int run() { return 0; }

}  // namespace kova::app
