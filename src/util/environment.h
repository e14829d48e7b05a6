#pragma once

#include <optional>
#include <string>

// The value of an environment variable; empty when it is unset. A variable
// that is set to the empty text is set.
std::optional<std::string> environment_value(const char* name);
