#pragma once

#include <optional>
#include <string>

// The value of an environment variable, or no value when it is unset. A
// variable set to the empty text has a value: the empty text.
std::optional<std::string> environment_value(const char* name);
