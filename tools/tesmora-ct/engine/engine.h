// tesmora-ct decode and encode: the conversion engine on its own, with the
// configuration reader and the message files of the platform: the items of
// one block decoded from raw bytes, or encoded into them, as the task does.
// The library links the configuration layer and what lies below it
// (the conversion engine, the date and time conversions), nothing of the
// exchange or the task.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

struct EngineOptions {
    std::string app;       // application directory (ct/, DOMAIN/ct/tesmora.ct, msg/)
    std::string block;     // block name
    std::string domain;    // empty: the application's one domain with a tesmora.ct
    std::string platform;  // platform directory with msg/ (the message files)
    // The partner's conventions, as its answer to the query gives them.
    unsigned unit_size = 2;
    bool msb_first = false;
    bool bits_from_msb = false;
    bool bits_from_one = false;
    std::optional<unsigned> offset;  // decode: unit address of the first byte
    // The partner's data set start, as its answer to the query gives it: in
    // a bit-unit block of address mode 1 a bit's place in its byte counts
    // from it. Default: the unit address of the first byte.
    std::optional<unsigned> start;
    std::vector<std::string> args;   // decode: hex bytes; encode: NAME=VALUE
};

// Each returns the process's exit status: 0, 1 for an application that cannot
// be read, 2 for arguments that do not fit it.
int engine_decode(const EngineOptions& opt, std::ostream& out, std::ostream& err);
int engine_encode(const EngineOptions& opt, std::ostream& out, std::ostream& err);
