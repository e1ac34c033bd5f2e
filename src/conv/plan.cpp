// Blocks compiled at load: runs of word items of analog tags (and long items
// of long tags) at evenly spaced addresses with consecutive tags; everything
// else stays with the item-by-item decoder and encoder.
#include "conv/plan.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "conv/records.h"
#include "kernel/runs.h"

namespace {

uint8_t fast_kind(const ItemDef& it) {
    if (it.data_type == DTYPE_WORD && it.tag_type == TT_ANALOG) return RUN_WORDS;
    if (it.data_type == DTYPE_LONG && it.tag_type == TT_LONG) return RUN_LONGS;
    return RUN_ITEMS;
}

uint16_t swap16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }
uint32_t swap32(uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0x0000FF00u) | ((v << 8) & 0x00FF0000u) | (v << 24);
}

template <class T>
T load(const uint8_t* p, bool msb) {
    T v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (sizeof(T) == 2) return msb ? swap16(v) : v;
    else if constexpr (sizeof(T) == 4) return msb ? swap32(v) : v;
    else return v;
}

template <class T>
void store(uint8_t* p, T v, bool msb) {
    if constexpr (sizeof(T) == 2) v = msb ? swap16(v) : v;
    else v = msb ? swap32(v) : v;
    std::memcpy(p, &v, sizeof v);
}

// n items of sizeof(T) bytes from src (items sstride bytes apart) to dst
// (dstride apart), swapped when MSB. With both strides sizeof(T) the loop is
// the plain one the compiler makes vector code of.
template <class T, bool MSB>
void copy_items(uint8_t* dst, size_t dstride, const uint8_t* src, size_t sstride, size_t n) {
    constexpr size_t size = sizeof(T);
    auto one = [](uint8_t* d, const uint8_t* s) {
        T v;
        std::memcpy(&v, s, size);
        if constexpr (MSB) {
            if constexpr (size == 2) v = swap16(v);
            else v = swap32(v);
        }
        std::memcpy(d, &v, size);
    };
    if (dstride == size && sstride == size) {
        for (size_t k = 0; k < n; ++k) one(dst + k * size, src + k * size);
    } else {
        for (size_t k = 0; k < n; ++k) one(dst + k * dstride, src + k * sstride);
    }
}

template <class T>
void copy_items(bool msb, uint8_t* dst, size_t dstride, const uint8_t* src, size_t sstride, size_t n) {
    if (msb) copy_items<T, true>(dst, dstride, src, sstride, n);
    else copy_items<T, false>(dst, dstride, src, sstride, n);
}

// Whether 64 bytes at a and b are equal, compared in whole words.
bool same_words(const uint8_t* a, const uint8_t* b) {
    uint64_t diff = 0;
    for (int w = 0; w < 8; ++w) {
        uint64_t x, y;
        std::memcpy(&x, a + 8 * w, 8);
        std::memcpy(&y, b + 8 * w, 8);
        diff |= x ^ y;
    }
    return diff == 0;
}

// Bit q: item q of the 64 bytes at a and b differs (items of sizeof(T) bytes).
template <class T>
uint64_t changed_mask(const uint8_t* a, const uint8_t* b) {
    constexpr uint32_t group = 64 / sizeof(T);
    uint8_t ne[group];
    for (uint32_t q = 0; q < group; ++q) {
        T x, y;
        std::memcpy(&x, a + q * sizeof(T), sizeof x);
        std::memcpy(&y, b + q * sizeof(T), sizeof y);
        ne[q] = x != y;
    }
    return kn_mask_of_bytes(ne, group);
}

// Equal 64-byte stretches at a and b, at most max of them, before the first
// that differs. Kept apart from the decode loop so that its compare stays in
// registers; most stretches of a compared block are equal.
uint32_t equal_stretches(const uint8_t* a, const uint8_t* b, uint32_t max) {
    uint32_t s = 0;
    for (; s < max && same_words(a, b); ++s, a += 64, b += 64) {
    }
    return s;
}

