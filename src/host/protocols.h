// The kinds of communication task an application may describe, one row
// each: the description's section, the file tesmora-ct build writes for the
// kind into the application directory, the program that runs them beside a
// shared kernel, and the front end's service that runs them beside the task
// on the embedded kernel. The front end, tesmora-ct and the tools find them
// here; the task knows none of them (it speaks to every kind through its
// mailbox).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "host/frontend.h"
#include "modbus/modbus_file.h"
#include "partner/partner_file.h"

class ConsoleSession;

// What a kind's service starts from.
struct ProtocolRun {
    KernelDirectory& kernel;
    ConsoleSession& session;  // the partners are the console's (mem, poke, receive, fail)
    std::string flapp;        // "": none here (beside a shared kernel the kind's tool runs them)
};

struct ProtocolKind {
    const char* key;        // the description's sections: [[key]]
    const char* file;       // in the application directory
    const char* file_noun;  // that file, as messages call it
    const char* tool;       // runs them beside a shared kernel
    std::unique_ptr<FrontendService> (*service)(const ProtocolRun& run);
};

std::unique_ptr<FrontendService> protocol_partner_service(const ProtocolRun& run);
std::unique_ptr<FrontendService> protocol_modbus_service(const ProtocolRun& run);

enum ProtocolId : size_t { PROTOCOL_PARTNER, PROTOCOL_MODBUS, PROTOCOL_COUNT };

inline constexpr ProtocolKind PROTOCOLS[PROTOCOL_COUNT] = {
    {"partner", PARTNER_FILE, "partner file", "tesmora-partner", protocol_partner_service},
    {"modbus", MB_FILE, "Modbus file", "tesmora-modbus", protocol_modbus_service},
};

// Starts the tasks of the kind's file in `flapp` when there is one: "" on
// success (or without a file), else what is wrong (then none runs).
std::string protocol_start_partners(PartnerSet& set, const std::string& flapp);
std::string protocol_start_modbus(ModbusSet& set, const std::string& flapp);
