// What a block's status value means, as the faces show it beside the
// status and beside a value whose quality it made bad or stale.
#pragma once

#include <string>

std::string host_status_text(int status);
