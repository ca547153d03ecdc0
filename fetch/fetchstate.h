// What one fetch shares between the time request and the clock adjustment.
// It lives as long as the window; nothing in it is allocated per fetch, and the
// next connection simply overwrites it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace adjust {

inline constexpr std::size_t kReplyBufferSize = 30000;

// Where the server's time is read: the time of day after the keyword in the
// page, or the instant in the reply's Date header.
enum class TimeSource { Page, Date };

struct FetchState {
    // The reply as NUL-terminated text. Invariant: a NUL byte stands at or
    // before index kReplyBufferSize - 1, so the text is shorter than the buffer.
    std::array<char, kReplyBufferSize> ReplyBuffer{};

    // Tick count when the request was sent; 0 before the first request.
    std::uint32_t RequestTick = 0;

    // Local time of day ("HH:MM:SS") and tick count when the reply's first data
    // arrived in this fetch; the time is empty until then. The server's time is
    // compared with this sample, not with the time the connection closed, since
    // a peer may hold the connection open long after its reply.
    std::string FirstDataTime;
    std::uint32_t FirstDataTick = 0;
    // The same moment as whole seconds since the epoch; meaningful only while
    // FirstDataTime is set.
    std::int64_t FirstDataSeconds = 0;

    // The `url`, `keyword` and `source` settings.
    std::string TimeUrl;
    std::string TimeKeyword;
    TimeSource Source = TimeSource::Page;
};

}  // namespace adjust
