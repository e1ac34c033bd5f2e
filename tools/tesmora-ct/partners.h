// The `[[partner]]` sections of an application description: simulated
// communication partners that tesmora starts beside the task.
#pragma once

#include <string>
#include <vector>

#include <toml++/toml.h>

#include "describe.h"

// Reads the partners under `path` of `file` into app.partners, checking that
// their mailboxes and data set tags are declared tags of the right types. A
// partner without reply_mailbox answers to the description's `mailbox`.
// Problems go to `errors`, one line each with file, line, field and value.
void describe_partners(const toml::node& node, const std::string& path, const std::string& file,
                       AppDescription& app, std::vector<std::string>& errors);
