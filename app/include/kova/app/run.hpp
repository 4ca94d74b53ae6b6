// Process entry of the application component.
#pragma once

namespace kova::app {

// Reads the start-up configuration, prepares the process and hands it to the shell.
// Returns the process exit code.
int run();

}  // namespace kova::app
