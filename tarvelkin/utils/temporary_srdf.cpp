#include "tarvelkin/utils/temporary_srdf.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/new_files.hpp"
#include "tarvelkin/logging/logger.hpp"

namespace tarvelkin {
namespace {

// Universal newlines: CRLF and a lone CR become LF.
std::string normalise_line_ends(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out.push_back('\n');
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::string read_srdf(const std::filesystem::path& srdf) {
    std::ifstream source(srdf, std::ios::binary);
    if (!source) throw FileNotFoundError("File not found: " + srdf.string());
    std::stringstream raw;
    raw << source.rdbuf();
    if (source.bad()) throw RuntimeError("Cannot read SRDF file " + srdf.string());
    return normalise_line_ends(raw.str());
}

// Every "</robot>" becomes the pair lines, then the tag on a line of its own.
std::string with_disabled_pairs(std::string text, const std::vector<std::string>& links) {
    std::string block;
    for (std::size_t i = 0; i < links.size(); ++i)
        for (std::size_t j = i + 1; j < links.size(); ++j)
            block += fmt::format("    <disable_collisions link1=\"{}\" link2=\"{}\" />\n", links[i], links[j]);
    if (block.empty()) return text;
    const std::string tag = "</robot>";
    block += tag;
    std::string replaced;
    std::size_t from = 0;
    for (std::size_t at = text.find(tag); at != std::string::npos; at = text.find(tag, from)) {
        replaced.append(text, from, at - from);
        replaced += block;
        from = at + tag.size();
    }
    replaced.append(text, from, std::string::npos);
    return replaced;
}

std::filesystem::path preferred_copy_path(const std::filesystem::path& srdf) {
    return srdf.parent_path() / (srdf.stem().string() + "_with_locked_joints" + srdf.extension().string());
}

bool is_file(const std::filesystem::path& path, dev_t device, ino_t inode) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && status.st_dev == device && status.st_ino == inode;
}

// Whether `fd` is still the directory at `path` (a sweep may have removed it in between).
bool is_open_at(int fd, const std::filesystem::path& path) {
    struct stat opened {};
    return ::fstat(fd, &opened) == 0 && is_file(path, opened.st_dev, opened.st_ino);
}

// The next try at a lock held by someone else comes this much later: a turn given up meanwhile is
// taken without a noticeable delay, and the bounded wait makes at most a few hundred tries.
constexpr std::chrono::milliseconds kTurnPoll{10};

std::string turn_wait_text() {
    return fmt::format("{:g} s", std::chrono::duration<double>(TemporarySrdf::kTurnWait).count());
}

int try_lock(int fd) {
    int result = 0;
    while ((result = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    return result == 0 ? 0 : errno;
}

// The turn on `srdf`: a descriptor holding its exclusive lock, or -1 with the reason in `no_turn`.
int take_turn(const std::filesystem::path& srdf, std::string& no_turn) {
    const int fd = ::open(srdf.c_str(), O_RDONLY | O_CLOEXEC);
    int error = fd < 0 ? errno : try_lock(fd);
    const auto start = std::chrono::steady_clock::now();
    bool warned = false;
    auto warn_once = [&] {
        if (warned) return;
        warned = true;
        logging::log().warn("Waiting up to {} for the lock on {}, which another construction or process holds (then the "
                            "temporary SRDF goes to a private directory)",
                            turn_wait_text(), srdf.string());
    };
    while (fd >= 0 && error == EWOULDBLOCK && std::chrono::steady_clock::now() - start < TemporarySrdf::kTurnWait) {
        if (std::chrono::steady_clock::now() - start >= TemporarySrdf::kQuietWait) warn_once();
        std::this_thread::sleep_for(kTurnPoll);
        error = try_lock(fd);
    }
    // A sleep stretched past the whole bound by a loaded machine still leaves the line that says why
    // the copy went elsewhere.
    if (error == EWOULDBLOCK) warn_once();
    if (error == 0) return fd;
    if (fd >= 0) ::close(fd);
    no_turn = error == EWOULDBLOCK
                  ? "the lock on " + srdf.string() + " was held by another construction or process for longer than " +
                        turn_wait_text()
                  : "the lock on " + srdf.string() + " cannot be taken (" + std::strerror(error) + ")";
    return -1;
}

// A private directory of a copy is held under an exclusive lock from just after it is made until
// it is removed. The system drops the lock when its process dies, however it dies, so a later
// construction can tell a killed one's directory, which nothing else would ever remove, from a
// live one's.
constexpr const char* kPrivateDirectoryPrefix = "tarvelkin_srdf_";

// Each try fails only when another construction's sweep is looking at the new directory in the
// instant before it is locked; a few tries are plenty.
constexpr int kPrivateDirectoryTries = 4;

// Called with the turn held: a copy under the usual name, or a unique variant of it, that this
// user's process left as it makes them (private, one name) can then only be the leftover of a
// construction that was killed before it could delete it. Leftovers go, so that they do not pile
// up beside the description and the copy keeps its usual name; other users' files stay.
void remove_leftover_copies(const std::filesystem::path& srdf) {
    const std::string preferred = preferred_copy_path(srdf).filename().string();
    const std::string prefix = srdf.stem().string() + "_with_locked_joints_";
    const std::string suffix = srdf.extension().string();
    auto is_copy_name = [&](const std::string& name) {
        if (name == preferred) return true;
        return name.size() == prefix.size() + 6 + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
               name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    std::error_code ec;
    const std::filesystem::path dir = srdf.has_parent_path() ? srdf.parent_path() : std::filesystem::path(".");
    std::vector<std::filesystem::path> leftovers;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (is_copy_name(it->path().filename().string()) && files::is_own_private_file(it->path())) leftovers.push_back(it->path());
    for (const auto& leftover : leftovers) {
        std::filesystem::remove(leftover, ec);
        logging::log().debug("Removed the temporary SRDF {} that an earlier construction left", leftover.string());
    }
}

// The names of the leftover copies in one locked private directory, when every entry is a copy as
// this user's process makes them; nothing when anything else is there, which then stays.
std::optional<std::vector<std::string>> leftover_copies_in(const std::filesystem::path& dir) {
    std::vector<std::string> copies;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find("_with_locked_joints") == std::string::npos || !files::is_own_private_file(it->path())) return std::nullopt;
        copies.push_back(name);
    }
    if (ec) return std::nullopt;
    return copies;
}

// Whether `entry` (in the temporary directory) is a private directory of a copy that this user
// made: a real directory, not a link, owned by this user, of mode 0700, with its name pattern.
bool is_own_private_directory(const std::filesystem::path& entry, struct stat& status) {
    const std::string name = entry.filename().string();
    const std::string prefix = kPrivateDirectoryPrefix;
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) return false;
    if (::lstat(entry.c_str(), &status) != 0) return false;
    return S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() && (status.st_mode & 07777) == 0700;
}

// A live construction's new directory is empty and unlocked only between making and locking it,
// two system calls apart, and may be caught there by a sweep; it would then have to make another.
// So an empty unlocked directory is taken only once it is far older than that instant can last,
// however the construction is descheduled or paused there. Leaving an empty directory a while
// costs nothing, so the room is generous.
constexpr long kEmptyDirectoryGraceSeconds = 60;

// Removes the private directory `entry` with its copies when no live construction holds it.
void remove_if_abandoned(const std::filesystem::path& entry) {
    struct stat status {};
    if (!is_own_private_directory(entry, status)) return;
    const int fd = ::open(entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    struct stat opened {};
    const bool same = ::fstat(fd, &opened) == 0 && opened.st_dev == status.st_dev && opened.st_ino == status.st_ino;
    if (!same || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {  // replaced meanwhile, or in use
        ::close(fd);
        return;
    }
    const std::optional<std::vector<std::string>> copies = leftover_copies_in(entry);
    const bool old_enough = ::time(nullptr) - opened.st_mtime > kEmptyDirectoryGraceSeconds;
    if (copies && (!copies->empty() || old_enough)) {
        for (const std::string& name : *copies) ::unlinkat(fd, name.c_str(), 0);
        if (::rmdir(entry.c_str()) == 0)
            logging::log().debug("Removed the temporary SRDF directory {} that an earlier construction left", entry.string());
    }
    ::close(fd);
}

// The private directories in the temporary directory that killed constructions of this user left.
void remove_leftover_private_directories() {
    std::error_code ec;
    std::vector<std::filesystem::path> candidates;
    for (std::filesystem::directory_iterator it(files::temporary_directory(), ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().rfind(kPrivateDirectoryPrefix, 0) == 0) candidates.push_back(it->path());
    for (const auto& candidate : candidates) remove_if_abandoned(candidate);
}

}  // namespace

TemporarySrdf TemporarySrdf::write(const std::filesystem::path& srdf, const std::vector<std::string>& links) {
    return make(srdf, links, false);
}

TemporarySrdf TemporarySrdf::write_in_turn(const std::filesystem::path& srdf, const std::vector<std::string>& links) {
    return make(srdf, links, true);
}

TemporarySrdf TemporarySrdf::make(const std::filesystem::path& srdf, const std::vector<std::string>& links, bool in_turn) {
    TemporarySrdf copy;
    std::string no_turn;
    if (in_turn) {
        copy.turn_fd_ = take_turn(srdf, no_turn);
        if (copy.turn_fd_ >= 0) remove_leftover_copies(srdf);
        remove_leftover_private_directories();
    }
    copy.write_copy(srdf, with_disabled_pairs(read_srdf(srdf), links), no_turn);
    return copy;
}

// Beside the SRDF only with the turn (or when no turn is taken at all): without it, a holder that
// goes on later could take a copy there for a leftover.
void TemporarySrdf::write_copy(const std::filesystem::path& srdf, const std::string& text, const std::string& no_turn) {
    const std::filesystem::path preferred = preferred_copy_path(srdf);
    int fd = -1;
    std::string problem = no_turn;
    if (no_turn.empty()) {
        fd = files::create_new(preferred);
        int error = fd < 0 ? errno : 0;
        std::filesystem::path created = preferred;
        if (error == EEXIST || error == ELOOP) {
            std::string unique;
            fd = files::create_unique(srdf.parent_path(), srdf.stem().string() + "_with_locked_joints_", srdf.extension().string(),
                                      unique);
            error = fd < 0 ? errno : 0;
            created = unique;
        }
        if (fd >= 0) {
            path_ = created;
        } else if (error == EACCES || error == EPERM || error == EROFS) {
            problem = "its directory accepts no new file (" + std::string(std::strerror(error)) + ")";
        } else {
            throw RuntimeError("Cannot write SRDF file " + preferred.string() + ": " + std::strerror(error));
        }
    }
    if (fd < 0) {
        const std::string why = no_turn.empty() ? "The directory of " + srdf.string() + " accepts no new file"
                                                : "The lock on " + srdf.string() + " is held by another construction or process";
        fd = open_in_private_directory(preferred.filename(), problem);
        // Nothing was created, so nothing is removed: the name may be another user's file.
        if (fd < 0) throw RuntimeError("Cannot write SRDF file " + preferred.string() + ": " + problem);
        logging::log().debug("{}: writing the temporary SRDF to {}", why, path_.string());
    }
    struct stat status {};
    if (::fstat(fd, &status) == 0) {
        device_ = status.st_dev;
        inode_ = status.st_ino;
    }
    const bool written = files::write_all(fd, text);
    if (::close(fd) != 0 || !written) {
        const std::string path = path_.string();
        remove();  // never leave a half-written copy behind
        throw RuntimeError("Cannot write SRDF file " + path);
    }
}

int TemporarySrdf::open_in_private_directory(const std::filesystem::path& name, std::string& problem) {
    for (int attempt = 0; attempt < kPrivateDirectoryTries; ++attempt) {
        std::string directory_problem;
        const std::filesystem::path dir = files::make_private_directory(kPrivateDirectoryPrefix, directory_problem);
        if (dir.empty()) {
            problem += ", and " + directory_problem;
            return -1;
        }
        const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dir_fd >= 0 && try_lock(dir_fd) == 0 && is_open_at(dir_fd, dir)) {
            const int fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd >= 0) {
                private_directory_ = dir;
                directory_fd_ = dir_fd;
                path_ = dir / name;
                return fd;
            }
            const int error = errno;
            problem = std::string(std::strerror(error)) + " (" + (dir / name).string() + ")";
            ::rmdir(dir.c_str());
            ::close(dir_fd);
            return -1;
        }
        // A sweep is looking at it or has taken it; what is still there is empty and this one's.
        if (dir_fd >= 0) {
            if (is_open_at(dir_fd, dir)) ::rmdir(dir.c_str());
            ::close(dir_fd);
        }
    }
    problem += ", and no private directory in " + files::temporary_directory().string() + " could be locked";
    return -1;
}

TemporarySrdf::TemporarySrdf(TemporarySrdf&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      private_directory_(std::exchange(other.private_directory_, {})),
      directory_fd_(std::exchange(other.directory_fd_, -1)),
      turn_fd_(std::exchange(other.turn_fd_, -1)),
      device_(std::exchange(other.device_, 0)),
      inode_(std::exchange(other.inode_, 0)) {}

TemporarySrdf& TemporarySrdf::operator=(TemporarySrdf&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::exchange(other.path_, {});
        private_directory_ = std::exchange(other.private_directory_, {});
        directory_fd_ = std::exchange(other.directory_fd_, -1);
        turn_fd_ = std::exchange(other.turn_fd_, -1);
        device_ = std::exchange(other.device_, 0);
        inode_ = std::exchange(other.inode_, 0);
    }
    return *this;
}

TemporarySrdf::~TemporarySrdf() { remove(); }

void TemporarySrdf::remove() noexcept {
    if (directory_fd_ >= 0) {
        ::unlinkat(directory_fd_, path_.filename().c_str(), 0);
        ::rmdir(private_directory_.c_str());
        ::close(directory_fd_);  // only once both are gone
    } else if (!path_.empty() && is_file(path_, device_, inode_)) {
        ::unlink(path_.c_str());
    }
    if (turn_fd_ >= 0) ::close(turn_fd_);  // the next construction may go on
    path_.clear();
    private_directory_.clear();
    directory_fd_ = turn_fd_ = -1;
}

std::filesystem::path TemporarySrdf::release() noexcept {
    std::filesystem::path path = std::exchange(path_, {});
    private_directory_.clear();
    directory_fd_ = -1;  // left open on purpose: closing it would drop the directory's lock
    if (turn_fd_ >= 0) ::close(turn_fd_);
    turn_fd_ = -1;
    return path;
}

}  // namespace tarvelkin
