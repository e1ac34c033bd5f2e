// The partner file: the simulated communication partners of an application,
// as `tesmora-ct build` writes them into {FLAPP}/partners.toml and the front
// end reads them. The same reader takes the `[[partner]]` sections of an
// application description, so both report problems the same way.
#pragma once

#include <string>
#include <vector>

#include <toml++/toml.h>

#include "partner/partner.h"

// Name of the partner file inside the application directory.
constexpr const char* PARTNER_FILE = "partners.toml";

// Reads the array of `[[partner]]` tables `node` (found under `path` in
// `file`). `default_reply` is the reply mailbox of a partner that names none
// (empty: reply_mailbox is required). Appends one line per problem to
// `errors`, each naming the file, line, field and value; returns true when
// none was found. Tags are not looked up here.
bool partner_parse(const toml::node& node, const std::string& file, const std::string& path,
                      const std::string& default_reply, std::vector<PartnerConfig>& out,
                      std::vector<std::string>& errors);

// Reads a partner file. Besides `partner` the file holds nothing.
bool partner_file_read(const std::string& file, std::vector<PartnerConfig>& out,
                          std::vector<std::string>& errors);

// The text of a partner file holding `partners`, every default written out;
// `source` names what it was made from (a comment line).
std::string partner_file_text(const std::vector<PartnerConfig>& partners,
                                 const std::string& source);
