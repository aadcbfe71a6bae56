// A copy of a robot's SRDF that also disables the collisions between every two of some links, kept
// on disk while a reduced model reads its collision pairs from it and removed when the value goes.
//
// The copy is `<stem>_with_locked_joints<suffix>` beside the SRDF. It is created, never opened over
// what is there: an existing file or a link under that name (another user's, in a shared
// directory) is neither followed nor truncated, and the copy takes a unique variant of the name
// instead. A directory that accepts no new file (an installed, read-only description) gives way to
// a private directory in the temporary directory, which goes with the copy. The copy is private
// (mode 0600).
//
// Constructions on the same SRDF, in threads or processes, take turns through an advisory lock on
// the SRDF (`write_in_turn`). The turn is waited for a bounded time only: whoever holds the lock
// (a construction stopped with Ctrl+Z, any process that can read the file) cannot stall the next
// one, which then writes its copy where no holder can touch it, in a private directory.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace tarvelkin {

class TemporarySrdf {
public:
    // A construction holds its turn from writing its copy until the reduced model has read it: the
    // model reduction and the collision-pair step, 1-3 ms for quilo-1. Two seconds, hundreds of
    // times that, lets constructions that overlap take turns and keep the copy beside the SRDF even
    // on a heavily loaded machine, while a holder that never lets go (or is no construction at all)
    // costs each later construction no more than that.
    static constexpr std::chrono::milliseconds kTurnWait{2000};
    // Constructions running side by side (a parallel test run, a farm of benchmark processes)
    // hand the turn on within a few of those 1-3 ms turns; only a wait longer than this, tens of
    // turns, is worth the warning that the copy may have to go elsewhere.
    static constexpr std::chrono::milliseconds kQuietWait{100};

    // Writes the copy of `srdf` with one disabled pair for every two of `links` (in their order).
    // Takes no turn and removes nothing left over: for a caller that takes the file over with
    // `release`. Errors: the SRDF cannot be read (`FileNotFoundError`, `RuntimeError`), no copy can
    // be made anywhere or not written whole (`RuntimeError` "Cannot write SRDF file ...").
    static TemporarySrdf write(const std::filesystem::path& srdf, const std::vector<std::string>& links);

    // The same, as a construction writes it: first its turn on `srdf` (waiting at most kTurnWait,
    // with one warning once it has waited kQuietWait; past that the copy goes to a private directory), then
    // the removal of the copies and private directories that killed constructions of this user
    // left, then the copy. The turn is held until the value goes.
    static TemporarySrdf write_in_turn(const std::filesystem::path& srdf, const std::vector<std::string>& links);

    TemporarySrdf(TemporarySrdf&& other) noexcept;
    TemporarySrdf& operator=(TemporarySrdf&& other) noexcept;
    TemporarySrdf(const TemporarySrdf&) = delete;
    TemporarySrdf& operator=(const TemporarySrdf&) = delete;
    // Removes the copy (and its private directory), then gives up the turn.
    ~TemporarySrdf();

    // Where the copy is; empty once released or moved from.
    const std::filesystem::path& path() const noexcept { return path_; }

    // Hands the copy to the caller, who then deletes it: the file stays, the turn is given up. A
    // copy in a private directory keeps that directory locked for the rest of the process, so no
    // other construction takes it for a killed one's leftover while the caller still reads it.
    std::filesystem::path release() noexcept;

private:
    TemporarySrdf() = default;
    static TemporarySrdf make(const std::filesystem::path& srdf, const std::vector<std::string>& links, bool in_turn);
    void write_copy(const std::filesystem::path& srdf, const std::string& text, const std::string& no_turn);
    // A new file `name` in a new locked private directory: its descriptor, or -1 with `problem` told why.
    int open_in_private_directory(const std::filesystem::path& name, std::string& problem);
    void remove() noexcept;

    std::filesystem::path path_;
    std::filesystem::path private_directory_;  // empty when the copy is beside the SRDF
    int directory_fd_ = -1;                    // holds the private directory's lock
    int turn_fd_ = -1;                         // holds the turn on the SRDF
    dev_t device_ = 0;                         // the copy's identity: only that file is removed
    ino_t inode_ = 0;
};

}  // namespace tarvelkin
