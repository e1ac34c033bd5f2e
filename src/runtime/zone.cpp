/*
 * Turns the machine's zone file into an entry of the time-zone library, or into null and a reason.
 * task_machine_zone follows links to the real path, cuts the zone's name out of it, reads the
 * bytes and has task_zone_file_sound judge them. That check goes through sound_block, where the
 * end of one block is the start of the next. The bytes are then dropped: the library gets the name
 * and loads the zone itself.
 */
#include "runtime/zone.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "runtime/path.h"

namespace {

constexpr const char* ZONE_FILE = "/etc/localtime";
constexpr const char* ZONE_FILE_ENV = "TESMORA_ZONE_FILE";
constexpr size_t HEADER_SIZE = 44;
constexpr size_t ZONE_FILE_MAX = 1 << 20;  // real ones are a few kB
constexpr uint32_t COUNT_MAX = 1 << 16;

uint32_t be32(std::string_view b, size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) << 24 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 8 | static_cast<uint8_t>(b[at + 3]);
}

// Reads big-endian, `size` being 4 or 8. Four bytes go through int32_t to keep the sign: FF FF FF
// FF is -1, a second before 1970, not 4294967295.
int64_t be_time(std::string_view b, size_t at, size_t size) {
    uint64_t v = 0;
    for (size_t i = 0; i < size; ++i) v = v << 8 | static_cast<uint8_t>(b[at + i]);
    if (size == 4) return static_cast<int32_t>(static_cast<uint32_t>(v));
    return static_cast<int64_t>(v);
}

// Checks one header and its data block (times of `time_size` bytes) at
// `at`; the offset after the block, or 0 when anything is wrong.
size_t sound_block(std::string_view b, size_t at, size_t time_size) {
    if (b.size() < at + HEADER_SIZE || b.compare(at, 4, "TZif") != 0) return 0;
    const char version = b[at + 4];
    if (version != 0 && (version < '2' || version > '4')) return 0;
    const uint32_t isut = be32(b, at + 20), isstd = be32(b, at + 24), leap = be32(b, at + 28),
                   times = be32(b, at + 32), types = be32(b, at + 36), chars = be32(b, at + 40);
    if (types == 0 || chars == 0 || (isut != 0 && isut != types) || (isstd != 0 && isstd != types)) return 0;
    // The caps come before the products below: 65536 times of 8 bytes make 524288, so the sum
    // cannot wrap. A transition names its type in one byte, hence 256.
    if (leap > COUNT_MAX || times > COUNT_MAX || types > 256 || chars > COUNT_MAX) return 0;
    const size_t data = at + HEADER_SIZE;
    // With 4-byte times, 2 times, 2 types, 8 chars and the rest 0 this is 8 + 2 + 12 + 8 = 30, so
    // a block at 0 ends at 74.
    const size_t size = times * time_size + times + types * 6u + chars + leap * (time_size + 4) + isstd + isut;
    if (b.size() < data + size) return 0;
    for (uint32_t i = 1; i < times; ++i)
        if (be_time(b, data + i * time_size, time_size) <= be_time(b, data + (i - 1) * time_size, time_size)) return 0;
    const size_t type_of = data + times * time_size, info = type_of + times;
    for (uint32_t i = 0; i < times; ++i)
        if (static_cast<uint8_t>(b[type_of + i]) >= types) return 0;
    for (uint32_t i = 0; i < types; ++i) {
        const size_t t = info + i * 6u;
        if (be32(b, t) == 0x80000000u || static_cast<uint8_t>(b[t + 4]) > 1 ||
            static_cast<uint8_t>(b[t + 5]) >= chars)
            return 0;
    }
    return data + size;
}

}  // namespace

bool task_zone_file_sound(std::string_view bytes) {
    const size_t first = sound_block(bytes, 0, 4);
    if (first == 0) return false;
    if (bytes[4] == 0) return true;
    // Version 2 and later: a second block with 64-bit times, then a footer
    // line between two line feeds.
    const size_t second = sound_block(bytes, first, 8);
    // `second` equals the file's length when nothing follows the block, so it is compared before
    // it serves as an index.
    if (second == 0 || second >= bytes.size() || bytes[second] != '\n') return false;
    return bytes.find('\n', second + 1) != std::string_view::npos;
}

const date::time_zone* task_machine_zone(std::string* why) {
    namespace fs = std::filesystem;
    const char* env = std::getenv(ZONE_FILE_ENV);
    const std::string file = env && *env ? env : ZONE_FILE;
    auto fail = [&](const std::string& text) -> const date::time_zone* {
        if (why) *why = "the machine's time zone (" + file + ") " + text + ": time stamps are in UTC";
        return nullptr;
    };
    std::error_code ec;
    const fs::path real = fs::canonical(file, ec);
    if (ec) return fail("cannot be read: " + ec.message());
    // The library knows a zone by its name below a zoneinfo directory.
    const std::string r = real.string();
    // /usr/share/zoneinfo/Europe/Berlin gives Europe/Berlin. A plain copy of a zone file at
    // /etc/localtime fails here, as its path holds no name.
    const size_t at = r.rfind("zoneinfo/");
    if (at == std::string::npos) return fail("names no zone of the zone database");
    const std::string name = r.substr(at + 9);
    OpenedFile f = path_open_file(r.c_str());
    if (f.fd < 0) return fail("cannot be read: " + f.why);
    std::string bytes;
    char buf[8192];
    // Reading ends at most one buffer past the limit, which is enough to refuse the file. An
    // interrupted read is tried again.
    for (ssize_t n; bytes.size() <= ZONE_FILE_MAX && (n = ::read(f.fd, buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        bytes.append(buf, static_cast<size_t>(n));
    }
    ::close(f.fd);
    if (bytes.size() > ZONE_FILE_MAX || !task_zone_file_sound(bytes)) return fail("is damaged");
    try {
        const date::time_zone* zone = date::locate_zone(name);
        // Loaded here, where a failure can still be caught.
        zone->get_info(std::chrono::system_clock::now());
        return zone;
    } catch (const std::exception& e) {
        return fail(std::string("cannot be used: ") + e.what());
    }
}
