#include "clock/clockway.h"

#include <cstring>

#include "platform/convert.h"

namespace adjust {

std::string SystemReason(int error) {
    char buffer[256] = {};
    // GNU strerror_r returns the text, which may or may not be in `buffer`.
    const char* text = strerror_r(error, buffer, sizeof buffer);
    return text != nullptr ? text : "errno " + IntToStr(error);
}

}  // namespace adjust
