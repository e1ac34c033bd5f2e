/*
 * Turns the templates and instances of a description into ordinary tag, block table and Modbus
 * server sections, by editing the parsed tree in place. All templates and instances are checked
 * first, and nothing is placed if that adds an error. For each instance the file is then parsed
 * again, and the template in that copy gets the instance's prefix and address offset before its
 * sections move to the ends of the description's arrays. Each move records the section's new path
 * beside the instance and template it came from. Once later checks have added their errors, these
 * records serve to replace such paths in the error lines.
 */
#include "templates.h"

#include <map>
#include <optional>

#include "describe/toml_read.h"

namespace {

constexpr std::string_view PREFIX_MARK = "{prefix}";

// One instance as its table gives it, checked.
struct Instance {
    // Positions, not pointers: they are looked up again in the fresh copy of the file that each
    // instance is placed from.
    size_t index;         // in the instance array
    size_t template_index;
    std::string template_name;
    std::string prefix;
    // Empty if the instance names no task; the description must then have exactly one.
    std::optional<std::string> modbus;  // the task its server joins
    int64_t address_offset = 0;
};

// Works through tables and arrays to any depth, but changes string values only; keys keep the
// mark.
void substitute(toml::node& n, const std::string& prefix) {
    if (auto* s = n.as_string()) {
        std::string& v = s->get();
        // The search goes on behind the inserted prefix, so a prefix that itself holds the mark
        // cannot loop forever. With prefix "P1", "{prefix}_run" becomes "P1_run" and the search
        // resumes at position 2.
        for (size_t at = v.find(PREFIX_MARK); at != std::string::npos; at = v.find(PREFIX_MARK, at + prefix.size()))
            v.replace(at, PREFIX_MARK.size(), prefix);
    } else if (auto* t = n.as_table()) {
        for (auto&& [k, v] : *t) substitute(v, prefix);
    } else if (auto* a = n.as_array()) {
        for (auto& v : *a) substitute(v, prefix);
    }
}

// A missing node, or one that is not an integer, is left as it is.
void add_offset(toml::node* n, int64_t offset) {
    if (auto* i = n ? n->as_integer() : nullptr) i->get() += offset;
}

// Makes an empty array where the key is absent, so that callers can append at once and take its
// size as the index of the next element.
toml::array& array_at(toml::table& t, const char* key) {
    if (!t.get(key)) t.insert(key, toml::array{});
    return *t.get(key)->as_array();
}

class Expander : TomlReader {
public:
    Expander(const std::string& file, std::vector<std::string>& errors) : TomlReader(file, errors) {}

