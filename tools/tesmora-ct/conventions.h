// The conventions of a block's data set as the application describes them:
// the communication task that serves the block (modbus.toml, partners.toml
// in the application directory) answers with them, so decode and encode take
// them from there unless told otherwise.
#pragma once

#include <optional>
#include <string>

struct DataSetConventions {
    unsigned unit_size = 2;
    bool msb_first = false;
    bool bits_from_msb = false;
    bool bits_from_one = false;
    std::string source;  // the file and task that serve the data set
};

// Nullopt when no task of the application serves a data set of that name.
// Throws std::runtime_error for a file that cannot be read, or tasks that
// serve the name with conventions of their own each.
std::optional<DataSetConventions> app_conventions(const std::string& app_dir, const std::string& block);
