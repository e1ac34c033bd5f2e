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

// The name of the element a reference gives ("" when no declaration holds it).
std::string describe_tag_name(const AppDescription& app, TagRef ref);
// Checks one tag field (node `n`, string or absent) of a communication task's
// table: a declared tag, and a mailbox or not as `mailbox` asks.
void describe_check_tag(const AppDescription& app, const std::string& file, const toml::node* n,
                        const std::string& field, bool mailbox, std::vector<std::string>& errors);
