// Device templates of an application description: `[[template]]` holds the
// tags, block tables and the Modbus server of one kind of device, with
// "{prefix}" in its names; each `[[instance]]` of it becomes those sections
// with its own prefix, unit id, host or device and start address offset, as
// if they had been written out. The reader checks the expanded description
// as any other.
#pragma once

#include <string>
#include <vector>

#include <toml++/toml.h>

// Where an expanded section came from: its path in the expanded description
// ("tag[12]", "block_table[3]", "modbus[0].server[4]") and the instance.
struct TemplateOrigin {
    std::string path;
    std::string instance;  // "instance M3 of template meter"
};

// Whether the description has templates or instances to expand.
inline bool describe_has_templates(const toml::table& root) {
    return root.get("template") != nullptr || root.get("instance") != nullptr;
}

// Replaces the templates and instances of `root` (parsed from `file`) by
// what they expand to. Every expanded node keeps its place in the file: the
// template's line, or the instance's for what the instance gives. Problems
// go to `errors`; false when there were any.
bool describe_expand_templates(toml::table& root, const std::string& file, std::vector<TemplateOrigin>& origins,
                               std::vector<std::string>& errors);

// Names the instance in each error about a section it expanded to.
void describe_name_instances(const std::vector<TemplateOrigin>& origins, std::vector<std::string>& errors,
                             size_t from);
