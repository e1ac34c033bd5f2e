// A partner's reply, receive or error message of any content and length: the
// task must take it apart without reading or writing outside a buffer.
//
// Input: byte 0 picks the message type (bits 0-2), whether the swapped flag
// is set (bit 3), the unit size of the answered block (bits 4-5) and the block's
// read mode (bit 6: plain, or compare and keep other tasks' changes); bytes
// 1-2 are the message length (little-endian, any value, the data zero-padded
// to it); the rest is the message data, data header first.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "imx/ds.h"
#include "imx/imx.h"
#include "imx/state.h"
#include "mini_app.h"

namespace {

constexpr uint16_t TYPES[] = {MSG_READ_DATA, MSG_RECEIVE,     MSG_ANSWER,      MSG_ERROR,
                              MSG_QUERY_ERROR, MSG_READ_ERROR, MSG_WRITE_ERROR, MSG_RECEIVE_ERROR};
constexpr unsigned UNIT_SIZES[] = {2, 1, 4, 2};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    mini::App app((data[0] >> 6) & 1);
    if (!app.loaded) std::abort();  // the application itself must load

    const unsigned unit = UNIT_SIZES[(data[0] >> 4) & 3];
    app.answer(unit, static_cast<uint16_t>(32 / unit));
    app.drain();  // the first read request

    uint16_t type = TYPES[data[0] & 7];
    if (data[0] & 8) type |= TYPE_SWAPPED;
    const uint16_t length = static_cast<uint16_t>(data[1] | (data[2] << 8));
    std::vector<uint8_t> message(data + 3, data + size);
    if (message.size() < length) message.resize(length, 0);
    // Twice: the second one meets what the first left (the copy a comparing
    // block keeps, a busy flag).
    for (int k = 0; k < 2; ++k) {
        app.send(type, message.data(), length, app.ref("PLC_BLK"));
        uint32_t n = 0;
        if (kn_count_mbx(app.partner_id, app.ref("TESMORA_MBX"), &n) == 0 &&
            n > imx_state().registry.held)
            imx_dispatch(nullptr, TagValue{});
        app.drain();
    }
    // A block write after it encodes from whatever the message left behind.
    ds_block_write(app.data_set(), TagValue{});
    app.drain();
    return 0;
}
