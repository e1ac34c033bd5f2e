// The subcommands of tesmora-ct. Each returns the process's exit status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

struct AppDescription;

struct BuildOptions {
    std::string description;
    std::string out_dir;
    int format = 3;
    size_t objects_per_table = 1000;
};

int cmd_build(const BuildOptions& opt);

// The files `build` writes for a description read by describe_load: each
// one's path below opt.out_dir and its bytes, nothing written. Throws
// CtWriteError for a description the file format cannot hold.
using BuildFiles = std::vector<std::pair<std::string, std::vector<uint8_t>>>;
BuildFiles build_files(const AppDescription& app, const BuildOptions& opt);

struct DumpOptions {
    std::string file;
    bool json = false;
};

int cmd_dump(const DumpOptions& opt);

struct TypesOptions {
    bool markdown = false;
};

// Prints the device data types, one line each, from the data type table.
int cmd_types(const TypesOptions& opt, std::ostream& out);