template <class T>
uint32_t decode(const PlanRun& r, const TagRef* tags, RunSpan span, const uint8_t* data, uint32_t off,
                uint32_t stride, bool msb, uint8_t* prev, uint32_t prev_size, bool refresh, TagRef* list,
                uint8_t* values) {
    constexpr uint32_t size = sizeof(T);
    const TagRef* t = tags + r.first;
    if (prev == nullptr) {
        const uint32_t n = span.to - span.from;
        if (list != nullptr) std::memcpy(list, t + span.from, size_t{n} * sizeof(TagRef));
        copy_items<T>(msb, values, size, data + off, stride, n);
        return n;
    }
    // Compare mode: contiguous items go 64 bytes at a time, an unchanged
    // stretch skipped whole, a changed one taken by a mask of its changed
    // items; the rest item by item. Bytes beyond the copy of the last block
    // count as changed.
    constexpr uint32_t stretch = 64;
    constexpr uint32_t group = stretch / size;
    // A run's tags are consecutive: item k's is computed, not looked up.
    const TagRef first_tag = t[0];
    auto tag_of = [&](uint32_t k) {
        return TagRef{first_tag.type, static_cast<uint16_t>(first_tag.index + k)};
    };
    uint32_t n = 0;
    for (uint32_t k = span.from; k < span.to;) {
        if (stride == size && off + stretch <= prev_size && k + group <= span.to) {
            const uint32_t room = std::min((prev_size - off) / stretch, (span.to - k) / group);
            const uint32_t same = equal_stretches(prev + off, data + off, room);
            k += same * group;
            off += same * stretch;
            if (same == room) continue;
            for (uint64_t m = changed_mask<T>(prev + off, data + off); m != 0; m &= m - 1) {
                const auto q = static_cast<uint32_t>(std::countr_zero(m));
                list[n] = tag_of(k + q);
                store<T>(values + size_t{n} * size, load<T>(data + off + q * size, msb), false);
                ++n;
            }
            if (refresh) std::memcpy(prev + off, data + off, stretch);
            k += group;
            off += stretch;
            continue;
        }
        const bool inside = off + size <= prev_size;
        if (!inside || std::memcmp(prev + off, data + off, size) != 0) {
            if (refresh && inside) std::memcpy(prev + off, data + off, size);
            list[n] = tag_of(k);
            store<T>(values + size_t{n} * size, load<T>(data + off, msb), false);
            ++n;
        }
        ++k;
        off += stride;
    }
    return n;
}

template <class T>
void encode(const PlanRun& r, const BlockDef* b, uint8_t* data, uint32_t off, uint32_t stride,
            uint32_t bytes, bool msb) {
    constexpr uint32_t size = sizeof(T);
    const uint8_t* values = b->item_values + b->item_offsets[r.first];
    // The items whose bytes lie within `bytes`, counted before the loop so
    // that the loop itself has no exit but its count.
    const uint32_t fit = off + size <= bytes ? (bytes - off - size) / stride + 1 : 0;
    copy_items<T>(msb, data + off, stride, values, size, std::min(r.count, fit));
}

}  // namespace

namespace {

// The block's item tags as runs, kept only when there are at most a quarter
// as many runs as items: a block of scattered tags keeps its plain list and
// costs no memory more. False when memory ran out.
bool build_tag_runs(ConvContext& cx, BlockDef* b) {
    if (b->item_tags == nullptr) return true;
    uint32_t n = 0;
    for (uint32_t i = 0; i < b->item_count; ++n) i += kn_tag_run_length(b->item_tags, i, b->item_count, 0xFFFF);
    if (n == 0 || n > b->item_count / 4) return true;
    b->tag_runs = cx.alloc ? static_cast<KnTagRun*>(cx.alloc(size_t{n} * sizeof(KnTagRun))) : nullptr;
    if (!b->tag_runs) return false;
    uint32_t r = 0;
    for (uint32_t i = 0; i < b->item_count; ++r) {
        const uint32_t len = kn_tag_run_length(b->item_tags, i, b->item_count, 0xFFFF);
        b->tag_runs[r] = KnTagRun{b->item_tags[i], static_cast<uint16_t>(len)};
        i += len;
    }
    b->tag_run_count = n;
    return true;
}

}  // namespace

