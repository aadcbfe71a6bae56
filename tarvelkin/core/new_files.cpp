/*
 * Makes new files and directories with system calls that test a name and take it in one step, and
 * puts failures into words for messages. The functions share no state: a failed creation comes
 * back as -1 or an empty path, and creation_problem explains the errno it left, as
 * make_private_directory does for its own. The two checks on existing paths start with lstat, so
 * they judge the name itself and not what a link leads to.
 */
#include "tarvelkin/core/new_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tarvelkin/core/pyfmt.hpp"

namespace tarvelkin::files {

int create_new(const std::filesystem::path& path, mode_t mode) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

int create_unique(const std::filesystem::path& dir, const std::string& prefix, const std::string& suffix, std::string& name) {
    // mkostemps overwrites the six X's in this string, so name holds the real path afterwards. The
    // suffix length tells it where they end: 4 for ".txt".
    name = (dir / (prefix + "XXXXXX" + suffix)).string();
    return ::mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
}

bool write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A count of zero ends the loop as well, which could otherwise repeat without progress.
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string creation_problem(int err, const std::filesystem::path& dir) {
    std::error_code ec;
    if (err == ENOENT && !std::filesystem::exists(dir, ec)) return "the directory " + py::quote(dir.string()) + " does not exist";
    if (err == ENOENT || err == ENOTDIR) {
        if (!std::filesystem::is_directory(dir, ec)) return py::quote(dir.string()) + " is not a directory";
        return "the directory " + py::quote(dir.string()) + " does not accept new files";
    }
    return std::string(std::strerror(err)) + " (" + py::quote(dir.string()) + ")";
}

std::optional<std::string> untrusted_link(const std::filesystem::path& link) {
    const uid_t user = ::geteuid();
    struct stat link_status {};
    // stat would report the owner of the link's target here.
    if (::lstat(link.c_str(), &link_status) != 0) return std::string(std::strerror(errno));
    if (link_status.st_uid != user)
        return "it is a symbolic link owned by another user (uid " + std::to_string(link_status.st_uid) + ")";
    // A bare name such as "out.txt" has no parent path and lies in the current directory.
    const std::filesystem::path dir = link.has_parent_path() ? link.parent_path() : std::filesystem::path(".");
    struct stat dir_status {};
    if (::stat(dir.c_str(), &dir_status) != 0) return std::string(std::strerror(errno));
    if (dir_status.st_uid != user)
        return "it is a symbolic link in " + py::quote(dir.string()) + ", a directory of another user (uid " +
               std::to_string(dir_status.st_uid) + ")";
    return std::nullopt;
}

bool is_own_private_file(const std::filesystem::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return false;
    // A link count of 1 rules out a second hard link, and the mask 07777 keeps the setuid, setgid
    // and sticky bits, so mode 04600 fails too.
    return S_ISREG(status.st_mode) && status.st_nlink == 1 && status.st_uid == ::geteuid() && (status.st_mode & 07777) == 0600;
}

std::filesystem::path temporary_directory() {
    for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return value;
    }
    return "/tmp";
}

std::filesystem::path make_private_directory(const std::string& prefix, std::string& problem) {
    const std::filesystem::path parent = temporary_directory();
    std::string name = (parent / (prefix + "XXXXXX")).string();
    if (::mkdtemp(name.data()) == nullptr) {
        problem = "the temporary directory " + py::quote(parent.string()) + " cannot take it: " + creation_problem(errno, parent);
        return {};
    }
    return name;
}

}  // namespace tarvelkin::files
