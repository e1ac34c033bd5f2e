// The Modbus file: the Modbus tasks of an application, as `tesmora-ct build`
// writes them into {FLAPP}/modbus.toml and tesmora reads them. The same
// reader takes the `[[modbus]]` sections of an application description, so
// both report problems the same way (file, line, column, field and value).
#pragma once

#include <string>
#include <vector>

#include <toml++/toml.h>

#include "modbus/modbus.h"

// Name of the Modbus file inside the application directory.
constexpr const char* MB_FILE = "modbus.toml";

// Reads the array of `[[modbus]]` tables `node` (found under `path` in
// `file`). `default_reply` is the reply mailbox of a task that names none
// (empty: reply_mailbox is required). Appends one line per problem to
// `errors`; true when none was found. Tags are not looked up here.
bool mb_parse(const toml::node& node, const std::string& file, const std::string& path,
              const std::string& default_reply, std::vector<MbConfig>& out, std::vector<std::string>& errors);

// Reads a Modbus file. Besides `modbus` the file holds nothing.
bool mb_file_read(const std::string& file, std::vector<MbConfig>& out, std::vector<std::string>& errors);

// The text of a Modbus file holding `tasks`, every default written out;
// `source` names what it was made from (a comment line).
std::string mb_file_text(const std::vector<MbConfig>& tasks, const std::string& source);
