// What the parts of the harness share: how the program is run as the
// unprivileged runner, and the loopback socket helpers. Not for the tests.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "program.h"

namespace e2e::detail {

// The program runs as this user when the tests run as root.
inline constexpr uid_t kRunnerId = 65534;

bool AsRoot();
// Held while a file is open for writing and while a child is started.
std::mutex& FilesAndSpawns();
std::string SystemError(const std::string& what);
std::string OwnClockRight();
void OwnByRunner(const std::filesystem::path& path);
std::vector<std::string> AsRunner(std::vector<std::string> command);
bool Dropped(const std::string& entry);
std::string LeakOptions(const std::filesystem::path& suppressions);
std::vector<std::string> RunnerEnvironment(const Sandbox& box, const std::filesystem::path& shim,
                                           const std::vector<std::string>& extra);
std::vector<ClockCall> ParseClockLog(const std::string& text);
std::string CheckShim();

// Children end with this process (lifeline.cpp): StartKeeper() before the
// first child starts; then each child's own process group is named when it
// starts and when it has ended (its leader not yet reaped, so the number is
// still its own).
void StartKeeper();
void EndWithThisProcess(pid_t group);
void GroupEnded(pid_t group);

// Removes the files in /dev/shm (POSIX shared memory and named semaphores)
// whose names start with `prefix`: only ever a prefix that names one process
// of ours, never another program's files.
void RemoveSharedMemory(const std::string& prefix);

int ListenOnLoopback(int backlog, std::uint16_t& port);
bool ConnectsTo(std::uint16_t port);
void SendAll(int fd, const std::string& bytes);
timespec MidSecond();

}  // namespace e2e::detail
