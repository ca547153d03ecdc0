#include "clock/helperway.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "clock/grantadvice.h"
#include "clock/settime.h"
#include "platform/convert.h"
#include "platform/trustedfile.h"

namespace adjust {

namespace {

// Microseconds, not milliseconds: a deadline counted in truncated
// milliseconds could pass up to a millisecond before the wait it bounds.
std::int64_t MonotonicMicros() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Starts `argv[0]` with `argv`: no shell, no PATH search, the signal mask
// cleared and every signal at its default, standard error on /dev/null (a
// pipe of the window's that nobody reads could otherwise block or end it;
// its exit status says all the window needs), and no descriptor beyond the
// standard three (the window's sockets are none of the helper's business)
// but `file`, when given (not negative): the program file itself, as
// descriptor 3, which argv[0] then names as /proc/self/fd/3.
int Spawn(std::vector<std::string> argv, pid_t& pid, int file = -1) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (std::string& arg : argv) {
        args.push_back(arg.data());
    }
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        return ENOMEM;
    }
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return ENOMEM;
    }
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    constexpr int kFileFd = STDERR_FILENO + 1;
    int error = 0;
    if (file >= 0) {
        // Also when it is 3 already: a dup2 onto itself clears close-on-exec.
        error = posix_spawn_file_actions_adddup2(&actions, file, kFileFd);
    }
    if (error == 0) {
        error =
            posix_spawn_file_actions_addclosefrom_np(&actions, file >= 0 ? kFileFd + 1 : kFileFd);
    }
    if (error == 0) {
        error = posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    if (error == 0) {
        error = posix_spawnattr_setsigmask(&attr, &none);
    }
    if (error == 0) {
        error = posix_spawnattr_setsigdefault(&attr, &all);
    }
    if (error == 0) {
        error = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    if (error == 0) {
        error = posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return error;
}

}  // namespace

std::string HelperPathFor(const std::string& programPath) {
    // Only a full path names a folder; a relative one would depend on the
    // current folder, so it names no helper at all (starting "" fails with
    // ENOENT, as for a helper that is not installed).
    if (programPath.empty() || programPath[0] != '/') {
        return {};
    }
    return programPath.substr(0, programPath.rfind('/')) + "/" + std::string(settime::kFileName);
}

long long HelperOffsetMs(long long offsetMicros) {
    return (offsetMicros + (offsetMicros < 0 ? -500 : 500)) / 1000;
}

int StartSetTimeHelper(const std::string& path, long long offsetMs, pid_t& pid,
                       std::string* openToOthers) {
    if (path.empty()) {
        return ENOENT;
    }
    // O_PATH: a helper its user may run but not read is started as before.
    const TrustedFile file = OpenTrustedFile(path, O_PATH);
    if (file.error != 0) {
        return file.error;
    }
    if (!file.fd.valid()) {
        if (openToOthers != nullptr) {
            *openToOthers = file.open;
        }
        return EPERM;
    }
    return Spawn({"/proc/self/fd/3", std::to_string(offsetMs)}, pid, file.fd.get());
}

HelperRun HelperRunOf(int status) {
    HelperRun run;
    if (WIFEXITED(status)) {
        run.exited = true;
        run.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        run.status = WTERMSIG(status);
    }
    return run;
}

HelperRun RunSetTimeHelper(const std::string& path, long long offsetMs, std::uint32_t timeoutMs) {
    HelperRun run;
    pid_t pid = 0;
    run.startError = StartSetTimeHelper(path, offsetMs, pid, &run.openToOthers);
    if (run.startError != 0) {
        return run;
    }
    // The helper takes a millisecond or two. Polling keeps this free of
    // signal handlers, which the window's framework may own; the monotonic
    // clock is used since the wall clock is what the helper moves.
    const std::int64_t deadline = MonotonicMicros() + std::int64_t{timeoutMs} * 1000;
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            break;
        }
        if (done < 0 && errno != EINTR) {
            // Reaped elsewhere (SIGCHLD ignored): the outcome is unknown.
            return run;
        }
        if (MonotonicMicros() >= deadline) {
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            run.timedOut = true;
            return run;
        }
        timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
    }
    return HelperRunOf(status);
}

