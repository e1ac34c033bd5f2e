/*
 * Translates item data type codes to readable names and back through one table, so both directions
 * agree.
 */
#include "conv/dtype_names.h"

#include "conv/records.h"

namespace {

// Indexed by code; entry 0 is no type.
constexpr const char* NAMES[DTYPE_MAX + 1] = {
    nullptr,      "bit",          "low_byte",      "high_byte",    "word",
    "long",       "double",       "string",        "float",        "float_exp8",
    "bcd_word",   "byte",         "decade",        "word14",       "signed_field",
    "long_swapped", "float_swapped", "fixed_1_14", "bcd_byte",     "bcd_word_b",
    "bcd_long",   "seconds",      "time0",         "time1",        "time2",
    "time3",      "time4",        "time5",         "time6",        "time7",
    "time8",      "time9",
};
// The table goes by position, so a renumbered code would shift names silently; these checks stop
// the build instead.
static_assert(DTYPE_TIME0 == 22 && DTYPE_TIME9 == 31 && DTYPE_SECONDS == 21);

}  // namespace

std::optional<uint16_t> conv_dtype_from_name(std::string_view name) {
    // Starts at 1 because entry 0 is null and can't be compared with a string view.
    for (uint16_t code = 1; code <= DTYPE_MAX; ++code) {
        if (name == NAMES[code]) return code;
    }
    return std::nullopt;
}

const char* conv_dtype_name(uint16_t code) {
    return code >= 1 && code <= DTYPE_MAX ? NAMES[code] : nullptr;
}
