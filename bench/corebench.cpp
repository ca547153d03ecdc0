// Micro-benchmarks of the core routines on the paths a user waits for: the
// clock decision at the end of every fetch, reading the seven settings at
// start and saving the five. Absolute figures, kept so that a regression
// shows from one run to the next on the same machine.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "clock/clock.h"
#include "fetch/adjustclock.h"
#include "fetch/fetchstate.h"
#include "fetch/timerequest.h"
#include "platform/runlog.h"
#include "settings/settings.h"
#include "support/adjustinprocess.h"

namespace {

// A clock that stands still at 12:34:56 (UTC as local time) and refuses
// every change without touching the machine's clock.
class StillClock final : public adjust::ClockService {
public:
    std::uint32_t TickCount() override { return 100'000; }
    std::string LocalTimeOfDay() override { return "12:34:56"; }
    std::int64_t LocalSeconds() override { return 1'700'000'000; }
    int SetLocalSeconds(std::int64_t /*seconds*/) override { return EPERM; }
    void SleepMs(std::uint32_t /*ms*/) override {}
};

std::string Page(const std::string& serverTime) {
    return "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<html><head><title>JST "
           "Clock</title></head>\n<body>\n<script type=\"text/javascript\">\n<!--\nvar jst = "
           "Date.parse(\"" +
           serverTime + "\");\ndocument.write(jst);\n// -->\n</script>\n</body></html>\n";
}

// One decision on `reply`, as the disconnect handler makes it: the reply is
// copied in fresh each time, since AdjustClock cuts it in place.
void RunAdjustClock(benchmark::State& bench, const std::string& reply) {
    adjust::FetchState state;
    state.TimeKeyword = "Date.parse";
    state.RequestTick = 99'950;
    StillClock clock;
    adjust::MemoryRunLog log;
    if (reply.size() >= state.ReplyBuffer.size()) {
        bench.SkipWithError("reply too long");
        return;
    }
    for (auto _ : bench) {
        static_cast<void>(_);
        std::memcpy(state.ReplyBuffer.data(), reply.c_str(), reply.size() + 1);
        state.Arrivals.Clear();
        state.Arrivals.Record(0, reply.size(), 99'990, 1'700'000'000, "12:34:56");
        log.Clear();
        adjust::AdjustClockInProcess(state, "0", clock, log);
        benchmark::DoNotOptimize(log.Lines().data());
    }
}

// Server time equal to the local time: the usual outcome, no step.
void BM_AdjustClock_NoGap(benchmark::State& bench) {
    RunAdjustClock(bench, Page("12:34:56"));
}
BENCHMARK(BM_AdjustClock_NoGap);

// Five seconds off: the step is asked for (and refused by the still clock).
void BM_AdjustClock_Step(benchmark::State& bench) {
    RunAdjustClock(bench, Page("12:35:01"));
}
BENCHMARK(BM_AdjustClock_Step);

// The longest search: a full buffer without the keyword.
void BM_AdjustClock_NoKeywordFullBuffer(benchmark::State& bench) {
    RunAdjustClock(bench, std::string(adjust::kReplyBufferSize - 1, 'x'));
}
BENCHMARK(BM_AdjustClock_NoKeywordFullBuffer);

// A fresh folder under TMPDIR (or /tmp), removed at the end.
class TempFolder {
public:
    TempFolder() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/adjust-bench-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
        }
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    std::string File(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// A settings file as the tool leaves it after a save, with the two keys that
// are only ever edited by hand.
constexpr const char* kSettings =
    "\r\n[setup]\r\ntype=lan\r\nproxy=on\r\nhost=proxy.example.jp\r\nport=8080\r\nadjust=0\r\n"
    "url=http://www.nict.go.jp/cgi-bin/JST.pl\r\nkeyword=Date.parse\r\n";

void WriteFile(const std::string& path, const char* text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The seven reads of the window's create handler, in its order.
void BM_ReadSevenSettings(benchmark::State& bench) {
    const TempFolder folder;
    const std::string path = folder.File("adjust.dat");
    WriteFile(path, kSettings);
    std::string type;
    std::string proxy;
    std::string host;
    std::string port;
    std::string adjustText;
    std::string url;
    std::string keyword;
    for (auto _ : bench) {
        static_cast<void>(_);
        adjust::ReadSetting(path, "setup", "type", type, "dialup");
        adjust::ReadSetting(path, "setup", "proxy", proxy, "off");
        adjust::ReadSetting(path, "setup", "host", host, "");
        adjust::ReadSetting(path, "setup", "port", port, "8080");
        adjust::ReadSetting(path, "setup", "adjust", adjustText, "0");
        adjust::ReadSetting(path, "setup", "url", url, adjust::DefaultTimeUrl());
        adjust::ReadSetting(path, "setup", "keyword", keyword, "Date.parse");
        benchmark::DoNotOptimize(keyword.data());
    }
    if (keyword != "Date.parse" || host != "proxy.example.jp") {
        bench.SkipWithError("the settings did not read back");
    }
}
BENCHMARK(BM_ReadSevenSettings);

// The five writes of the save button, in its order, into an existing file.
void BM_SaveFiveSettings(benchmark::State& bench) {
    const TempFolder folder;
    const std::string path = folder.File("adjust.dat");
    WriteFile(path, kSettings);
    int failures = 0;
    for (auto _ : bench) {
        static_cast<void>(_);
        failures += adjust::WriteSetting(path, "setup", "type", "lan") != 0;
        failures += adjust::WriteSetting(path, "setup", "proxy", "on") != 0;
        failures += adjust::WriteSetting(path, "setup", "host", "proxy.example.jp") != 0;
        failures += adjust::WriteSetting(path, "setup", "port", "8080") != 0;
        failures += adjust::WriteSetting(path, "setup", "adjust", "0") != 0;
    }
    if (failures != 0) {
        bench.SkipWithError("a write failed");
    }
}
BENCHMARK(BM_SaveFiveSettings);

}  // namespace

BENCHMARK_MAIN();