std::string ShellWord(const std::string& text) {
    const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '/' || c == '.' || c == '_' || c == '-' || c == '+' || c == ',' || c == ':';
    });
    if (plain) {
        return text;
    }
    std::string word = "'";
    for (const char c : text) {
        word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return word + "'";
}

HelperWay::HelperWay(std::string path, Runner runner, ManualRunner manual, ScopeReader scope)
    : path_(std::move(path)),
      runner_(std::move(runner)),
      manual_(std::move(manual)),
      scope_(std::move(scope)) {
    if (!scope_) {
        scope_ = ThisProcessScope;
    }
    if (!runner_) {
        runner_ = [](const std::string& path, long long offsetMs) {
            return RunSetTimeHelper(path, offsetMs, kTimeoutMs);
        };
    }
}

void HelperWay::Step(const StepRequest& request, StepDone done) {
    const long long offsetMs = HelperOffsetMs(request.offsetMicros);
    if (!request.unattended && manual_) {
        manual_(path_, offsetMs,
                [this, done = std::move(done)](const HelperRun& run) { Finish(run, done); });
        return;
    }
    Finish(runner_(path_, offsetMs), done);
}

void HelperWay::Finish(const HelperRun& run, const StepDone& done) const {
    const std::string name = "補助プログラム " + std::string(settime::kFileName);
    const CapabilityScope scope = scope_();
    // The system service's user is made for one run: never advise to grant
    // it anything by name.
    const std::string grant = scope.dynamicUser
                                  ? ServiceCapabilityAdvice(scope)
                                  : GrantAdvice(OwnerOfHelper(path_), path_, CurrentUserName());
    if (!run.openToOthers.empty()) {
        done(StepResult::TryNext(
            name + " を実行しません: " + run.openToOthers + " はほかのアカウントも変更できます",
            "補助プログラムは、ファイルとその上のすべてのフォルダーの所有者が root・このユーザーの"
            "どちらかで、ほかのアカウントが書き込めないときだけ実行します"));
    } else if (run.startError == ENOENT) {
        done(StepResult::TryNext(
            name + " がありません",
            scope.dynamicUser ? grant : name + " をプログラムと同じフォルダーに置き、" + grant));
    } else if (run.startError == EACCES || run.startError == EPERM) {
        RefusalText text = HelperStartRefused(run.startError, scope, path_, CurrentUserName());
        done(StepResult::TryNext(std::move(text.reason), std::move(text.advice)));
    } else if (run.startError != 0) {
        done(StepResult::TryNext(name + " を起動できません: " + SystemReason(run.startError)));
    } else if (run.timedOut) {
        done(StepResult::Failed(name + " が終わりません"));
    } else if (!run.exited) {
        done(StepResult::Failed(
            name + " が異常終了しました" +
            (run.status != 0 ? " (シグナル " + IntToStr(run.status) + ")" : "")));
    } else {
        switch (run.status) {
            case settime::kSet:
                done(StepResult::Set());
                break;
            case settime::kNotPermitted:
                done(StepResult::TryNext(name + " に権限 cap_sys_time がありません", grant));
                break;
            case settime::kBadUsage:
                done(StepResult::Failed(name + " が引数を拒否しました"));
                break;
            case settime::kReadFailed:
                done(StepResult::Failed(name + " が時計を読めませんでした"));
                break;
            case settime::kSetFailed:
                done(StepResult::Failed(name + " の時刻設定をシステムが拒否しました"));
                break;
            case settime::kExposed:
                // Nothing was set; a way that needs no open file may still work.
                // Which of them it was, the helper's own line (standard error) says.
                done(StepResult::TryNext(
                    name + " は権限 cap_sys_time を持ちながら誰でも実行できるため"
                           "（または root の set-user-ID・set-group-ID、ハードリンクの別名、"
                           "属性を読めないため）、動作を拒否しました",
                    grant + "（set-user-ID・set-group-ID なら先に chmod u-s,g-s " +
                        ShellWord(path_) + " も。または setcap -r " + ShellWord(path_) +
                        " で権限を外してください。ハードリンクの別名があるときはこちらで: "
                        "rm で名前を一つ消しても別名は動きます）"));
                break;
            default:
                done(StepResult::Failed(name + " が終了コード " + IntToStr(run.status) +
                                        " で終わりました"));
                break;
        }
    }
}

}  // namespace adjust