    bool expand(toml::table& root, std::vector<TemplateOrigin>& origins);

private:
    std::map<std::string, size_t> read_templates(const toml::table& root);
    std::vector<Instance> read_instances(const toml::table& root, const std::map<std::string, size_t>& templates);
    void place(toml::table& root, toml::table& tmpl, toml::table& inst, const Instance& in,
               std::vector<TemplateOrigin>& origins);
};

// Maps each template name to its position in the array. A template without a usable name is left
// out, but its error stops the expansion anyway.
std::map<std::string, size_t> Expander::read_templates(const toml::table& root) {
    std::map<std::string, size_t> out;
    const toml::node* n = root.get("template");
    if (!n) return out;
    const toml::array* a = tables(*n, "template");
    if (!a) return out;
    for (size_t i = 0; i < a->size(); ++i) {
        const toml::table& t = *a->get(i)->as_table();
        const std::string path = "template[" + std::to_string(i) + "]";
        check_keys(t, path, {"name", "tag", "block_table", "server"});
        // Called only for the errors it reports: place() later takes every element of these arrays
        // as a table without asking.
        for (const char* key : {"tag", "block_table"})
            if (const toml::node* s = t.get(key)) tables(*s, join(path, key));
        if (const toml::node* s = t.get("server"); s && !s->is_table())
            error_value(*s, path + ".server", "must be a table (the Modbus server of one device), not " + kind_of(*s));
        auto name = string(t, path, "name", true);
        if (!name) continue;
        // emplace keeps the first template of a name; the second is reported.
        if (!out.emplace(*name, i).second) error_value(*t.get("name"), path + ".name", "duplicate template name");
    }
    return out;
}

// Returns the instances that passed every check. One with a problem is dropped but the loop goes
// on, so a single run reports the problems of all of them.
std::vector<Instance> Expander::read_instances(const toml::table& root,
                                               const std::map<std::string, size_t>& templates) {
    std::vector<Instance> out;
    const toml::node* n = root.get("instance");
    if (!n) return out;
    const toml::array* a = tables(*n, "instance");
    if (!a) return out;
    std::map<std::string, size_t> prefixes;
    for (size_t i = 0; i < a->size(); ++i) {
        const toml::table& t = *a->get(i)->as_table();
        const std::string path = "instance[" + std::to_string(i) + "]";
        check_keys(t, path, {"template", "prefix", "modbus", "unit_id", "host", "port", "device", "address_offset"});
        Instance in{i, 0, {}, {}, {}, 0};
        bool ok = true;
        if (auto name = string(t, path, "template", true)) {
            auto it = templates.find(*name);
            if (it == templates.end()) {
                error_value(*t.get("template"), path + ".template", "no template of this name");
                ok = false;
            } else {
                in.template_index = it->second;
                in.template_name = *name;
            }
        } else {
            ok = false;
        }
        if (auto prefix = string(t, path, "prefix", true)) {
            in.prefix = *prefix;
            // Prefixes must differ, since two instances of one template would otherwise produce
            // the same names. The prefix is entered even if the template name was wrong, so a
            // repeat of it is still found.
            if (!prefixes.emplace(*prefix, i).second) {
                error_value(*t.get("prefix"), path + ".prefix", "another instance has this prefix");
                ok = false;
            }
        } else {
            ok = false;
        }
        // A value that cannot be read leaves in.modbus empty, just like an absent key, so it must
        // fail the instance here or it would pass for "no task named".
        if (t.get("modbus")) {
            in.modbus = string(t, path, "modbus", false);
            ok = ok && in.modbus;
        }
        // The shift is never negative: 0 to 65535.
        if (t.get("address_offset")) {
            auto v = integer(t, path, "address_offset", false, 0, 0xFFFF);
            in.address_offset = v.value_or(0);
            ok = ok && v;
        }
        if (ok) out.push_back(in);
    }
    return out;
}

// Moves the template's sections, its strings given the prefix, into the
// description; what the instance gives moves into its server.
void Expander::place(toml::table& root, toml::table& tmpl, toml::table& inst, const Instance& in,
                     std::vector<TemplateOrigin>& origins) {
    const std::string who = "instance " + in.prefix + " of template " + in.template_name;
    const std::string from = "template[" + std::to_string(in.template_index) + "]";
    // Must come before anything is moved out of the template, and covers its server as well. The
    // instance's own values are not substituted.
    substitute(tmpl, in.prefix);
    if (toml::array* tags = tmpl.get("tag") ? tmpl.get("tag")->as_array() : nullptr) {
        toml::array& to = array_at(root, "tag");
        for (size_t k = 0; k < tags->size(); ++k) {
            // Recorded before the push, while the size is still the index the new element will
            // get: with three tags present, the template's first becomes "tag[3]".
            origins.push_back({"tag[" + std::to_string(to.size()) + "]", who + ": " + from + ".tag[" + std::to_string(k) + "]"});
            to.push_back(std::move(*tags->get(k)->as_table()));
        }
    }
    if (toml::array* bts = tmpl.get("block_table") ? tmpl.get("block_table")->as_array() : nullptr) {
        toml::array& to = array_at(root, "block_table");
        for (size_t k = 0; k < bts->size(); ++k) {
            toml::table& bt = *bts->get(k)->as_table();
            // Items at device addresses move with the device's registers.
            if (toml::array* blocks = bt.get("block") ? bt.get("block")->as_array() : nullptr)
                for (auto& b : *blocks) {
                    toml::table* bl = b.as_table();
                    const toml::node* mode = bl ? bl->get("address_mode") : nullptr;
                    // Only blocks whose address_mode is 1 are shifted; one without the key keeps
                    // its offsets. With an address_offset of 200, an item at 100 moves to 300.
                    if (!mode || mode->value_or<int64_t>(0) != 1) continue;
                    if (toml::array* items = bl->get("item") ? bl->get("item")->as_array() : nullptr)
                        for (auto& it : *items)
                            if (toml::table* item = it.as_table()) add_offset(item->get("offset"), in.address_offset);
                }
            origins.push_back({"block_table[" + std::to_string(to.size()) + "]",
                               who + ": " + from + ".block_table[" + std::to_string(k) + "]"});
            to.push_back(std::move(bt));
        }
    }
    // A template may do without a server; its tags and block tables are in place by now.
    toml::table* server = tmpl.get("server") ? tmpl.get("server")->as_table() : nullptr;
    if (!server) return;
    const std::string ipath = "instance[" + std::to_string(in.index) + "]";
    toml::array* tasks = root.get("modbus") ? root.get("modbus")->as_array() : nullptr;
    size_t task = 0, found = 0;
    // Without a task name from the instance every task matches, so two tasks give found = 2 and
    // the choice is refused as ambiguous.
    for (size_t j = 0; tasks && j < tasks->size(); ++j) {
        const toml::table* t = tasks->get(j)->as_table();
        // A task with no name, or one that is not a string, compares as "".
        const std::string name = t && t->get("task") ? t->get("task")->value_or<std::string>("") : "";
        if (!in.modbus || name == *in.modbus) {
            task = j;
            ++found;
        }
    }
    if (found != 1) {
        // The error points at the instance's modbus key, or at the whole instance if it has none.
        const toml::node* at = inst.get("modbus") ? inst.get("modbus") : static_cast<const toml::node*>(&inst);
        error(at, ipath + ".modbus",
              in.modbus ? "no [[modbus]] task named \"" + *in.modbus + "\""
                        : std::string(found == 0 ? "no [[modbus]] task for the template's server"
                                                 : "several [[modbus]] tasks: name the one its server joins"));
        return;
    }
    if (!server->get("name")) server->insert("name", in.prefix);
    // The data sets move by the same amount as the items above, which keeps items inside them:
    // start 0 and offset 5 become 200 and 205 with a shift of 200.
    if (toml::array* sets = server->get("data_set") ? server->get("data_set")->as_array() : nullptr)
        for (auto& d : *sets)
            if (toml::table* ds = d.as_table()) add_offset(ds->get("start"), in.address_offset);
    // An instance's device replaces the template's host and port, and its host replaces the
    // template's device, so the template's kind of connection does not linger beside the
    // instance's. This runs before the instance's values go in; afterwards it would erase those
    // too. A port alone leaves the template's host in place.
    if (inst.get("device")) {
        server->erase("host");
        server->erase("port");
    }
    if (inst.get("host")) server->erase("device");
    for (const char* key : {"unit_id", "host", "port", "device"})
        if (toml::node* v = inst.get(key)) {
            // The instance's own node, so that a problem points at the instance's line.
            v->visit([&](auto& value) { server->insert_or_assign(key, std::move(value)); });
        }
    toml::array& servers = array_at(*tasks->get(task)->as_table(), "server");
    origins.push_back({"modbus[" + std::to_string(task) + "].server[" + std::to_string(servers.size()) + "]",
                       who + ": " + from + ".server"});
    // Last, because it empties the template's server table.
    servers.push_back(std::move(*server));
}

bool Expander::expand(toml::table& root, std::vector<TemplateOrigin>& origins) {
    // A description without templates is left untouched and its file is not parsed again.
    if (!describe_has_templates(root)) return true;
    // The list may already hold errors from earlier steps, so success is judged by growth, not by
    // emptiness.
    const size_t before = errors_.size();
    const std::map<std::string, size_t> templates = read_templates(root);
    const std::vector<Instance> instances = read_instances(root, templates);
    // Stops while the description is still unchanged; place() relies on the checks having passed.
    if (errors_.size() != before) return false;
    for (const Instance& in : instances) {
        // A fresh copy of the file for each instance: a parsed node keeps its
        // place in the file, a copied one would not.
        std::optional<toml::table> fresh = TomlReader::parse_file(file_, errors_);
        if (!fresh) return false;
        // The positions were taken from the description's tree and hold here because the copy
        // comes from the same file.
        toml::table& tmpl = *fresh->get("template")->as_array()->get(in.template_index)->as_table();
        toml::table& inst = *fresh->get("instance")->as_array()->get(in.index)->as_table();
        place(root, tmpl, inst, in, origins);
    }
    // Only ordinary sections remain for the readers that follow. An instance that failed in
    // place() does not stop the others, so this is reached with errors too and the result tells.
    root.erase("template");
    root.erase("instance");
    return errors_.size() == before;
}

}  // namespace

bool describe_expand_templates(toml::table& root, const std::string& file, std::vector<TemplateOrigin>& origins,
                               std::vector<std::string>& errors) {
    return Expander(file, errors).expand(root, origins);
}

// Rewrites error lines from index `from` on; earlier ones stay as they are. For example ":
// tag[3].type" becomes ": instance P1 of template pump: template[0].tag[0].type".
void describe_name_instances(const std::vector<TemplateOrigin>& origins, std::vector<std::string>& errors,
                             size_t from) {
    for (size_t e = from; e < errors.size(); ++e) {
        std::string& line = errors[e];
        for (const TemplateOrigin& o : origins) {
            const std::string mark = ": " + o.path;
            const size_t at = line.find(mark);
            if (at == std::string::npos) continue;
            const size_t end = at + mark.size();
            // The path must end here or go on into a field, an index or the message; otherwise it
            // is only part of a longer word.
            if (end < line.size() && line[end] != '.' && line[end] != '[' && line[end] != ' ' && line[end] != ':')
                continue;
            line.replace(at, mark.size(), ": " + o.instance);
            // One replacement per line: the first matching origin wins, and the text it puts in is
            // not searched again.
            break;
        }
    }
}
