// The error report: how a failure that escapes an event handler reaches the
// user. The framework layer catches it around every event (exceptions never
// cross the Qt event loop) and passes the message to the installed sink; the
// window installs a sink that shows a modal box.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <utility>

namespace adjust {

using ErrorSink = std::function<void(const std::string& message)>;

// Installs the sink and returns the previous one. With no sink installed the
// message goes to standard error.
ErrorSink SetErrorSink(ErrorSink sink);

// Hands `message` to the sink, as it stands.
void ReportError(const std::string& message);

// The text shown for an exception message: the message, with "." appended when
// its last character (a multi-byte UTF-8 character counts as one) sorts after
// "." byte by byte; so after a letter, a digit or a Japanese character, but not
// after ")" or a blank.
std::string ErrorBoxText(const std::string& message);

// Runs one event handler; whatever escapes it goes to the error report and the
// program carries on.
template <typename Handler>
void GuardEvent(Handler&& handler) noexcept {
    try {
        std::forward<Handler>(handler)();
    } catch (const std::exception& e) {
        ReportError(e.what());
    } catch (...) {
        ReportError("不明なエラーが発生しました");
    }
}

}  // namespace adjust
