// The exception family of our framework layer. Every failure a user must see is
// one of these; the layer catches it around each event and hands its message to
// the error report, so no handler of the program catches them itself.
#pragma once

#include <stdexcept>
#include <string>

namespace adjust {

// Message texts are UTF-8.
class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
};

// Raised by the text-to-integer conversion.
class EConvertError : public Exception {
public:
    using Exception::Exception;
};

// Raised by the client socket component.
class ESocketError : public Exception {
public:
    using Exception::Exception;
};

}  // namespace adjust
