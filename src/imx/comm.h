// The other end of the IMX exchange, for communication tasks (the simulated
// partners, the Modbus task): taking a request with the header its sender
// meant, the field a bit descriptor selects, and sending replies. The task
// itself uses none of it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "imx/records.h"
#include "kernel/directory.h"

// Width and lowest bit of the field a bit descriptor selects (high byte the
// size class, low byte the position); width 0 = whole units.
struct ImxField {
    unsigned width;
    unsigned pos;
    bool single_bit;
};
ImxField imx_field_of(uint16_t bit_desc);

// The data header of a received message (data holds at least 8 bytes),
// swapped back when its sender flagged the other byte order.
DataHeader imx_comm_header(const MbxMessage& rec, std::span<const uint8_t> data);

// Finds the mailbox tag `name` for the communication task `who`: "" with
// `out` set, else what is wrong.
std::string imx_comm_mailbox(const KernelDirectory& kernel, const std::string& who, const std::string& name,
                             TagRef& out);

// Registers a communication task under `name` with the platform variables
// FLNAME, FLDOMAIN and FLUSER; the task id, negative when refused.
int16_t imx_comm_register(const char* name, const char* description);

// Takes the oldest message of `mailbox` into `buffer` (grown to the largest
// message once): true with its record and data and in `left` the messages
// behind it, false when there is none.
bool imx_comm_take(int16_t id, TagRef mailbox, std::vector<uint8_t>& buffer, MbxMessage& rec,
                   std::span<const uint8_t>& data, uint32_t& left);

// A communication task's change waits. One that could not reach the kernel
// may have taken the change that told of a message with it: the task then
// takes what waits in its mailbox once the kernel answers again, and its
// waits are bounded until then.
struct ImxCommWait {
    bool resync = false;
    // kn_change_wait, for at most 100 ms while the mailbox is to be looked at again.
    int wait(int16_t id, const TagRef* tags, uint16_t n, uint32_t* pos, TagValue* value);
    // After each wait: whether to take the mailbox now.
    bool take_mailbox(int16_t id, TagRef mailbox);
};

// Sends `data` (header and payload) as a message of `type` from task `id` on
// `station` into `mailbox`; the kernel's result.
int imx_comm_send(int16_t id, TagRef mailbox, uint8_t station, uint16_t type, TagRef tag, uint16_t origin,
                  std::span<const uint8_t> data);
// An error reply: two 16-bit units, the status first.
int imx_comm_send_error(int16_t id, TagRef mailbox, uint8_t station, uint16_t type, TagRef tag, uint16_t origin,
                        uint16_t status);
