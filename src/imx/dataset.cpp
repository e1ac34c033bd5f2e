// Data sets: registration, the query to the partner, the partner's answer and
// the parts every request shares.
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "config/obj.h"
#include "imx/imx.h"
#include "imx/state.h"
#include "runtime/state.h"

namespace {

// Marks a partner that has not answered. The dispatcher in channel.cpp compares against its own
// constant of the same value, so the two must stay equal.
constexpr TagRef PARTNER_UNKNOWN{0xFFFF, 0xFFFF};

// The partner's description of its data set, as its header gives it.
void take_description(DataSet* ds, const DataHeader& h) {
    ds->start = h.start;
    ds->unit_count = h.unit_count;
    // The flags are kept as 0 or 1 and the size as a plain number; imx_prepare_request packs them
    // into a control word again.
    ds->unit_size = static_cast<uint8_t>(ctl_unit_size(h.control));
    ds->msb_first = (h.control & CTL_MSB_FIRST) ? 1 : 0;
    ds->bits_from_lsb = (h.control & CTL_BITS_FROM_LSB) ? 1 : 0;
    ds->flag10 = (h.control & CTL_FLAG10) ? 1 : 0;
    ds->bits_from_one = (h.control & CTL_BITS_FROM_ONE) ? 1 : 0;
}

// A data set whose index is outside the registry falls back to the tag in its own message.
TagRef own_tag_of(const DataSet* ds) {
    const ImxRegistry& reg = imx_state().registry;
    if (ds->index < reg.count) return reg.own_tags[ds->index];
    return ds->msg.tag;
}

uint8_t ds_partner_station(const DataSet* ds) {
    const ImxRegistry& reg = imx_state().registry;
    if (ds->index < reg.count) return reg.partner_stations[ds->index];
    return imx_state().channel.station;
}

void clear_data_area(MbxMessage& m) {
    m.data = nullptr;
    m.capacity = 0;
    m.length = 0;
}

// Leaves the message without its data area on every way out.
struct DataAreaGuard {
    MbxMessage& m;
    // Unlike clear_data_area this keeps the length. The area is a local buffer of the function
    // using the guard, so the pointer must not outlive the call.
    ~DataAreaGuard() {
        m.data = nullptr;
        m.capacity = 0;
    }
};

}  // namespace

