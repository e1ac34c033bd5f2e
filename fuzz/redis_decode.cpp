// The Redis kernel's checks of what it reads back from its server: tag
// definitions, stored values, mailbox messages and registrations, bytes in,
// checked values or a kernel error out. What passes must be what the kernel
// can use without a fault: dimensions that divide, arrays within a type's
// indexes and clear of each other, message heads that say their data's length.
//
// Input: byte 0 picks the decoder (0 table, 1 value, 2 message, 3
// registration, 4 change message); for a table the rest is lines of NAME<TAB>DEFINITION, for a
// value byte 1 is the tag type and the rest the value, for a registration the
// rest is ID<TAB>NAME, for a message the rest is the stored message, for a
// change message the rest is what came on the channel.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "redis/redis_decode.h"
#include "redis/redis_kernel.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void table(std::string_view in) {
    std::vector<std::pair<std::string, std::string>> entries;
    while (!in.empty()) {
        size_t nl = in.find('\n');
        std::string_view line = in.substr(0, nl);
        size_t tab = line.find('\t');
        entries.emplace_back(std::string(line.substr(0, tab)),
                             tab == std::string_view::npos ? std::string() : std::string(line.substr(tab + 1)));
        in = nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1);
    }
    std::vector<RedisDef> defs;
    std::vector<std::pair<std::string, std::string>> damaged;
    redis_decode_table(entries, defs, damaged);
    check(defs.size() + damaged.size() == entries.size());
    for (size_t i = 0; i < defs.size(); ++i) {
        const RedisDef& d = defs[i];
        std::string why;
        check(redis_check_name(d.name, why) == KN_OK);
        check(d.type < TT_COUNT && d.dims.size() <= REDIS_MAX_DIMS);
        uint64_t n = 1;
        for (uint16_t dim : d.dims) {
            check(dim > 0);
            n *= dim;
        }
        check(n == d.count && d.first + n <= REDIS_MAX_INDEXES);
        // The last element's name, as the kernel makes it.
        uint32_t k = d.count - 1;
        for (size_t j = d.dims.size(); j-- > 0;) k /= d.dims[j];
        check(k == 0);
        for (size_t j = 0; j < i; ++j) {
            const RedisDef& o = defs[j];
            check(o.name != d.name);
            if (o.type == d.type) check(o.first + o.count <= d.first || d.first + d.count <= o.first);
        }
    }
}

void value(std::string_view in) {
    if (in.empty()) return;
    const auto type = static_cast<uint16_t>(static_cast<uint8_t>(in[0]) % (TT_COUNT + 1));
    std::string_view bytes = in.substr(1);
    std::string why;
    if (redis_check_value(type, bytes, why) != KN_OK) return;
    check(type < TT_COUNT);
    if (type == TT_MESSAGE) check(bytes.size() <= 65535 && bytes.find('\0') == std::string_view::npos);
    else check(bytes.size() == TAG_VALUE_SIZE[type]);  // a stored value is its packed slot
}

void message(std::string_view in) {
    MbxMessage m{};
    std::string_view data;
    std::string why;
    if (redis_decode_message(in, m, data, why) != KN_OK) {
        check(!why.empty());
        return;
    }
    check(m.length == data.size() && data.size() + REDIS_HEAD_BYTES == in.size());
    MbxMessage h{};
    check(redis_decode_head(in.substr(0, REDIS_HEAD_BYTES), in.size(), h, why) == KN_OK && h.length == m.length);
}

void registration(std::string_view in) {
    size_t tab = in.find('\t');
    int16_t id = -1;
    std::string why;
    if (redis_decode_task(in.substr(0, tab), tab == std::string_view::npos ? std::string_view{} : in.substr(tab + 1),
                          REDIS_MAX_TASKS, id, why) == KN_OK)
        check(id >= 0 && id < REDIS_MAX_TASKS);
}

void change(std::string_view in) {
    RedisChange c;
    std::string why;
    if (redis_decode_change(in, REDIS_MAX_TASKS, c, why) != KN_OK) {
        check(!why.empty());
        return;
    }
    check(c.writer >= -1 && c.writer < REDIS_MAX_TASKS && c.name.size() <= REDIS_MAX_NAME);
    for (const RedisChangeWrite& w : c.writes) {
        check(w.tag.type < TT_COUNT && w.tag.index < REDIS_MAX_INDEXES);
        if (w.tag.type != TT_MAILBOX) check(redis_check_value(w.tag.type, w.bytes, why) == KN_OK);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 5) {
    case 0: table(in); break;
    case 1: value(in); break;
    case 2: message(in); break;
    case 3: registration(in); break;
    default: change(in); break;
    }
    // Whatever a report says is printable.
    std::string shown = redis_shown_bytes(in);
    for (char c : shown) check(c >= 0x20 && c < 0x7F);
    return 0;
}
