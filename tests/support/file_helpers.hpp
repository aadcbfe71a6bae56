// File-system pieces of the tests: a scratch directory per test, reading a file whole, listing a
// directory, acting as an unprivileged user, TMPDIR set for a while, and another process that
// holds an advisory lock on a file.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tarvelkin::test_support {

// A directory of its own per test, so the temporary copy beside the SRDF never meets another test's.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& name)
        : path_(std::filesystem::temp_directory_path() / ("tarvelkin_mm_" + name + "_" + std::to_string(::getpid()))) {
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::filesystem::path copy(const std::string& source, const std::string& name) const {
        std::filesystem::copy_file(source, path_ / name, std::filesystem::copy_options::overwrite_existing);
        return path_ / name;
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The names in `dir`, sorted.
inline std::vector<std::string> entries_of(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Makes `dir` readable and searchable by everyone and writable by no one.
inline void make_read_only(const std::filesystem::path& dir) {
    using std::filesystem::perms;
    std::filesystem::permissions(dir, perms::owner_read | perms::owner_exec | perms::group_read | perms::group_exec |
                                          perms::others_read | perms::others_exec);
}

// Runs `f` with the file-system rights of an unprivileged user, so that a directory without write
// permission refuses new files also when the tests run as root.
template <typename F>
void as_unprivileged_user(F&& f) {
    const uid_t euid = ::geteuid();
    if (euid == 0 && ::seteuid(65534) != 0) FAIL() << "cannot drop privileges";
    try {
        f();
    } catch (...) {
        if (euid == 0) (void)::seteuid(0);
        throw;
    }
    if (euid == 0) (void)::seteuid(0);
}

// TMPDIR set to `path` while it lives.
class TemporaryDirectoryOverride {
public:
    explicit TemporaryDirectoryOverride(const std::filesystem::path& path) {
        if (const char* previous = std::getenv("TMPDIR")) saved_ = previous;
        ::setenv("TMPDIR", path.c_str(), 1);
    }
    ~TemporaryDirectoryOverride() {
        if (saved_)
            ::setenv("TMPDIR", saved_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
    TemporaryDirectoryOverride(const TemporaryDirectoryOverride&) = delete;
    TemporaryDirectoryOverride& operator=(const TemporaryDirectoryOverride&) = delete;

private:
    std::optional<std::string> saved_;
};

// Another process holding an exclusive advisory lock on `file` until `release` or the object's end,
// as `flock -x FILE sleep 1000` or a construction stopped with Ctrl+Z would.
class LockHolder {
public:
    explicit LockHolder(const std::filesystem::path& file) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls in the child of a process that may have threads.
            ::close(ready[0]);
            const int fd = ::open(file.c_str(), O_RDONLY);
            const char held = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 1 : 0;
            (void)::write(ready[1], &held, 1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char held = 0;
        held_ = pid_ > 0 && ::read(ready[0], &held, 1) == 1 && held == 1;
        ::close(ready[0]);
    }
    ~LockHolder() { release(); }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    bool held() const { return held_; }
    void release() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    bool held_ = false;
};

// Whether some process holds a lock on `file` that excludes a new exclusive one.
inline bool is_locked(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY);
    if (fd < 0) return false;
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return locked;
}

}  // namespace tarvelkin::test_support
