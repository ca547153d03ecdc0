// The helper adjust-settime run without blocking the window: its end is
// noticed from the event loop, through a process descriptor.
#pragma once

#include <QObject>
#include <cstdint>
#include <functional>
#include <string>

#include "clock/helperway.h"

namespace adjust {

// Starts the helper at `path` with `offsetMs` and calls `finished` once, from the
// event loop (or at once when it could not be started): with how it ended,
// or timedOut when it was still running after `timeoutMs` and was killed and
// reaped. Nothing is called once `owner` is gone; a helper still running then
// is killed and reaped. From the event loop, `finished` runs inside the event
// guard: what it throws goes to the error report.
void WatchSetTimeHelper(const std::string& path, long long offsetMs, std::uint32_t timeoutMs,
                        QObject* owner, std::function<void(HelperRun)> finished);

}  // namespace adjust
