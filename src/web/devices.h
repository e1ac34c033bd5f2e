// The devices of an application as its users see them: every Modbus server
// or serial unit of the Modbus file and every simulated partner of the
// partner file, with the blocks each serves. Their state comes from the
// counts of those blocks: a device is up while the last of its exchanges
// that ended did so without an error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kernel/directory.h"
#include "web/blocks.h"

struct WebDevice {
    std::string kind;      // "modbus" or "partner"
    std::string name;      // the server's name; a partner's task name
    std::string task;      // the communication task that reaches it
    std::string mailbox;   // that task's mailbox (a block table's partner)
    std::string address;   // "HOST:PORT", "DEVICE unit N"; "" for a partner
    std::vector<std::string> data_sets;  // the blocks it serves, by name
};

// Reads the Modbus and partner files of the application directory (a
// missing file is none). "" or why not.
std::string web_read_devices(const std::string& app_dir, std::vector<WebDevice>* out);

// What the counts of a device's blocks say.
struct WebDeviceState {
    bool known = false;       // some exchange ended
    bool up = false;
    int64_t last_ok_ms = 0;   // 0: never
    int64_t last_error_ms = 0;
    uint64_t exchanges = 0;
    uint64_t errors = 0;
    std::vector<std::string> blocks;  // the blocks of the block tables it serves
};
WebDeviceState web_device_state(const WebDevice& d, const std::vector<WebBlock>& blocks,
                                const std::vector<KnTaskCounts>& counts);
