#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "platform/files.h"

namespace kv::platform {
namespace {

std::string errnoText(int e) {
    return std::strerror(e);
}

// Closes a descriptor on every way out.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// The file a save must replace: a link (a dotfiles folder often links the settings) is followed
// to its target, so the link stays and the target gets the new content.
std::filesystem::path saveTarget(const std::filesystem::path& path) {
    std::filesystem::path p = path;
    // A bounded walk: a loop of links fails the write rather than spinning.
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        if (!std::filesystem::is_symlink(p, ec)) return p;
        std::filesystem::path next = std::filesystem::read_symlink(p, ec);
        if (ec) return p;
        p = next.is_absolute() ? next : p.parent_path() / next;
    }
    return p;
}

}  // namespace

Status writeFileAtomically(const std::filesystem::path& requested, std::string_view content) {
    std::filesystem::path path = saveTarget(requested);
    std::filesystem::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail("create folder " + dir.string() + ": " + ec.message());

    std::string tmpl = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
    Fd tmp{::mkostemp(tmpl.data(), O_CLOEXEC)};
    if (tmp.fd < 0)
        return fail("create temporary file in " + dir.string() + ": " + errnoText(errno));
    bool renamed = false;
    struct Cleanup {
        const std::string& name;
        bool& renamed;
        ~Cleanup() {
            if (!renamed) ::unlink(name.c_str());
        }
    } cleanup{tmpl, renamed};

    const char* p = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        ssize_t n = ::write(tmp.fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("write " + path.string() + ": " + errnoText(errno));
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // A file the user closed to others (0600) stays closed: the new one takes the old one's mode.
    mode_t mode = 0644;
    struct stat old {};
    if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) mode = old.st_mode & 07777;
    if (::fchmod(tmp.fd, mode) != 0)
        return fail("write " + path.string() + ": " + errnoText(errno));
    if (::fsync(tmp.fd) != 0) return fail("write " + path.string() + ": " + errnoText(errno));
    int closed = ::close(tmp.fd);
    tmp.fd = -1;
    if (closed != 0) return fail("write " + path.string() + ": " + errnoText(errno));
    if (::rename(tmpl.c_str(), path.c_str()) != 0)
        return fail("replace " + path.string() + ": " + errnoText(errno));
    renamed = true;
    // The rename itself reaches the disk only with the folder's entry.
    Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (d.fd >= 0) ::fsync(d.fd);
    return {};
}

int removeStaleTemporaries(const std::filesystem::path& requested, std::chrono::seconds olderThan) {
    std::filesystem::path path = saveTarget(requested);
    std::filesystem::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    // Exactly the names mkostemp gives our template: "." + name + "." + six characters.
    const std::string prefix = "." + path.filename().string() + ".";
    const auto now = std::filesystem::file_time_type::clock::now();
    int removed = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
        std::error_code fe;
        if (!it->is_regular_file(fe) || it->is_symlink(fe)) continue;
        auto written = it->last_write_time(fe);
        // A save under way right now (another start, before the instance lock) is young.
        if (fe || now - written < olderThan) continue;
        if (std::filesystem::remove(it->path(), fe) && !fe) ++removed;
    }
    return removed;
}

}  // namespace kv::platform
