// The run log: the tool's only log, an ordered list of text lines (UTF-8).
#pragma once

#include <string>
#include <vector>

namespace adjust {

class RunLog {
public:
    virtual ~RunLog() = default;
    virtual void Clear() = 0;
    virtual void Append(const std::string& line) = 0;
};

// A run log kept in memory, for code and tests that have no window.
class MemoryRunLog final : public RunLog {
public:
    void Clear() override { lines_.clear(); }
    void Append(const std::string& line) override { lines_.push_back(line); }
    const std::vector<std::string>& Lines() const { return lines_; }

private:
    std::vector<std::string> lines_;
};

}  // namespace adjust
