// Item tables: the items of a block from tesmora.ct.
#pragma once

#include <cstdint>

#include "kernel/kernel.h"

struct CtFile;
struct DataSet;

void item_load_table(CtFile* f);
DataSet* item_find_data_set(const TagRef* tag);
