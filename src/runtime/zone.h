// The machine's own time zone for the stamps of console and log lines.
#pragma once

#include <string>
#include <string_view>

#include <date/tz.h>

// The zone of the zone file (/etc/localtime, or the file named by
// TESMORA_ZONE_FILE, which tests set), as the time-zone library knows it;
// null with *why when it cannot be told or its file is damaged (the stamps
// are then UTC). The file is checked before the library loads it: the
// library's loader does not survive every damaged file.
const date::time_zone* task_machine_zone(std::string* why);

// Whether `bytes` hold a time-zone file the loader can take: the layout of
// its header, blocks and footer, indices inside their tables, transitions
// in order.
bool task_zone_file_sound(std::string_view bytes);
