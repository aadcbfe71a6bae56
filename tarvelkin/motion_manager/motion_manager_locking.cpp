// Joint locking: the reduced model, its collision pairs from a temporary copy of the SRDF that also
// disables every pair of links the locked joints carry, and the move to the reduced configuration.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <ctime>
#include <unistd.h>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/new_files.hpp"
#include "tarvelkin/core/pyfmt.hpp"
#include "tarvelkin/logging/logger.hpp"
#include "tarvelkin/motion_manager/motion_manager.hpp"

namespace tarvelkin {
namespace {

// Holds an exclusive advisory lock on the source SRDF from before the temporary copy is written
// until it is deleted, so two constructions on the same SRDF (threads or processes) take turns
// instead of overwriting and deleting each other's copy.
class SrdfLock {
public:
    explicit SrdfLock(const std::filesystem::path& srdf) : fd_(::open(srdf.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (fd_ >= 0) {
            int result = 0;
            while ((result = ::flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
            }
            held_ = result == 0;
        }
    }
    // Whether this construction has the SRDF to itself: no other one is between writing and
    // deleting its copy.
    bool held() const { return held_; }
    ~SrdfLock() {
        if (fd_ >= 0) ::close(fd_);  // closing releases the lock
    }
    SrdfLock(const SrdfLock&) = delete;
    SrdfLock& operator=(const SrdfLock&) = delete;

private:
    int fd_;
    bool held_ = false;
};

// Removes the temporary copy when the scope ends, however it ends.
class RemoveOnExit {
public:
    RemoveOnExit(std::filesystem::path path, std::filesystem::path srdf) : path_(std::move(path)), srdf_(std::move(srdf)) {}
    ~RemoveOnExit();
    RemoveOnExit(const RemoveOnExit&) = delete;
    RemoveOnExit& operator=(const RemoveOnExit&) = delete;

private:
    std::filesystem::path path_, srdf_;
};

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

std::filesystem::path temporary_srdf_path(const std::filesystem::path& srdf) {
    return srdf.parent_path() / (srdf.stem().string() + "_with_locked_joints" + srdf.extension().string());
}


// A private directory of a copy (in the temporary directory, when the SRDF's own accepts no new
// file) is held under an exclusive lock from before the copy is created until both are deleted.
// The system drops the lock when its process dies, however it dies, so a later construction can
// tell a killed one's directory, which nothing else would ever remove, from a live one's.
constexpr const char* kPrivateDirectoryPrefix = "tarvelkin_srdf_";

std::mutex& private_directory_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Directory path -> descriptor holding its lock.
std::map<std::string, int>& private_directory_locks() {
    static std::map<std::string, int> locks;
    return locks;
}

void lock_private_directory(const std::filesystem::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;  // unlocked, it can only be taken for a leftover once it is old and empty
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    std::lock_guard<std::mutex> guard(private_directory_mutex());
    private_directory_locks()[dir.string()] = fd;
}

void unlock_private_directory(const std::filesystem::path& dir) {
    std::lock_guard<std::mutex> guard(private_directory_mutex());
    auto& locks = private_directory_locks();
    const auto it = locks.find(dir.string());
    if (it == locks.end()) return;
    ::close(it->second);
    locks.erase(it);
}

// Deletes the copy, and the private directory it was put in when the SRDF's own was read-only.
void remove_temporary_srdf(const std::filesystem::path& path, const std::filesystem::path& srdf) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (path.parent_path() != srdf.parent_path()) {
        std::filesystem::remove(path.parent_path(), ec);
        unlock_private_directory(path.parent_path());  // only once both are gone
    }
}

// The temporary copy is created, never opened over what is there: an existing file or a link
// planted under its name (another user's, in a shared directory) is neither followed nor
// truncated. The name the copy normally has is used when it is free, else a unique variant of it;
// a directory that accepts no new file (an installed, read-only description) gives way to a
// private temporary directory, removed with the copy. The file is private (mode 0600).
std::filesystem::path write_temporary_srdf(const std::filesystem::path& srdf, const std::string& text) {
    const std::filesystem::path preferred = temporary_srdf_path(srdf);
    std::filesystem::path path = preferred;
    int fd = files::create_new(path);
    if (fd < 0 && (errno == EEXIST || errno == ELOOP)) {
        std::string unique;
        fd = files::create_unique(srdf.parent_path(), srdf.stem().string() + "_with_locked_joints_", srdf.extension().string(),
                                  unique);
        if (fd >= 0) path = unique;
    }
    const int error = fd < 0 ? errno : 0;
    std::string problem = fd < 0 ? std::strerror(error) : "";
    if (fd < 0 && (error == EACCES || error == EPERM || error == EROFS)) {
        std::string directory_problem;
        const std::filesystem::path dir = files::make_private_directory("tarvelkin_srdf_", directory_problem);
        if (dir.empty()) {
            problem = "its directory accepts no new file (" + problem + "), and " + directory_problem;
        } else {
            path = dir / preferred.filename();
            lock_private_directory(dir);
            fd = files::create_new(path);
            if (fd < 0) {
                const int create_error = errno;
                problem = std::string(std::strerror(create_error)) + " (" + path.string() + ")";
                std::error_code ignored;
                std::filesystem::remove(dir, ignored);
                unlock_private_directory(dir);
            } else {
                logging::log().debug("The directory of {} accepts no new file: writing the temporary SRDF to {}",
                                     srdf.string(), path.string());
            }
        }
    }
    // Nothing was created, so nothing is removed: the name may be another user's file.
    if (fd < 0) throw RuntimeError("Cannot write SRDF file " + preferred.string() + ": " + problem);
    const bool written = files::write_all(fd, text);
    if (::close(fd) != 0 || !written) {
        remove_temporary_srdf(path, srdf);  // never leave a half-written copy behind
        throw RuntimeError("Cannot write SRDF file " + path.string());
    }
    return path;
}
RemoveOnExit::~RemoveOnExit() { remove_temporary_srdf(path_, srdf_); }

// Called with the SRDF locked: a copy under the usual name, or a unique variant of it, that this
// user's process left as it makes them (private, one name) can then only be the leftover of a
// construction that was killed before it could delete it. Leftovers go, so that they do not pile
// up beside the description and the copy keeps its usual name; other users' files stay.
void remove_leftover_copies(const std::filesystem::path& srdf) {
    const std::string preferred = temporary_srdf_path(srdf).filename().string();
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

// Removes the private directory `entry` with its copies when no live construction holds it. An
// empty one is taken only when it is older than a construction takes to lock what it has just
// made (it may be one that a construction is about to fill).
void remove_if_abandoned(const std::filesystem::path& entry) {
    constexpr long kEmptyDirectoryGraceSeconds = 60;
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
            logging::log().debug("Removed the temporary SRDF directory {} that an earlier construction left",
                                 entry.string());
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

std::vector<std::string> MotionManager::_collect_locked_joints(const JointsToLockConfig& joints_to_lock_dict) const {
    return joints_to_lock_dict.get_joints_to_lock();
}

std::filesystem::path MotionManager::_create_srdf_with_locked_joints(const RobotWrapper& robot,
                                                                    const std::vector<std::string>& locked_joints_list) {
    if (!srdf_path || srdf_path->empty()) throw InvalidArgumentError("No SRDF file specified in config");

    std::ifstream source(*srdf_path, std::ios::binary);
    if (!source) throw FileNotFoundError("File not found: " + srdf_path->string());
    std::stringstream raw;
    raw << source.rdbuf();
    if (source.bad()) throw RuntimeError("Cannot read SRDF file " + srdf_path->string());
    std::string text = normalise_line_ends(raw.str());

    // Links in the order they are found: lock-list order, then frame order.
    std::vector<std::string> links;
    const auto& model = robot.model;
    for (const auto& joint_name : locked_joints_list) {
        const int joint_id = model.getJointId(joint_name);
        for (int f = 1; f < model.nframes(); ++f) {
            const auto& frame = model.frames[static_cast<std::size_t>(f)];
            if (frame.parentJoint == joint_id && frame.name != joint_name && frame.type == kinematics::FrameType::Body &&
                std::find(links.begin(), links.end(), frame.name) == links.end())
                links.push_back(frame.name);
        }
    }
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < links.size(); ++i)
        for (std::size_t j = i + 1; j < links.size(); ++j)
            lines.push_back("    <disable_collisions link1=\"" + links[i] + "\" link2=\"" + links[j] + "\" />");
    if (!lines.empty()) {
        std::string block;
        for (std::size_t i = 0; i < lines.size(); ++i) block += (i ? "\n" : "") + lines[i];
        block += "\n</robot>";
        const std::string tag = "</robot>";
        std::string replaced;
        std::size_t from = 0;
        for (std::size_t at = text.find(tag); at != std::string::npos; at = text.find(tag, from)) {
            replaced.append(text, from, at - from);
            replaced += block;
            from = at + tag.size();
        }
        replaced.append(text, from, std::string::npos);
        text = std::move(replaced);
    }

    return write_temporary_srdf(*srdf_path, text);
}

void MotionManager::apply_locked_joints() {
    if (!pin_robot) throw RuntimeError("Pinocchio robot is not initialized.");
    JointMap active = get_joint_pos_dict();

    // A name listed twice (a region listed twice) is locked once.
    std::vector<std::string> lock_list;
    for (const auto& name : _collect_locked_joints(config->joints_to_lock))
        if (std::find(lock_list.begin(), lock_list.end(), name) == lock_list.end()) lock_list.push_back(name);

    JointMap locked;
    for (const auto& name : lock_list) {
        if (!active.contains(name))
            throw KeyError("Cannot lock joint " + py::quote(name) + ": it is not an active joint of the robot (active joints: " +
                           py::list(active.keys()) + ")");
        locked.insert_or_assign(name, active.at(name));
    }
    // The solvers, planners and processors hold the robot model they were built on: after the
    // reduction the local solver could not take the reduced configuration, and the others would
    // go on answering for joints the manager no longer has.
    if (!lock_list.empty()) {
        std::vector<std::string> built;
        if (global_ik_solver) built.emplace_back("global_ik_solver");
        if (local_ik_solver) built.emplace_back("local_ik_solver");
        if (interpolation_planner) built.emplace_back("interpolation_planner");
        if (ompl_planner) built.emplace_back("ompl_planner");
        if (trajectory_generator) built.emplace_back("trajectory_generator");
        if (trajectory_smoother) built.emplace_back("trajectory_smoother");
        if (!built.empty())
            throw RuntimeError("Cannot lock joints once components built on the full robot model exist (" + py::list(built) +
                               "); joints are locked during set-up, before they are created");
    }

    locked_joints_dict = std::make_shared<const JointMap>(std::move(locked));

    std::optional<SrdfLock> srdf_lock;
    if (srdf_path && !srdf_path->empty()) srdf_lock.emplace(*srdf_path);
    if (srdf_lock && srdf_lock->held()) remove_leftover_copies(*srdf_path);
    remove_leftover_private_directories();
    const std::filesystem::path temporary = _create_srdf_with_locked_joints(*pin_robot, lock_list);
    RemoveOnExit remove_temporary(temporary, *srdf_path);

    pin_robot = build_reduced_order_robot(pin_robot, lock_list, get_joint_pos());
    if (!pin_robot) throw InvalidArgumentError("Pinocchio robot is None");
    pin_robot->collision_data =
        process_collision_pairs(pin_robot->model, pin_robot->collision_model, temporary.string());
    _joint_name_to_q_idx_dict = _initialize_joint_name_to_q_idx_dict(*pin_robot);
    for (const auto& name : lock_list) active.erase(name);
    set_joint_pos(active);

    JointMap current = get_joint_pos_dict();
    std::vector<std::pair<std::string, double>> rows(current.begin(), current.end());
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string table = "Current pos dict:\n" + fmt::format("{:<12} | {:>10}", "Joint name", "Value");
    for (const auto& [name, value] : rows) {
        table += '\n';
        table += fmt::format("{:<12} | {:>10.4f}", name, value);
    }
    logging::log().info(table);
}

}  // namespace tarvelkin
