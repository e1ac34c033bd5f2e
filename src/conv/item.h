// Item tables: the items of a block from tesmora.ct.
#pragma once

#include <cstdint>

#include "kernel/kernel.h"

struct CtFile;
struct DataSet;

void item_load_table(CtFile* f);
DataSet* item_find_data_set(const TagRef* tag);
uint32_t item_array_remaining(const char* tag_name, const char* tag_dims);
// The bit descriptor an item of data type `code` and bit number or length
// `bit` starts with, before the partner's answer fits it to its units.
uint16_t item_bit_desc(uint16_t code, uint16_t bit);
