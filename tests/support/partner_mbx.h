// The scripted communication task's end of a mailbox: messages written as
// such a task sends them, and read back as it receives them.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "imx/records.h"
#include "kernel/kernel.h"

// A data header followed by its payload, as one message body.
inline std::vector<uint8_t> partner_frame(const DataHeader& h, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> bytes(DATA_HEADER_SIZE + payload.size());
    hdr_put(bytes.data(), h);
    if (!payload.empty()) std::memcpy(bytes.data() + DATA_HEADER_SIZE, payload.data(), payload.size());
    return bytes;
}

// Writes `bytes` into `mailbox` from task `sender`, claiming `length` bytes:
// the station in the type's high byte, both reserved words 0xFFFF.
inline int partner_write(int16_t sender, TagRef mailbox, uint16_t type, uint8_t station, uint16_t origin, TagRef tag,
                         std::vector<uint8_t>& bytes, uint16_t length) {
    MbxMessage m{};
    m.data = bytes.data();
    m.capacity = static_cast<uint16_t>(bytes.size());
    m.length = length;
    m.reserved1 = m.reserved2 = 0xFFFF;
    m.type = static_cast<uint16_t>(type | (station << 8));
    m.origin = origin;
    m.tag = tag;
    m.sender = static_cast<uint16_t>(sender);
    return kn_write_mbx(sender, sender, mailbox, &m);
}

// Takes the oldest message of `mailbox` as task `reader`: `data` holds its
// bytes afterwards and `msg` its record (with no data pointer).
inline int partner_read(int16_t reader, TagRef mailbox, MbxMessage& msg, std::vector<uint8_t>& data) {
    data.assign(0xFFFF, 0);
    msg.data = data.data();
    msg.capacity = 0xFFFF;
    int rc = kn_read_mbx(reader, reader, mailbox, &msg, 0);
    data.resize(msg.length);
    msg.data = nullptr;
    return rc;
}
