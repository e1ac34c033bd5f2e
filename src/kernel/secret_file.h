// The first line of a file that holds a secret (a kernel or broker password,
// a web token), as every program reads the file an environment variable
// names: opened without waiting (a FIFO nobody writes to is refused, not
// waited for), only a regular file, and no more than KN_SECRET_LINE_MAX
// bytes read. The line is never part of a refusal.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

constexpr size_t KN_SECRET_LINE_MAX = 4096;

// The first line without its end ("\n" or "\r\n"), or nullopt with *why
// ("it is a FIFO", "it is empty", "its first line is longer than 4096
// bytes", the system's error).
std::optional<std::string> kn_secret_file_line(const char* path, std::string* why);

// What a file of this mode is, when it is not a regular file: "it is a
// directory", "it is a FIFO", "it is a device", "it is a socket".
const char* kn_not_file_why(mode_t mode);
