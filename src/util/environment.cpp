/*
 * Looks up environment variables and hands back copies that later changes cannot alter.
 */
#include "util/environment.h"

#include <cstdlib>

std::optional<std::string> environment_value(const char* name) {
    const char* value = getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}