bool conv_plan_build(ConvContext& cx, BlockDef* b) {
    if (cx.release) {
        cx.release(b->plan);
        cx.release(b->tag_runs);
    }
    b->plan = nullptr;
    b->plan_run_count = 0;
    b->plan_messages = 0;
    b->plan_all_fast = 0;
    b->tag_runs = nullptr;
    b->tag_run_count = 0;
    if (!build_tag_runs(cx, b)) return false;
    std::vector<PlanRun> runs;
    const ItemDef* items = b->items;
    for (uint32_t i = 0; i < b->item_count;) {
        if (items[i].tag_type == TT_MESSAGE) b->plan_messages = 1;
        const uint8_t kind = fast_kind(items[i]);
        PlanRun r{i, 1, items[i].offset, 1, kind};
        uint32_t j = i + 1;
        if (kind != RUN_ITEMS) {
            // Evenly spaced, consecutive tags, one kind, and no address past 65535.
            if (j < b->item_count && items[j].offset > items[i].offset) r.step = static_cast<uint16_t>(items[j].offset - items[i].offset);
            while (j < b->item_count && fast_kind(items[j]) == kind &&
                   uint32_t{items[j - 1].offset} + r.step == items[j].offset &&
                   b->item_tags[j].type == b->item_tags[i].type &&
                   b->item_tags[j].index == b->item_tags[j - 1].index + 1)
                ++j;
        } else {
            while (j < b->item_count && fast_kind(items[j]) == RUN_ITEMS) {
                if (items[j].tag_type == TT_MESSAGE) b->plan_messages = 1;
                ++j;
            }
        }
        r.count = j - i;
        runs.push_back(r);
        i = j;
    }
    if (runs.empty()) return true;
    b->plan_all_fast = std::none_of(runs.begin(), runs.end(), [](const PlanRun& r) { return r.kind == RUN_ITEMS; });
    b->plan = cx.alloc ? static_cast<PlanRun*>(cx.alloc(runs.size() * sizeof(PlanRun))) : nullptr;
    if (!b->plan) return false;
    std::copy(runs.begin(), runs.end(), b->plan);
    b->plan_run_count = static_cast<uint32_t>(runs.size());
    return true;
}

RunSpan conv_run_span(const PlanRun& r, uint32_t base, uint32_t end, uint32_t sub, unsigned u,
                      uint32_t carried) {
    const int64_t o = r.offset, s = r.step, n = r.count;
    const int64_t ext = conv_run_extent(r);
    auto ceil_div = [](int64_t a, int64_t d) { return a <= 0 ? 0 : (a + d - 1) / d; };
    int64_t from = ceil_div(int64_t{base} - o, s);
    // a < end.
    int64_t to = std::min(n, ceil_div(int64_t{end} - o, s));
    // (a - sub) * u + ext <= carried, i.e. a <= sub + (carried - ext) / u.
    if (int64_t{carried} < ext) {
        to = 0;
    } else {
        const int64_t last = int64_t{sub} + (int64_t{carried} - ext) / u;
        to = std::min(to, last < o ? 0 : (last - o) / s + 1);
    }
    if (to < from) to = from;
    return RunSpan{static_cast<uint32_t>(std::min(from, n)), static_cast<uint32_t>(std::min(to, n))};
}

uint32_t conv_run_decode(const PlanRun& r, const BlockDef* b, RunSpan span, const uint8_t* data,
                         uint32_t off, uint32_t stride, bool msb_first, uint8_t* prev,
                         uint32_t prev_size, bool refresh, TagRef* list, uint8_t* values) {
    if (r.kind == RUN_LONGS)
        return decode<uint32_t>(r, b->item_tags, span, data, off, stride, msb_first, prev, prev_size, refresh, list, values);
    return decode<uint16_t>(r, b->item_tags, span, data, off, stride, msb_first, prev, prev_size, refresh, list, values);
}

void conv_run_encode(const PlanRun& r, const BlockDef* b, uint8_t* data, uint32_t off,
                     uint32_t stride, uint32_t bytes, bool msb_first) {
    if (r.kind == RUN_LONGS)
        encode<uint32_t>(r, b, data, off, stride, bytes, msb_first);
    else
        encode<uint16_t>(r, b, data, off, stride, bytes, msb_first);
}
