// Items against the data sets that serve their blocks: where the description
// itself gives a block's data set (a simulated partner's or a Modbus task's),
// every item must lie inside it, as the task will place it once the data
// set's answer has fitted the items to its units.
#pragma once

#include <string>
#include <vector>

#include "describe.h"

// Checks the items of `app`, read without error from `file`; one line per
// item that does not fit goes to `errors`, naming the place of its offset,
// the block, the item, its offset and the data set's size.
void describe_check_fit(const std::string& file, const AppDescription& app, std::vector<std::string>& errors);
