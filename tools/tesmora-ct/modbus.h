// The `[[modbus]]` sections of an application description: Modbus
// communication tasks that tesmora starts beside the task.
#pragma once

#include <string>
#include <vector>

#include <toml++/toml.h>

#include "describe.h"

// Reads the Modbus tasks under `path` of `file` into app.modbus, checking
// that their mailboxes and data set tags are declared tags of the right
// types and that no partner serves the same mailbox. A task without
// reply_mailbox answers to the description's `mailbox`. Problems go to
// `errors`, one line each with file, line, field and value.
void describe_modbus(const toml::node& node, const std::string& path, const std::string& file,
                     AppDescription& app, std::vector<std::string>& errors);
