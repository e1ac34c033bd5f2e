// Secret files, read without waiting and within a bound (secret_file.h).
#include "kernel/secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

const char* kn_not_file_why(mode_t mode) {
    if (S_ISDIR(mode)) return "it is a directory";
    if (S_ISFIFO(mode)) return "it is a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "it is a device";
    if (S_ISSOCK(mode)) return "it is a socket";
    return "it is not a regular file";
}

std::optional<std::string> kn_secret_file_line(const char* path, std::string* why) {
    auto refuse = [why](std::string text) -> std::optional<std::string> {
        if (why) *why = std::move(text);
        return std::nullopt;
    };
    // O_NONBLOCK: a FIFO opened without it waits for its other end.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return refuse(errno == ENXIO ? "it is a FIFO or a device" : std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const std::string text = std::strerror(errno);
        ::close(fd);
        return refuse(text);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return refuse(kn_not_file_why(st.st_mode));
    }
    std::string buf(KN_SECRET_LINE_MAX + 2, '\0');
    size_t got = 0;
    while (got < buf.size()) {
        const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const std::string text = std::strerror(errno);
            ::close(fd);
            return refuse(text);
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
        if (std::memchr(buf.data(), '\n', got) != nullptr) break;
    }
    ::close(fd);
    if (got == 0) return refuse("it is empty");
    buf.resize(got);
    std::string line = buf.substr(0, buf.find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > KN_SECRET_LINE_MAX)
        return refuse("its first line is longer than " + std::to_string(KN_SECRET_LINE_MAX) + " bytes");
    return line;
}
