/*
 * Splits the options a caller knows out of an argument list, passing each to the take callback by
 * its index in the options table and leaving the rest in their order. The list is replaced only on
 * success; after an error it is unchanged, though take may already have run for earlier options.
 */
#include "host/options.h"

int host_take_options(std::vector<std::string>& args, std::span<const HostOption> options,
                      const std::function<std::string(size_t which, const std::string& value)>& take,
                      std::string* error) {
    auto fail = [&](const std::string& text) {
        if (error) *error = text;
        return 2;
    };
    std::vector<std::string> rest;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--") {
            // The "--" itself stays in the list, so a later parser still sees where the unchecked
            // words begin.
            rest.insert(rest.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
            break;
        }
        std::string_view name = a;
        std::string value;
        bool has_value = false;
        // Only words starting with "--" are split: "--a=b=c" gives "--a" and "b=c", while "-a=b"
        // is compared whole.
        if (size_t eq = a.find('='); eq != std::string::npos && a.rfind("--", 0) == 0) {
            name = std::string_view(a).substr(0, eq);
            value = a.substr(eq + 1);
            has_value = true;
        }
        size_t which = options.size();
        for (size_t k = 0; k < options.size(); ++k)
            if (options[k].name == name) which = k;
        if (which == options.size()) {
            rest.push_back(a);
            continue;
        }
        const HostOption& opt = options[which];
        if (!opt.takes_value && has_value) return fail("option '" + std::string(name) + "' takes no value");
        if (opt.takes_value && !has_value) {
            // A separate value may not start with "--"; such a value has to be written as
            // --name=--value.
            if (i + 1 >= args.size() || args[i + 1].rfind("--", 0) == 0)
                return fail("option '" + std::string(name) + "' needs a value");
            value = args[++i];
        }
        if (opt.non_empty && value.empty()) return fail("option '" + std::string(name) + "' needs a non-empty value");
        if (std::string why = take(which, value); !why.empty()) return fail(why);
    }
    args = std::move(rest);
    return 0;
}
