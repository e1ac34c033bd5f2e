// The subcommands of tesmora-ct. Each returns the process's exit status.
#pragma once

#include <cstddef>
#include <string>

struct BuildOptions {
    std::string description;
    std::string out_dir;
    int format = 3;
    size_t objects_per_table = 1000;
};

int cmd_build(const BuildOptions& opt);

struct DumpOptions {
    std::string file;
    bool json = false;
};

int cmd_dump(const DumpOptions& opt);
