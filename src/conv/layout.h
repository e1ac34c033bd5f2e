// Fitting a block's items to the unit size of its partner: bits beyond a
// unit and array elements wider than a unit move, and the block grows to
// reach them; the plan is compiled again.
#pragma once

#include <cstdint>

#include "conv/context.h"

struct DataSet;

// The unit size a bit description names (1, 2, 4, 8), or -1.
int conv_unit_of_bit_desc(uint16_t bit_desc);

// By the control word of the data set's current data (the partner's answer).
int conv_fit_items(ConvContext& cx, DataSet* ds);
