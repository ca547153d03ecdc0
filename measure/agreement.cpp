#include "measure/agreement.h"

#include <algorithm>
#include <utility>

namespace adjust {

Agreement FindAgreement(const std::vector<std::optional<OffsetInterval>>& intervals) {
    Agreement result;
    result.truechimer.assign(intervals.size(), false);

    // The sweep over the ends. At equal points a start comes before an end:
    // intervals are closed, so two that touch share that point.
    std::vector<std::pair<std::int64_t, int>> ends;
    for (const auto& interval : intervals) {
        if (interval) {
            ends.emplace_back(interval->lo, -1);
            ends.emplace_back(interval->hi, +1);
        }
    }
    std::sort(ends.begin(), ends.end());
    std::size_t inside = 0;
    std::vector<OffsetInterval> best;  // the separate stretches with `count` servers
    std::optional<std::int64_t> open;  // where the stretch being swept began
    for (const auto& [point, kind] : ends) {
        if (kind < 0) {
            ++inside;
            if (inside > result.count) {
                result.count = inside;
                best.clear();
            }
            if (inside == result.count) {
                open = point;
            }
        } else {
            // The first end after the most servers came in closes that stretch.
            if (open) {
                best.push_back({*open, point});
                open.reset();
            }
            --inside;
        }
    }
    // A strict majority of the servers asked, and one answer only.
    if (result.count * 2 <= intervals.size() || best.size() != 1) {
        return result;
    }
    result.agreed = best.front();
    for (std::size_t i = 0; i < intervals.size(); ++i) {
        const auto& interval = intervals[i];
        result.truechimer[i] =
            interval && interval->lo <= result.agreed->lo && result.agreed->hi <= interval->hi;
    }
    return result;
}

std::int64_t ChooseStep(const OffsetInterval& agreed, bool slow) {
    if (!slow) {
        return agreed.Centre();
    }
    if (agreed.lo > 0) {
        return agreed.lo;
    }
    if (agreed.hi < 0) {
        return agreed.hi;
    }
    return 0;
}

std::int64_t RoundToSeconds(std::int64_t offset) {
    const std::int64_t whole = offset / kMicrosPerSecond;
    const std::int64_t rest = offset % kMicrosPerSecond;  // same sign as offset
    if (rest >= kMicrosPerSecond / 2) {
        return whole + 1;
    }
    if (rest <= -kMicrosPerSecond / 2) {
        return whole - 1;
    }
    return whole;
}

}  // namespace adjust
