/*
 * Wraps POSIX calls for reading files, making folders, and replacing or creating files so a reader
 * sees either the old content or the complete new one. writeTemp writes and fsyncs a hidden
 * temporary beside the target. WriteAtomic renames it over the target, CreateExclusive links it to
 * a name that must not exist, and both then sync the folder. sysError maps ENOENT and EEXIST onto
 * the ErrNotExist and ErrExist sentinels, so callers can test them with is().
 */
#include "core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace orblat::files {

namespace {

// "open data/x: permission denied": the operation, the path and the reason,
// keeping the identity of the two errno values callers test for.
Error sysError(std::string_view op, const std::string& path, int err) {
    const std::string context = std::string(op) + " " + path;
    if (err == ENOENT) return ErrNotExist().wrap(context);
    if (err == EEXIST) return ErrExist().wrap(context);
    std::string reason = std::strerror(err);
    // strerror's capital is lowered, so "Permission denied" becomes "permission denied".
    if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
    return Error::New(context + ": " + reason);
}

std::string dirOf(const std::string& path) {
    const auto slash = path.rfind('/');
    // "cert.pem" gives ".", "/cert.pem" gives "/", and "data/cert.pem" gives "data".
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

Error writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        // write may take only part of the data, so the loop advances past what was written and
        // retries on EINTR; the error lacks the path, which the caller adds.
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::New(std::strerror(errno));
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

// Makes a renamed or linked name durable; a folder that cannot be synced
// (some file systems refuse) costs durability only, not correctness.
void syncDir(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// A complete, fsynced temporary file beside `path`, named after it with a
// random suffix so concurrent writers never share one. Returns its name.
Result<std::string> writeTemp(const std::string& path, std::string_view data, mode_t mode) {
    // For "data/cfg.json" the template is "data/.cfg.json.tmp-XXXXXX"; mkostemp fills the X's in
    // place, so it gets a writable, terminated copy.
    std::string name = dirOf(path) + "/." + baseOf(path) + ".tmp-XXXXXX";
    std::vector<char> buf(name.begin(), name.end());
    buf.push_back('\0');
    const int fd = ::mkostemp(buf.data(), O_CLOEXEC);
    if (fd < 0) return sysError("open", path, errno);
    name.assign(buf.data());
    auto fail = [&](std::string_view op, int err) {
        ::close(fd);
        ::unlink(name.c_str());
        return sysError(op, path, err);
    };
    // fchmod sets the requested mode exactly, not reduced by the umask.
    if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
    if (auto e = writeAll(fd, data)) {
        ::close(fd);
        ::unlink(name.c_str());
        return e.wrap("write " + path);
    }
    // Data is synced before the caller renames or links the file, so the new name does not point
    // at unwritten content after a crash.
    if (::fsync(fd) != 0) return fail("sync", errno);
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(name.c_str());
        return sysError("close", path, err);
    }
    return name;
}

}  // namespace

Error ErrNotExist() {
    // A function-local static gives every call one shared identity, so each error wrapped from it
    // matches is(ErrNotExist()).
    static const Error e = Error::New("no such file or directory");
    return e;
}

Error ErrExist() {
    static const Error e = Error::New("file exists");
    return e;
}

Result<std::string> ReadFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return sysError("open", path, errno);
    std::string out;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return sysError("read", path, err);
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

Error MakeDirs(const std::string& dir, mode_t mode) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        // An existing entry that is not a folder is reported as ENOTDIR without trying mkdir.
        return sysError("mkdir", dir, ENOTDIR);
    }
    std::string trimmed = dir;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const auto parent = dirOf(trimmed);
    // Parents are made first, stopping at "." or "/", so "a/b/c" makes a, then a/b, then a/b/c.
    if (parent != trimmed && parent != "." && parent != "/") {
        if (auto e = MakeDirs(parent, mode)) return e;
    }
    if (::mkdir(trimmed.c_str(), mode) != 0) {
        const int err = errno;
        // Another process may have made it meanwhile.
        if (err == EEXIST && ::stat(trimmed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return sysError("mkdir", dir, err);
    }
    return {};
}

Error WriteAtomic(const std::string& path, std::string_view data, mode_t mode, bool keep_mode) {
    std::string target = path;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        // Renaming over a link would replace the link; write where it points.
        if (char* real = ::realpath(path.c_str(), nullptr)) {
            target = real;
            std::free(real);
        }
    }
    // With keep_mode, an existing file's permission bits replace mode, so Save keeps an operator's
    // chmod; a failed stat leaves mode as given.
    if (keep_mode && ::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
    auto tmp = writeTemp(target, data, mode);
    if (!tmp) return tmp.error();
    // rename replaces the target in one step; on failure the temporary is removed, and the error
    // names the caller's path.
    if (::rename(tmp->c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp->c_str());
        return sysError("rename", path, err);
    }
    syncDir(dirOf(target));
    return {};
}

Error CreateExclusive(const std::string& path, std::string_view data, mode_t mode) {
    auto tmp = writeTemp(path, data, mode);
    if (!tmp) return tmp.error();
    // link(2) never replaces an existing name: exactly one creator wins.
    const int rc = ::link(tmp->c_str(), path.c_str());
    // errno is saved before unlink can change it. The temporary name is removed on both outcomes;
    // on success, path is then the file's only name.
    const int err = errno;
    ::unlink(tmp->c_str());
    if (rc != 0) return sysError("link", path, err);
    syncDir(dirOf(path));
    return {};
}

}  // namespace orblat::files
