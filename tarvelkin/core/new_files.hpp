// Making files where someone else may have been first: a shared or world-writable directory can
// hold a file or a symbolic link that another user planted under the name a program is about to
// write. These helpers create files without ever opening what is there, say which directory
// refused a new file and why, and judge whether a link may be written through.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace tarvelkin::files {

// Creates `path` as a new file for writing (close-on-exec, mode `mode` less the umask), never
// opening what is there: an existing file or a link under that name is neither followed nor
// truncated. The descriptor, or -1 with errno set.
int create_new(const std::filesystem::path& path, mode_t mode = 0600);

// Creates a new private file (mode 0600) in `dir` named `prefix` + six random characters +
// `suffix`; its path goes to `name`. The descriptor, or -1 with errno set.
int create_unique(const std::filesystem::path& dir, const std::string& prefix, const std::string& suffix, std::string& name);

// Writes the whole of `text` to `fd` (retrying interrupted and short writes); false on an error.
bool write_all(int fd, const std::string& text);

// Why no new file could be made in `dir` (errno `err`), naming the directory: it does not exist,
// is not a directory, accepts no new files (some file systems such as /proc answer "no such file"
// for those), or the system's reason.
std::string creation_problem(int err, const std::filesystem::path& dir);

// Why the symbolic link `link` must not be written through, or nothing when it may be: a link is
// followed only when both the link and the directory that holds it belong to the user the
// process runs as. A link another user planted (in /tmp or any directory they can write or own)
// then never redirects a write to a file of this user's, whatever the kernel's own link
// protection is set to.
std::optional<std::string> untrusted_link(const std::filesystem::path& link);

// Whether `path` is a file as create_new leaves it for this process's user: a regular file (not
// a link) with a single name, owned by the effective user, of mode 0600.
bool is_own_private_file(const std::filesystem::path& path);

// The temporary directory: TMPDIR (then TMP, TEMP, TEMPDIR) when set and not empty, else /tmp.
// Not checked.
std::filesystem::path temporary_directory();

// A new directory of mode 0700 in the temporary directory, named `prefix` + six random characters.
// On failure the result is empty and `problem` says why, naming the temporary directory.
std::filesystem::path make_private_directory(const std::string& prefix, std::string& problem);

}  // namespace tarvelkin::files
