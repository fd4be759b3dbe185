// The environment, in place.

#include <cstring>

#include "platform/api/doscalls.h"

extern char** environ;

USHORT DosScanEnv(const char* name, char** value) noexcept {
    if (name == nullptr || value == nullptr || *name == '\0' || std::strchr(name, '=') != nullptr)
        return ERROR_INVALID_PARAMETER;
    const std::size_t len = std::strlen(name);
    if (environ == nullptr) return ERROR_FILE_NOT_FOUND;
    for (char** e = environ; *e != nullptr; ++e) {
        // The very string children get through environ, so a change made
        // through the result is what a child started later sees. An empty
        // value yields its terminating NUL: nothing there may be written.
        if (std::strncmp(*e, name, len) == 0 && (*e)[len] == '=') {
            *value = *e + len + 1;
            return NO_ERROR;
        }
    }
    return ERROR_FILE_NOT_FOUND;
}
