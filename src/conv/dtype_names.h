// Readable names of the item data type codes: the DTYPE_ names in lower
// case without their prefix ("bit", "bcd_word", "time3").
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// The code of a name (exact, lower case), or nothing.
std::optional<uint16_t> conv_dtype_from_name(std::string_view name);
// The name of a code of the table, or nullptr.
const char* conv_dtype_name(uint16_t code);
