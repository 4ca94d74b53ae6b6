// An HTTP status as error messages show it: the code, a space and its standard reason phrase.
#pragma once

#include <string>

namespace kova::provider {

// "503 Service Unavailable"; a code without a standard phrase gives "599 <unknown status code>".
std::string status_line(int status);

}  // namespace kova::provider