// Copies the record into storage the registry owns and returns that copy, or nullptr when the
// index range is used up, the name does not resolve to the record's tag or memory runs out. The
// count rises only at the end, so a refused record leaves its slot for the next call.
DataSet* imx_register(DataSet* record) {
    ImxRegistry& reg = imx_state().registry;
    const ImxChannel& ch = imx_state().channel;
    try {
        if (reg.count == 0) {
            // Entry 0 stands for the channel's own mailbox, with a blank data set behind it;
            // registered data sets therefore start at index 1.
            auto blank = std::make_unique<DataSet>();
            *blank = DataSet{};
            reg.data_sets.assign(1, blank.get());
            reg.own_tags.assign(1, ch.mailbox);
            reg.partner_tags.assign(1, ch.mailbox);
            reg.partner_stations.assign(1, ch.station);
            reg.partner_tasks.assign(1, 0);
            reg.pending.assign(1, ImxPending{});
            reg.storage.push_back(std::move(blank));
            reg.first_of_tag.clear();
            reg.first_of_tag.emplace(imx_tag_key(ch.mailbox), 0);
            reg.count = 1;
        }
        const uint32_t i = reg.count;
        // Items name their data set by its number in 16 bits.
        if (i > DATA_SET_INDEX_MAX) return nullptr;
        // A slot left by a failed registration is reused.
        if (reg.data_sets.size() <= i) {
            reg.data_sets.resize(i + 1, nullptr);
            reg.own_tags.resize(i + 1);
            reg.partner_tags.resize(i + 1);
            reg.partner_stations.resize(i + 1);
            reg.partner_tasks.resize(i + 1);
            reg.pending.resize(i + 1);
        }
        auto ds = std::make_unique<DataSet>(*record);
        reg.data_sets[i] = nullptr;
        reg.partner_tags[i] = PARTNER_UNKNOWN;
        reg.partner_stations[i] = ch.station;
        reg.partner_tasks[i] = 0;
        reg.pending[i] = ImxPending{};
        reg.own_tags[i] = ds->msg.tag;

        // The name must be the block's tag in the object table. The record's
        // name need not be terminated within its 50 bytes.
        const std::string name(ds->name, strnlen(ds->name, sizeof ds->name));
        TagRef found{};
        if (obj_lookup_tag(name.c_str(), &found) != 0 || found != ds->msg.tag) return nullptr;

        // A record may bring a header that already describes the data. It has to be read before
        // the area is cleared below, as the copy does not keep the caller's buffer.
        if (ds->msg.data != nullptr && ds->msg.capacity >= DATA_HEADER_SIZE)
            take_description(ds.get(), hdr_get(ds->msg.data));
        ds->position = 0;
        clear_data_area(ds->msg);
        ds->index = i;
        DataSet* registered = ds.get();
        reg.storage.push_back(std::move(ds));
        // When several data sets share a tag, the first index stays. This step and the one above
        // can run out of memory, so the entry is published and counted only after both.
        reg.first_of_tag.try_emplace(imx_tag_key(reg.own_tags[i]), i);
        reg.data_sets[i] = registered;
        reg.count += 1;
        // Points to the vector itself and not to its elements, so it stays valid when the registry
        // grows.
        task_state().conv.data_sets = &reg.data_sets;
        return reg.data_sets[i];
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Sends the data set's name behind a header whose unit count is the name's length. A name of 5
// characters takes 8 + 5 + 1 = 14 bytes, the last one a NUL.
int imx_query(DataSet* ds) {
    const size_t len = strnlen(ds->name, sizeof ds->name);
    ds->msg.type = static_cast<uint16_t>((ds->msg.type & ~MSG_TYPE_MASK) | MSG_QUERY);

    std::vector<uint8_t> area;
    try {
        area.assign(len + DATA_HEADER_SIZE + 1, 0);
    } catch (const std::bad_alloc&) {
        return IMX_ERR_MEMORY;
    }
    ds->msg.tag = own_tag_of(ds);
    ds->msg.data = area.data();
    ds->msg.capacity = static_cast<uint16_t>(area.size());
    hdr_put(area.data(), DataHeader{0, static_cast<uint16_t>(len), 0, 0});
    std::memcpy(area.data() + DATA_HEADER_SIZE, ds->name, len);

    const int result = imx_send(imx_channel(), ds);
    // The area ends with this function, so the data set must not keep a pointer to it.
    clear_data_area(ds->msg);
    // Only a query that was sent is put under the bound; imx_take_answer ends it with the same
    // kind.
    if (result == 0) imx_bound_sent(ds, IMX_KIND_QUERY);
    return result;
}

// Called by the dispatcher for an answer it has peeked at. It takes the message out of the
// mailbox, finds the data set it belongs to, records who the partner is and adopts its
// description, then calls the data set's handler.
int imx_take_answer(DataSet* m) {
    ImxChannel* ch = imx_channel();
    ImxRegistry& reg = imx_state().registry;

    // One byte more than the message carries, so that the name ends in a NUL
    // however the partner sent it.
    const size_t len = m->msg.length;
    std::vector<uint8_t> area;
    try {
        area.assign(len + 1, 0);
    } catch (const std::bad_alloc&) {
        return IMX_ERR_MEMORY;
    }
    DataAreaGuard guard{m->msg};
    m->msg.data = area.data();
    // The capacity has 16 bits: a message of 65535 bytes would need 65536, so it is capped.
    m->msg.capacity = static_cast<uint16_t>(len + 1 > 0xFFFF ? 0xFFFF : len + 1);
    // This also puts a header in the other byte order right, so the description below can be read
    // directly.
    if (int r = imx_receive_body(ch, m); r != 0) return r;
    const size_t got = m->msg.length < m->msg.capacity ? m->msg.length : m->msg.capacity;
    if (got < DATA_HEADER_SIZE) return IMX_ERR_SHORT_HEADER;

    // Station and tag are saved first, because the lines below may rewrite both in the message and
    // the registry needs the partner's values.
    const uint8_t s = static_cast<uint8_t>(m->msg.type >> 8);
    const TagRef partner_tag = m->msg.tag;
    // A tag from another station is the partner's and not yet known here, so the name in the
    // answer leads to our own tag. With the station replaced too, say 3 by our 1,
    // imx_find_data_set searches the own tags.
    if (s != ch->station) {
        const char* text = reinterpret_cast<const char*>(area.data() + DATA_HEADER_SIZE);
        const std::string name(text, strnlen(text, got - DATA_HEADER_SIZE));
        TagRef found{};
        if (obj_lookup_tag(name.c_str(), &found) != 0) return IMX_ERR_NAME;
        m->msg.tag = found;
        m->msg.type = static_cast<uint16_t>((m->msg.type & 0x00FF) | (ch->station << 8));
    }

    DataSet* ds = imx_find_data_set(m);
    if (ds == nullptr) return IMX_ERR_NO_DATA_SET;
    imx_bound_done(ds, IMX_KIND_QUERY);
    // From here on imx_partner_unknown reports 0, messages carrying the partner's tag are routed
    // to this data set, and a request is matched by this task and station.
    reg.partner_stations[ds->index] = s;
    reg.partner_tags[ds->index] = partner_tag;
    reg.partner_tasks[ds->index] = m->msg.sender;

    const DataHeader h = hdr_get(area.data());
    take_description(ds, h);
    ds->msg = m->msg;
    // The copied record still points to the local area, so it is moved to the default buffer
    // before the handler can see it.
    ds->msg.data = ds->default_buffer.data;
    ds->msg.capacity = ds->default_buffer.capacity;
    ds->msg.length = 0;
    if (ds->msg.data != nullptr && ds->msg.capacity >= DATA_HEADER_SIZE) {
        hdr_put(ds->msg.data, h);
        // What the area now holds of the answer: its header.
        ds->msg.length = DATA_HEADER_SIZE;
    }
    // The message has already left the mailbox. This state makes imx_receive_body and imx_discard
    // return at once, so a handler calling them does not remove another message.
    ds->state = DS_STATE_TAKEN;
    if (ds->on_message) ds->on_message(ds);
    return 0;
}

// Builds the header of an outgoing request in the given area, or in the default buffer when there
// is none. The length covers the header alone.
int imx_prepare_request(DataSet* ds, BlockBuffer* area) {
    MbxMessage& m = ds->msg;
    if (area != nullptr) {
        area->length = DATA_HEADER_SIZE;
        m.data = area->data;
        m.capacity = area->capacity;
    } else {
        m.data = ds->default_buffer.data;
        m.capacity = ds->default_buffer.capacity;
    }
    m.length = DATA_HEADER_SIZE;
    // Clears the old station and the byte order flag but keeps the message type, which the caller
    // sets afterwards.
    m.type = static_cast<uint16_t>((m.type & 0x00FFu & ~TYPE_SWAPPED) |
                                   (imx_state().channel.station << 8));
    m.tag = own_tag_of(ds);

    // Without room for a header the send refuses the message.
    if (m.data == nullptr || m.capacity < DATA_HEADER_SIZE) return 0;
    DataHeader h = hdr_get(m.data);
    // Bits 4 to 7 are kept from the header already in the area, as is its bit descriptor. The unit
    // size goes into the top nibble: 2 becomes 0x2000.
    h.control = static_cast<uint16_t>(
        (h.control & 0x00F0u) | HDR_FORMAT | (ds->msb_first ? CTL_MSB_FIRST : 0) |
        (ds->bits_from_lsb ? CTL_BITS_FROM_LSB : 0) | (ds->flag10 ? CTL_FLAG10 : 0) |
        (ds->bits_from_one ? CTL_BITS_FROM_ONE : 0) | ((ds->unit_size & 0x0Fu) << 12));
    h.start = ds->start;
    h.unit_count = ds->unit_count;
    hdr_put(m.data, h);
    return 0;
}

int imx_partner_unknown(DataSet* ds) {
    const ImxRegistry& reg = imx_state().registry;
    // A data set outside the registry counts as unknown.
    if (ds->index >= reg.count) return 1;
    return reg.partner_tags[ds->index] == PARTNER_UNKNOWN ? 1 : 0;
}

// Asks for data by writing a tag when the partner is on this station, by a message otherwise.
// Until an answer arrives the partner's station is registered as our own, so an earlier call takes
// the tag route.
int imx_request_read(ImxChannel* ch, DataSet* ds) {
    if (ds_partner_station(ds) == ch->station) {
        // The partner watches the data set's tag; a forced write is a change
        // even when the tag already holds 1.
        const TagRef tag = own_tag_of(ds);
        TagValue one{};
        val_set_i16(one.bytes, 1);
        const auto id = static_cast<int16_t>(ch->task_id);
        if (kn_force_write_tags(id, &tag, 1, one.bytes) != 0) return kn_last_error(id);
        return 0;
    }
    imx_prepare_request(ds, nullptr);
    // The type comes after the preparation, which has set the station in the high byte; the mask
    // leaves that in place.
    ds->msg.type = static_cast<uint16_t>((ds->msg.type & ~MSG_TYPE_MASK) | MSG_READ);
    return imx_send(ch, ds);
}
