#include "platform/errorreport.h"

#include "platform/terminaltext.h"

namespace adjust {

namespace {

ErrorSink& Sink() {
    static ErrorSink sink;
    return sink;
}

}  // namespace

ErrorSink SetErrorSink(ErrorSink sink) {
    ErrorSink previous = std::move(Sink());
    Sink() = std::move(sink);
    return previous;
}

void ReportError(const std::string& message) {
    // Copy first: the sink may replace itself while it runs (a modal box that
    // processes events).
    const ErrorSink sink = Sink();
    if (sink) {
        sink(message);
    } else {
        // Nothing else can be done when standard error is gone.
        WriteTerminalLine(stderr, ErrorBoxText(message));
    }
}

std::string ErrorBoxText(const std::string& message) {
    if (message.empty()) {
        return message;
    }
    // Walk back over UTF-8 continuation bytes to the last character's lead byte.
    std::size_t lead = message.size() - 1;
    while (lead > 0 && (static_cast<unsigned char>(message[lead]) & 0xC0U) == 0x80U) {
        --lead;
    }
    const std::string_view last = std::string_view(message).substr(lead);
    if (last > std::string_view(".")) {
        return message + ".";
    }
    return message;
}

}  // namespace adjust
