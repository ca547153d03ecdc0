// Making chosen system calls of this process fail (a seccomp filter), for
// tests that need the system to refuse one step. The filter is inherited by
// what the process starts, so it is set in a child of the test.
#pragma once

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>

#include <array>
#include <cstddef>
#include <initializer_list>

namespace adjust::test {

// The architecture a seccomp filter of this build checks for; 0 when unknown.
#if defined(__x86_64__)
inline constexpr unsigned kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
inline constexpr unsigned kAuditArch = AUDIT_ARCH_AARCH64;
#else
inline constexpr unsigned kAuditArch = 0;
#endif

// Makes every call of this process (and of what it starts) to one of `calls`
// fail with `error`; calls of another architecture are let through. False
// when it cannot be set, or the architecture is unknown. Builds the filter
// without allocating: it may run in a child forked from threads.
inline bool RefuseCalls(std::initializer_list<long> calls, int error) {
    constexpr std::size_t kMostCalls = 8;
    if (kAuditArch == 0 || calls.size() > kMostCalls) {
        return false;
    }
    std::array<sock_filter, kMostCalls + 5> filter{};
    std::size_t n = 0;
    filter[n++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
    filter[n++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0);
    filter[n++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    filter[n++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
    // Each match jumps over the rest of the matches and the allow, to the refusal.
    std::size_t left = calls.size();
    for (const long call : calls) {
        filter[n++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call),
                               static_cast<unsigned char>(left), 0);
        --left;
    }
    filter[n++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    filter[n++] = BPF_STMT(BPF_RET | BPF_K,
                           SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA));
    const sock_fprog program{static_cast<unsigned short>(n), filter.data()};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

}  // namespace adjust::test
