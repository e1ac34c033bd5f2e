// The application's blocks as the web view shows them: the block tables of
// {FLAPP}/{FLDOMAIN}/ct/tesmora.ct (block tag, partner, modes, status, done
// and sync tags), the meaning of a status value, and the counts the task
// publishes through the kernel.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kernel/directory.h"

struct WebBlock {
    std::string name;       // the data set's name (the block record's)
    std::string partner;    // the partner's mailbox tag
    std::string block_tag;
    uint16_t read_mode = 0;     // 0 plain, 1 every read, 2 compare mode
    uint16_t receive_mode = 0;
    uint16_t write_enable = 0;
    uint16_t exception_write = 0;
    std::string read_trigger, write_trigger;
    std::string status_tag;
    std::string done_tags[3];   // read, write, receive
    std::string sync_tags[3];
};

// Reads every block table of the file; "" or why it could not (the file
// named). A missing file is no error: no blocks.
std::string web_read_blocks(const std::string& app_dir, const std::string& domain, KernelDirectory& kernel,
                            std::vector<WebBlock>* out);

// What a block's status value means.
std::string web_status_text(int status);

// Names of the counts (KN_COUNT_*) as the API and the metrics call them.
extern const char* const WEB_COUNT_NAMES[KN_COUNT_KINDS];
