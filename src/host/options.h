// Long options that a room takes out of a program's arguments: "--NAME
// VALUE", "--NAME=VALUE", or "--NAME" alone for a flag. Everything else stays
// in order for the next reader; nothing after "--" is looked at.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct HostOption {
    std::string_view name;     // "--http"
    bool takes_value = true;   // false: a flag
    bool non_empty = false;    // an empty value is refused here
};

// Calls take(index into `options`, value) for each option found ("" for a
// flag); a non-empty text it returns is the error that ends the scan. A
// value is missing when the arguments end or the next one is a long option
// (a forgotten value, not a value). 0, or 2 with *error.
int host_take_options(std::vector<std::string>& args, std::span<const HostOption> options,
                      const std::function<std::string(size_t which, const std::string& value)>& take,
                      std::string* error);
