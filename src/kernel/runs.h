// Runs of consecutive tags in a list, and masks of which values changed:
// what the kernels' multi-tag calls and the task's compiled runs both work
// with.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "kernel/kernel.h"

// Entries from i on (below limit, at most max) that name consecutive tags of
// one type; a run never passes index 65535.
inline uint32_t kn_tag_run_length(const TagRef* tags, uint32_t i, uint32_t limit, uint32_t max) {
    // Type word low, index word high: the next tag is one index word on.
    constexpr uint32_t ONE = uint32_t{1} << 16;
    uint32_t next;
    std::memcpy(&next, &tags[i], sizeof next);
    const uint32_t end = std::min({limit, i + max, i + (0x10000u - tags[i].index)});
    uint32_t j = i + 1;
    next += ONE;
    if (j >= end) return 1;
    uint32_t second;
    std::memcpy(&second, &tags[j], sizeof second);
    if (second != next) return 1;  // a tag on its own, as compare mode writes them
    // Blocks of entries while they all follow on, compared with the tags they
    // should name in a loop without an early exit, which the compiler turns
    // into vector code (a memcmp call per eight entries cost more).
    constexpr uint32_t BLOCK = 32;
    if (j + BLOCK <= end) {
        uint32_t want[BLOCK];
        for (uint32_t q = 0; q < BLOCK; ++q) want[q] = next + q * ONE;
        while (j + BLOCK <= end) {
            uint32_t got[BLOCK];
            std::memcpy(got, &tags[j], sizeof got);
            uint32_t diff = 0;
            for (uint32_t q = 0; q < BLOCK; ++q) diff |= got[q] ^ want[q];
            if (diff != 0) break;
            for (uint32_t& w : want) w += BLOCK * ONE;
            j += BLOCK;
            next += BLOCK * ONE;
        }
    }
    for (; j < end; ++j, next += ONE) {
        uint32_t t;
        std::memcpy(&t, &tags[j], sizeof t);
        if (t != next) break;
    }
    return j - i;
}

// Bit k: byte k (0 or 1) of ne, for len bytes (at most 64; ne padded with
// zeros to a multiple of 8). Eight bytes at a time make one byte of the mask.
inline uint64_t kn_mask_of_bytes(const uint8_t* ne, uint32_t len) {
    uint64_t mask = 0;
    for (uint32_t g = 0; g < len; g += 8) {
        uint64_t x;
        std::memcpy(&x, ne + g, sizeof x);
        // Byte i (0 or 1) of x becomes bit i of the top byte.
        mask |= ((x * 0x0102040810204080ull) >> 56) << g;
    }
    return mask;
}
