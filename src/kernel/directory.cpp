// What the kernels' directories share: the kind of value a tag type holds,
// the layout of a packed value list, and the subscripts of an array
// element's name.
#include "kernel/directory.h"

bool kn_value_fits(uint16_t type, const KnValue& value) {
    switch (type) {
    case TT_DIGITAL:
    case TT_ANALOG: return std::holds_alternative<int16_t>(value);
    case TT_FLOAT: return std::holds_alternative<double>(value);
    case TT_MESSAGE: return std::holds_alternative<std::string>(value);
    case TT_LONG: return std::holds_alternative<int32_t>(value);
    case TT_INT64: return std::holds_alternative<int64_t>(value);
    case TT_UINT64: return std::holds_alternative<uint64_t>(value);
    default: return false;
    }
}

const char* kn_quality_name(uint8_t state) {
    static constexpr const char* NAMES[KN_QUALITY_COUNT] = {"initial", "good", "bad", "stale"};
    return state < KN_QUALITY_COUNT ? NAMES[state] : "bad";
}

void kn_tag_layout(const TagRef* tags, uint16_t n, uint16_t* types, uint32_t* offsets) {
    uint32_t off = 0;
    for (uint16_t i = 0; i < n; ++i) {
        if (types != nullptr) types[i] = tags[i].type;
        if (offsets != nullptr) offsets[i] = off;
        off += TAG_VALUE_SIZE[tags[i].type];
    }
}

std::optional<uint32_t> kn_subscript_offset(std::string_view subscripts, std::span<const uint16_t> dims) {
    std::string_view rest = subscripts;
    uint32_t offset = 0;
    size_t j = 0;
    while (!rest.empty()) {
        const size_t close = rest.find(']');
        // At most five digits: a subscript beyond any dimension is refused
        // without overflowing.
        if (rest.front() != '[' || close == std::string_view::npos || close == 1 || close > 6) return std::nullopt;
        uint32_t v = 0;
        for (size_t i = 1; i < close; ++i) {
            if (rest[i] < '0' || rest[i] > '9') return std::nullopt;
            v = v * 10 + static_cast<uint32_t>(rest[i] - '0');
        }
        if (j >= dims.size() || v >= dims[j]) return std::nullopt;
        offset = offset * dims[j] + v;
        ++j;
        rest.remove_prefix(close + 1);
    }
    if (j != dims.size()) return std::nullopt;
    return offset;
}
