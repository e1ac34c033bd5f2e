// The subcommands of tesmora-ct. Each returns the process's exit status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include "describe/ct_writer.h"

struct AppDescription;

struct BuildOptions {
    std::string description;
    std::string out_dir;
    int format = 3;
    size_t objects_per_table = 1000;
};

int cmd_build(const BuildOptions& opt);

// One file `build` writes: its bytes, then (a CT file) its tables' headers
// and records in table order, which are not copied into one buffer.
struct BuildFile {
    std::string path;
    std::vector<uint8_t> bytes;
    std::vector<CtTable> tables;
};

// The files `build` writes for a description read by describe_load: each
// one's path below opt.out_dir and its contents, nothing written. Throws
// CtWriteError for a description the file format cannot hold. The second
// form takes the items out of `app` as it goes (a large description is not
// held twice).
using BuildFiles = std::vector<BuildFile>;
BuildFiles build_files(const AppDescription& app, const BuildOptions& opt);
BuildFiles build_files_taking(AppDescription& app, const BuildOptions& opt);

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
