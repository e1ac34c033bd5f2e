#include "imx/comm_server.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace {

uint64_t route_key(uint8_t station, TagRef tag) {
    return (uint64_t{station} << 32) | (uint64_t{tag.type} << 16) | tag.index;
}

// The error reply of a request is its reply's type with the error bit.
uint16_t error_type_of(uint16_t type) { return static_cast<uint16_t>((type + 1) | MSG_ERROR); }

constexpr size_t NO_SET = SIZE_MAX;

}  // namespace

std::string ImxCommServer::open(const ImxCommSetup& setup, const std::vector<ImxCommSet>& sets) {
    setup_ = setup;
    const std::string& who = setup_.who;
    if (std::string e = imx_comm_mailbox(kernel_, who, setup_.mailbox, mailbox_); !e.empty()) return e;
    if (std::string e = imx_comm_mailbox(kernel_, who, setup_.reply_mailbox, reply_); !e.empty()) return e;
    names_.clear();
    tags_.clear();
    learnt_.clear();
    watched_.assign(1, mailbox_);
    watched_set_.clear();
    for (const ImxCommSet& s : sets) {
        const std::string& tag_name = s.tag.empty() ? s.name : s.tag;
        auto tag = kernel_.find_tag(tag_name);
        if (!tag) return who + ", data set " + s.name + ": no tag " + tag_name;
        const uint16_t type = kernel_.tag_type(*tag);
        if (type == TT_DIGITAL || type == TT_ANALOG) {
            watched_.push_back(*tag);
            watched_set_.push_back(tags_.size());
        }
        names_.push_back(s.name);
        tags_.push_back(*tag);
    }
    if (watched_.size() > 0xFFFF) return who + ": too many tags to watch";

    const int16_t id = imx_comm_register(setup_.task_name.c_str(), setup_.description.c_str());
    if (id < 0) return who + ": registration refused";
    // Changes made before the task existed are not requests to it.
    if (watched_.size() > 1) kn_clear_change(id, watched_.data() + 1, static_cast<uint16_t>(watched_.size() - 1));
    std::lock_guard lk(reg_mutex_);
    id_ = id;
    registered_ = true;
    return "";
}

void ImxCommServer::wake(int signal) {
    std::lock_guard lk(reg_mutex_);
    if (registered_) kernel_.raise_signal(id_, signal);
}

void ImxCommServer::close() {
    std::lock_guard lk(reg_mutex_);
    if (!registered_) return;
    kn_exit_task(id_);
    registered_ = false;
}

void ImxCommServer::run(const std::atomic<bool>& stop) {
    drain(stop);
    device_.between();
    const auto n = static_cast<uint16_t>(watched_.size());
    ImxCommWait waits;
    while (!stop) {
        uint32_t pos = 0;
        TagValue value{};
        const int rc = waits.wait(id_, watched_.data(), n, &pos, &value);
        if (stop) break;
        if (rc == 0) {
            if (pos == 0) {
                drain(stop);
            } else if (pos < n && val_i16(value.bytes) != 0) {
                // The task on this station force-writes the block tag to ask for a read.
                ++served_;
                const size_t set = watched_set_[pos - 1];
                const DataHeader shape = device_.describe(set);
                ImxCommRequest r;
                r.type = MSG_READ;
                r.set = set;
                r.tag = tags_[set];
                r.origin = setup_.station;
                r.h = DataHeader{0, shape.unit_count, shape.start, BIT_DESC_WHOLE};
                r.field = imx_field_of(BIT_DESC_WHOLE);
                r.forced = true;
                device_.read(r);
            }
        } else {
            const int err = kn_last_error(id_);
            if (err == KN_ERR_STOP) break;
            // A registration the kernel lost (a server restarted without its
            // data) comes back with the heartbeat: wait for it.
            if (err == KN_ERR_TASK) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            else if (err == KN_ERR_INTERRUPTED) kn_get_signal(id_);
            else if (err != KN_ERR_NO_CHANGE)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));  // no busy loop on a failing wait
        }
        if (waits.take_mailbox(id_, mailbox_)) drain(stop);
        device_.between();
    }
}

void ImxCommServer::drain(const std::atomic<bool>& stop) {
    MbxMessage rec{};
    std::span<const uint8_t> data;
    // The device's timers go on while requests keep coming (a mailbox that
    // never empties would hold them back for good).
    uint32_t left = 1;
    while (!stop && left > 0 && imx_comm_take(id_, mailbox_, rx_, rec, data, left)) {
        handle(rec, data);
        device_.between();
    }
}

