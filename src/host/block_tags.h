// The tags an application's blocks own, from the block and item tables of
// {FLAPP}/{FLDOMAIN}/ct/tesmora.ct: those a block's read or receive writes
// on its own (its items), and its status, done and sync tags. The faces (web view,
// MQTT bridge) judge writes by them: a block's next read overwrites what a
// face wrote into its items, and its handshake tags are the task's own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kernel/kernel.h"

struct HostBlockTags {
    std::vector<uint32_t> read;     // sorted keys (type << 16 | index)
    std::vector<uint32_t> control;  // sorted keys

    bool is_read(TagRef t) const;
    bool is_control(TagRef t) const;
};

// Reads the tables; "" or why not (the file named). A missing file is no
// error: no blocks, no such tags.
std::string host_read_block_tags(const std::string& app_dir, const std::string& domain, HostBlockTags* out);
