// Blocks compiled at load: a block's items as runs that the update, the
// compare and the block write handle in tight loops instead of item by item.
#pragma once

#include <cstdint>

#include "conv/context.h"
#include "kernel/kernel.h"

struct BlockDef;

// How a run is handled: item by item with the general decoder and encoder,
// or in one loop for word items of analog tags or long items of long tags.
constexpr uint8_t RUN_ITEMS = 0;
constexpr uint8_t RUN_WORDS = 1;
constexpr uint8_t RUN_LONGS = 2;

// Items first .. first + count - 1 of a block. In a word or long run item k
// lies at unit address offset + k * step and has tag item_tags[first] + k.
struct PlanRun {
    uint32_t first;
    uint32_t count;
    uint16_t offset;
    uint16_t step;
    uint8_t kind;
};

// The items k of a fast run that lie inside a received range: [from, to).
struct RunSpan {
    uint32_t from;
    uint32_t to;
};

// Builds the block's plan from its items (again whenever their layout changed);
// false when memory ran out (the block then has no plan and goes item by item).
// It also lists the block's item tags as runs (BlockDef::tag_runs) when they
// make few.
bool conv_plan_build(ConvContext& cx, BlockDef* b);

// Bytes a fast run's item covers, and its value in a packed list.
inline uint32_t conv_run_extent(const PlanRun& r) { return r.kind == RUN_LONGS ? 4 : 2; }

// Items of a fast run whose unit address a lies in [base, end) and whose
// bytes, from (a - sub) * u on, lie inside the first `carried` data bytes.
RunSpan conv_run_span(const PlanRun& r, uint32_t base, uint32_t end, uint32_t sub, unsigned u,
                      uint32_t carried);
// Whether that span is the whole run: the same test without its divisions,
// for a reply that usually carries every item.
inline bool conv_run_whole(const PlanRun& r, uint32_t base, uint32_t end, uint32_t sub, unsigned u,
                           uint32_t carried) {
    const uint64_t last = r.offset + uint64_t{r.count - 1} * r.step;
    return r.count > 0 && r.offset >= base && last < end && (last - sub) * u + conv_run_extent(r) <= carried;
}

// Decodes items [span.from, span.to) of a fast run whose first item of the
// span starts at data + off, items `stride` bytes apart, into packed values
// and their tags into list. With prev (compare mode), items whose bytes lie
// within prev_size bytes and equal those of prev are left out; with refresh,
// the bytes of the items taken are copied into prev, so that prev then
// matches data over every item inside prev_size. Returns the number of
// values written. Without prev, list may be null: the tags are not listed.
uint32_t conv_run_decode(const PlanRun& r, const BlockDef* b, RunSpan span, const uint8_t* data,
                         uint32_t off, uint32_t stride, bool msb_first, uint8_t* prev,
                         uint32_t prev_size, bool refresh, TagRef* list, uint8_t* values);

// Encodes items of a fast run from the block's packed item values into data:
// item k at off + k * stride, only while its bytes lie within `bytes`.
void conv_run_encode(const PlanRun& r, const BlockDef* b, uint8_t* data, uint32_t off,
                     uint32_t stride, uint32_t bytes, bool msb_first);
