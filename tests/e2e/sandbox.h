// The harness's folders: a fresh one for each run of a program or a server.
#pragma once

#include <filesystem>
#include <string>

namespace e2e {

// A fresh folder, owned by the user the program runs as, with a private HOME
// and XDG_RUNTIME_DIR inside. Removed with everything in it at the end.
class Sandbox {
public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const std::filesystem::path& Dir() const { return dir_; }
    std::filesystem::path File(const std::string& name) const { return dir_ / name; }

    // Writes a file that the runner owns and can rewrite.
    void Write(const std::string& name, const std::string& content) const;
    // Copies a file in, readable (and executable when `executable`) by the
    // runner, and returns its new path.
    std::filesystem::path Install(const std::filesystem::path& from, const std::string& name,
                                  bool executable) const;
    // The file's content, or the empty text when it does not exist.
    std::string Read(const std::string& name) const;

private:
    std::filesystem::path dir_;
};

}  // namespace e2e
