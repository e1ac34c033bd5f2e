/*
 * Helpers that let a communication task receive, decode and answer mailbox messages. A message
 * taken into the caller's buffer is viewed through a span; its header and bit descriptor are then
 * decoded from that view. Replies go out through one send routine, which the error reply also
 * uses. The wait object carries one flag between calls, so its wait must be followed by its
 * mailbox check.
 */
#include "imx/comm.h"

#include <algorithm>
#include <cstring>

namespace {
// Largest data area a message can announce (its length is 16-bit).
constexpr size_t MAX_DATA = 0xFFFF;
}  // namespace

ImxField imx_field_of(uint16_t bit_desc) {
    const unsigned cls = bit_desc >> 8;
    const unsigned low = bit_desc & 0xFF;
    // Bit 7 of the low byte marks BCD and text descriptors, it is no position.
    const unsigned pos = low & 0x7F;
    if (cls == 0) return {16, pos, false};  // word fields (exponent, 14-bit, signed)
    // A single-bit position keeps the whole low byte: 0x0185 selects bit 133, while 0x0285 selects
    // 8 bits at position 5.
    if (cls == 1) return {1, low, true};
    if (cls <= 5) return {8, pos, false};
    if (cls <= 7) return {16, pos, false};
    if (cls <= 10) return {32, pos, false};
    if (cls == 11) return {64, pos, false};
    return {0, 0, false};
}

DataHeader imx_comm_header(const MbxMessage& rec, std::span<const uint8_t> data) {
    DataHeader h = hdr_get(data.data());
    // Both the flag and the low nibble of the first raw byte must call for a swap. Only the four
    // header words are swapped, the payload stays as received.
    if ((rec.type & TYPE_SWAPPED) && (data[0] & 0x0F) >= 3) {
        auto sw = [](uint16_t w) { return static_cast<uint16_t>((w >> 8) | (w << 8)); };
        h = DataHeader{sw(h.control), sw(h.unit_count), sw(h.start), sw(h.bit_desc)};
    }
    return h;
}

int16_t imx_comm_register(const char* name, const char* description) {
    char flname[64], fldomain[64], fluser[64];
    if (!kn_get_env("FLNAME", flname, sizeof flname)) flname[0] = 0;
    if (!kn_get_env("FLDOMAIN", fldomain, sizeof fldomain)) fldomain[0] = 0;
    if (!kn_get_env("FLUSER", fluser, sizeof fluser)) fluser[0] = 0;
    return kn_register_task(name, description, flname, fldomain, fluser);
}

bool imx_comm_take(int16_t id, TagRef mailbox, std::vector<uint8_t>& buffer, MbxMessage& rec,
                   std::span<const uint8_t>& data, uint32_t& left) {
    // Only the first call allocates. Later calls overwrite the same storage, so a span from an
    // earlier take then shows the new message.
    if (buffer.size() != MAX_DATA) buffer.assign(MAX_DATA, 0);
    rec = MbxMessage{};
    rec.data = buffer.data();
    rec.capacity = static_cast<uint16_t>(MAX_DATA);
    // An empty mailbox refuses the take (no message at 0): nothing to count first.
    if (kn_take_mbx(id, mailbox, &rec, 0, &left) != 0) return false;
    data = std::span<const uint8_t>(buffer.data(), std::min<size_t>(rec.length, buffer.size()));
    return true;
}

int ImxCommWait::wait(int16_t id, const TagRef* tags, uint16_t n, uint32_t* pos, TagValue* value) {
    constexpr uint32_t RESYNC_MS = 100;
    const int rc = resync ? kn_change_wait_for(id, tags, n, pos, value, RESYNC_MS) : kn_change_wait(id, tags, n, pos, value);
    if (rc != 0 && kn_last_error(id) == KN_ERR_UNREACHABLE) resync = true;
    return rc;
}

bool ImxCommWait::take_mailbox(int16_t id, TagRef mailbox) {
    uint32_t count = 0;
    // Only the success of the count matters, as proof that the kernel answers. A count of 0 still
    // returns true, and the take then finds nothing.
    if (!resync || kn_count_mbx(id, mailbox, &count) != 0) return false;
    resync = false;
    return true;
}

int imx_comm_send(int16_t id, TagRef mailbox, uint8_t station, uint16_t type, TagRef tag, uint16_t origin,
                  std::span<const uint8_t> data) {
    MbxMessage m{};
    m.data = const_cast<uint8_t*>(data.data());
    m.capacity = static_cast<uint16_t>(data.size());
    m.length = static_cast<uint16_t>(data.size());
    m.reserved1 = 0xFFFF;
    m.reserved2 = 0xFFFF;
    // The station travels in the high byte, where the receiver reads it back with a shift by 8.
    m.type = static_cast<uint16_t>((type & MSG_TYPE_MASK) | (uint16_t{station} << 8));
    m.origin = origin;
    m.tag = tag;
    m.sender = static_cast<uint16_t>(id);
    return kn_write_mbx(id, id, mailbox, &m);
}

int imx_comm_send_error(int16_t id, TagRef mailbox, uint8_t station, uint16_t type, TagRef tag, uint16_t origin,
                        uint16_t status) {
    uint8_t out[DATA_HEADER_SIZE + 4] = {};
    // Unit size 2 in bits 12-15 times 2 units gives the 4 payload bytes; the second unit stays
    // zero.
    hdr_put(out, DataHeader{static_cast<uint16_t>(0x2000 | HDR_FORMAT), 2, 0, 0});
    std::memcpy(out + DATA_HEADER_SIZE, &status, 2);
    return imx_comm_send(id, mailbox, station, type, tag, origin, out);
}

std::string imx_comm_mailbox(const KernelDirectory& kernel, const std::string& who, const std::string& name,
                             TagRef& out) {
    auto tag = kernel.find_tag(name);
    if (!tag || kernel.tag_type(*tag) != TT_MAILBOX) return who + ": no mailbox tag " + name;
    out = *tag;
    return "";
}
