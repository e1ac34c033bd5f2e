// Completing, refusing and normalising IMX mailbox messages.
#include <array>
#include <cstring>
#include <utility>

#include "imx/imx.h"

namespace {

constexpr uint16_t RESERVED_WORD = 0xFFFF;
// The 8 header bytes, 2 for the error code and 2 that stay zero.
constexpr size_t ERROR_AREA_SIZE = 12;

// Replaces the low byte only: origin 0x1203 with station 5 becomes 0x1205.
uint16_t with_origin_station(uint16_t origin, uint8_t station) {
    return static_cast<uint16_t>((origin & 0xFF00u) | station);
}

// Bytes of a message whose data are `unit_count` units of the header's unit size.
uint16_t data_length(const DataHeader& h) {
    unsigned u = ctl_unit_size(h.control);
    // Header plus the bits in whole bytes, always with one extra: 20 bits give 11, and so do 16.
    if (u == 0) return static_cast<uint16_t>(h.unit_count / 8 + 9);
    return static_cast<uint16_t>(u * h.unit_count + DATA_HEADER_SIZE);
}

}  // namespace

int imx_send(ImxChannel* ch, DataSet* ds) {
    MbxMessage& m = ds->msg;
    if (kn_tag_info(&m.tag, 1, nullptr, nullptr) != 0) return IMX_ERR_TAG;
    if (kn_tag_info(&ds->comm_mailbox, 1, nullptr, nullptr) != 0) return IMX_ERR_PARTNER_MBX;

    if (m.data == nullptr) {
        m.data = ds->default_buffer.data;
        m.capacity = ds->default_buffer.capacity;
    }
    m.reserved1 = RESERVED_WORD;
    m.reserved2 = RESERVED_WORD;

    const uint16_t type = m.type & MSG_TYPE_MASK;
    if (msg_type_never_sent(type)) return IMX_ERR_TYPE;
    // Every message carries a data header, and the kernel copies `length`
    // bytes from the area: without room for both nothing can be sent.
    if (m.data == nullptr || m.capacity < DATA_HEADER_SIZE) return IMX_ERR_NO_BUFFER;

    DataHeader h = hdr_get(m.data);
    switch (type) {
    case MSG_QUERY:
        m.length = static_cast<uint16_t>(h.unit_count + DATA_HEADER_SIZE);
        m.origin = with_origin_station(m.origin, ch->station);
        break;
    case MSG_ANSWER:
        m.length = static_cast<uint16_t>(h.unit_count + DATA_HEADER_SIZE);
        h.unit_count = ds->unit_count;
        break;
    case MSG_READ:
        m.origin = with_origin_station(m.origin, ch->station);
        m.length = DATA_HEADER_SIZE;
        break;
    case MSG_WRITE_DONE:
        m.length = DATA_HEADER_SIZE;
        break;
    case MSG_WRITE:
        m.origin = with_origin_station(m.origin, ch->station);
        m.length = data_length(h);
        break;
    default:  // 3, 7 and the error replies
        m.length = data_length(h);
        break;
    }
    if (m.length > m.capacity) return IMX_ERR_NO_BUFFER;

    m.sender = ch->task_id;
    h.control = static_cast<uint16_t>((h.control & ~CTL_FORMAT_MASK) | HDR_FORMAT);
    hdr_put(m.data, h);
    m.type = static_cast<uint16_t>((m.type & 0x00FFu & ~TYPE_SWAPPED) | (ch->station << 8));

    // The partner's mailbox is counted and written in one call.
    const auto id = static_cast<int16_t>(ch->task_id);
    const int sent = kn_write_mbx_within(id, ds->comm_mailbox, &m, IMX_MBX_LIMIT);
    if (sent == 1) return IMX_ERR_MBX_FULL;
    if (sent != 0) {
        const int err = kn_last_error(id);
        // A tag that is no mailbox (or a task the kernel does not know) cannot be counted.
        return err == KN_ERR_TYPE || err == KN_ERR_TAG || err == KN_ERR_TASK ? IMX_ERR_PARTNER_MBX : err;
    }
    return 0;
}

// Only queries, reads and writes have an error reply; for other types nothing is sent and 0 is
// returned.
int imx_reply_error(ImxChannel* ch, DataSet* ds, uint16_t code) {
    MbxMessage& m = ds->msg;
    uint16_t reply_type;
    switch (m.type & MSG_TYPE_MASK) {
    case MSG_QUERY: reply_type = MSG_QUERY_ERROR; break;
    case MSG_READ: reply_type = MSG_READ_ERROR; break;
    case MSG_WRITE: reply_type = MSG_WRITE_ERROR; break;
    default: return 0;
    }

    std::array<uint8_t, ERROR_AREA_SIZE> area{};
    hdr_put(area.data(), DataHeader{0x2000, 2, 0, 0});
    std::memcpy(area.data() + DATA_HEADER_SIZE, &code, sizeof code);

    m.data = area.data();
    m.capacity = static_cast<uint16_t>(area.size());
    m.type = static_cast<uint16_t>((m.type & ~MSG_TYPE_MASK) | reply_type);
    const int result = imx_send(ch, ds);
    // The area ends with this call; the message must not keep pointing at it.
    m.data = nullptr;
    m.capacity = 0;
    m.length = 0;
    return result;
}

// Exchanges the two bytes of each header word in place, so a second call undoes the first. The
// data after the header and the type's TYPE_SWAPPED bit stay as they are.
void imx_swap_header(DataSet* ds) {
    MbxMessage& m = ds->msg;
    if (m.data == nullptr || m.capacity < DATA_HEADER_SIZE || m.length < DATA_HEADER_SIZE) return;
    for (size_t i = 0; i < DATA_HEADER_SIZE; i += 2) std::swap(m.data[i], m.data[i + 1]);
}
