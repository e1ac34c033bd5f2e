// What a kernel answers from the process it serves, whichever backend keeps
// the tags: the platform variables of kn_get_env and the texts kn_attach puts
// into the attach record. The owner guards it with its own lock.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "kernel/kernel.h"

struct KnProcessSettings {
    std::map<std::string, std::string, std::less<>> env;
    std::string flapp, flbin, cmdline;

    // kn_get_env: the variable's value into buf (cut to size - 1 and
    // terminated) and buf, or nullptr (buf then holds "" when it can).
    char* get_env(const char* name, char* buf, int size) const;
    // The attach record's application directory, program directory and option text.
    void fill_attach(AttachRecord& record) const;
};
