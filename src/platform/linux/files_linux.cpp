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

}  // namespace

Status writeFileAtomically(const std::filesystem::path& path, std::string_view content) {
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
    if (::fchmod(tmp.fd, 0644) != 0)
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

}  // namespace kv::platform