size_t ImxCommServer::route(uint8_t station, TagRef tag) {
    const uint64_t key = route_key(station, tag);
    if (auto it = learnt_.find(key); it != learnt_.end()) return it->second;
    for (size_t i = 0; i < tags_.size(); ++i)
        if (tags_[i] == tag) return i;
    // A request that waited in the mailbox while this task was away names
    // the task's tag, which a query would have told: the data set of that
    // name is the one (the task queries a data set by its block tag's name).
    const std::string name = kernel_.tag_name(tag);
    if (name.empty()) return NO_SET;
    for (size_t i = 0; i < names_.size(); ++i) {
        if (names_[i] != name) continue;
        learnt_[key] = i;
        device_.known(i);
        return i;
    }
    return NO_SET;
}

void ImxCommServer::handle(const MbxMessage& rec, std::span<const uint8_t> data) {
    const uint16_t type = rec.type & MSG_TYPE_MASK;
    // Replies and receive messages are not meant for a communication task; drop them.
    if (type != MSG_QUERY && type != MSG_READ && type != MSG_WRITE) return;
    ++served_;
    if (data.size() < DATA_HEADER_SIZE) {
        const auto station = static_cast<uint8_t>(rec.type >> 8);
        const size_t set = route(station, rec.tag);
        const TagRef tag = set != NO_SET && station != setup_.station ? tags_[set] : rec.tag;
        send_error(error_type_of(type), tag, rec.origin, device_.statuses().message);
        return;
    }
    if (type == MSG_QUERY) on_query(rec, data);
    else on_request(type, rec, data);
}

void ImxCommServer::on_query(const MbxMessage& rec, std::span<const uint8_t> data) {
    const DataHeader h = imx_comm_header(rec, data);
    const auto payload = data.subspan(DATA_HEADER_SIZE);
    if (h.unit_count > payload.size()) {
        send_error(MSG_QUERY_ERROR, rec.tag, rec.origin, device_.statuses().message);
        return;
    }
    std::string_view name(reinterpret_cast<const char*>(payload.data()), h.unit_count);
    if (auto nul = name.find('\0'); nul != std::string_view::npos) name = name.substr(0, nul);
    size_t set = 0;
    while (set < names_.size() && names_[set] != name) ++set;
    if (set == names_.size()) {
        send_error(MSG_QUERY_ERROR, rec.tag, rec.origin, device_.statuses().name);
        return;
    }
    const auto station = static_cast<uint8_t>(rec.type >> 8);
    learnt_[route_key(station, rec.tag)] = set;
    device_.known(set);

    const DataHeader shape = device_.describe(set);
    const std::string& answer_name = names_[set];
    std::vector<uint8_t> out(DATA_HEADER_SIZE + answer_name.size());
    hdr_put(out.data(), DataHeader{static_cast<uint16_t>(shape.control | HDR_FORMAT), shape.unit_count, shape.start,
                                   BIT_DESC_WHOLE});
    std::memcpy(out.data() + DATA_HEADER_SIZE, answer_name.data(), answer_name.size());
    // On the task's station the block tag the query carried identifies the
    // data set; from another station this task's own tag does.
    send(MSG_ANSWER, station == setup_.station ? rec.tag : tags_[set], rec.origin, out);
}

void ImxCommServer::on_request(uint16_t type, const MbxMessage& rec, std::span<const uint8_t> data) {
    const auto station = static_cast<uint8_t>(rec.type >> 8);
    const size_t set = route(station, rec.tag);
    if (set == NO_SET) {
        send_error(error_type_of(type), rec.tag, rec.origin, device_.statuses().unknown);
        return;
    }
    ImxCommRequest r;
    r.type = type;
    r.set = set;
    r.tag = station == setup_.station ? rec.tag : tags_[set];
    r.origin = rec.origin;
    r.h = imx_comm_header(rec, data);
    r.field = imx_field_of(r.h.bit_desc);
    r.payload = data.subspan(DATA_HEADER_SIZE);
    if (type == MSG_READ) device_.read(r);
    else if (ctl_unit_size(device_.describe(set).control) == 0 || r.field.width == 0) device_.write(r);
    else device_.field_write(r);
}

void ImxCommServer::send(uint16_t type, TagRef tag, uint16_t origin, std::span<const uint8_t> data) {
    std::lock_guard lk(send_mutex_);
    imx_comm_send(id_, reply_, setup_.station, type, tag, origin, data);
}

void ImxCommServer::send_error(uint16_t type, TagRef tag, uint16_t origin, uint16_t status) {
    std::lock_guard lk(send_mutex_);
    imx_comm_send_error(id_, reply_, setup_.station, type, tag, origin, status);
}
