// The harness's watch on a child's memory.
#pragma once

#include <atomic>
#include <thread>

#include "child.h"

namespace e2e {

// The peak resident memory (VmHWM) of a child, sampled from its start until
// its end.
class PeakMemory {
public:
    explicit PeakMemory(Child& child);
    ~PeakMemory();
    PeakMemory(const PeakMemory&) = delete;
    PeakMemory& operator=(const PeakMemory&) = delete;

    // Once the child has ended: the largest VmHWM seen, in kB (0 if none was
    // read).
    long Kb();

private:
    Child& child_;
    std::atomic<bool> stop_{false};
    std::atomic<long> peak_{0};
    std::thread thread_;
};

}  // namespace e2e
