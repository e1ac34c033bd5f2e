// The server-side scripts of the Redis kernel. Each runs atomically in the
// server; ARGV[1] is the application's key prefix, the rest as each script
// says. Every script answers an array whose first element is a status: 0,
// -1 (a change wait found nothing), or a kernel error code.
#pragma once

#include <cstddef>

enum RedisScript : size_t {
    RS_DEFINE,    // mode ("all"/"one"), then name, type, dims, capacity, expected index per tag
    RS_TAGS,      // the tag table: name, definition, ... in creation order
    RS_REGISTER,  // name, description, owner token, ttl ms, most tasks, dead owner, writer (1/0)
    RS_BEAT,      // owner token, ttl ms, then id, name, writer per task of the process
    RS_EXIT,      // id
    RS_ATTACH,    // id
    RS_READ,      // id, early error, late error, tag list, each tag's index in decimal
    RS_WRITE,     // id, check task, early error, late error, force, writer, token, tag list, values,
                  // each tag's index and its flag (type * 65536 + index) in decimal
    RS_FLAGS,     // id, "set"/"clear", early error, tag list
    RS_WAIT,      // id, block, start, early error, stop, signal, slot usable, tag list
    RS_MAILBOX,   // id, op, late error, type, index, op arguments...
    RS_TASKS,     // (none): id, name, description, alive per registered task
    RS_QUALITY,   // id, state, status, token, then type, first index, count per run in decimal
    RS_COUNT
};

// The Lua source of each script.
const char* redis_script_source(RedisScript s);
