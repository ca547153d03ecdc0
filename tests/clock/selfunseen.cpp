// Preloaded into the helper by one test only: its look at its own file
// through /proc/self/exe fails as it does where /proc is not mounted, and
// every other stat call goes through. The helper must then count its file as
// one it cannot examine. Carries no sanitizer, as the clock shim.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace {

bool IsSelf(const char* path) {
    return path != nullptr && std::strcmp(path, "/proc/self/exe") == 0;
}

}  // namespace

extern "C" int stat(const char* path, struct stat* buffer) noexcept {
    if (IsSelf(path)) {
        errno = ENOENT;
        return -1;
    }
    using Stat = int (*)(const char*, struct stat*);
    static const auto next = reinterpret_cast<Stat>(dlsym(RTLD_NEXT, "stat"));
    if (next == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return next(path, buffer);
}
