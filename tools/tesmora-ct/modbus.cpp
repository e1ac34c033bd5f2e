/*
 * Reads the Modbus tasks of a description in two passes over the same TOML node. mb_parse first
 * builds the task list, then the tables are walked again to check each tag name against the
 * declared tags, using the helpers shared with the partner sections. Both passes append to one
 * error list, and the tasks reach app.modbus only if neither added anything. The tags, the task
 * mailbox and the partners must already be in `app`.
 */
#include "modbus.h"

#include "describe/toml_read.h"
#include "modbus/modbus_file.h"
#include "partners.h"

void describe_modbus(const toml::node& node, const std::string& path, const std::string& file,
                     AppDescription& app, std::vector<std::string>& errors) {
    const std::string task_mailbox = app.mailbox == NO_TAG ? "" : describe_tag_name(app, app.mailbox);
    // `errors` may already hold problems from other sections, so success is judged by whether it
    // grows from this size.
    const size_t before = errors.size();
    std::vector<MbConfig> tasks;
    // The "?" cannot end up in app.modbus: it is passed only when the description has no task
    // mailbox, and then each task without its own reply_mailbox is reported below.
    mb_parse(node, file, path, task_mailbox.empty() ? "?" : task_mailbox, tasks, errors);
    // Tags are checked on the description itself, so that every field keeps
    // its place in the file.
    const toml::array* a = node.as_array();
    if (!a || !a->is_array_of_tables()) return;
    for (size_t i = 0; i < a->size(); ++i) {
        const toml::table& t = *a->get(i)->as_table();
        const std::string p = path + "[" + std::to_string(i) + "]";
        const toml::node* mbx = t.get("mailbox");
        describe_check_tag(app, file, mbx, p + ".mailbox", true, errors);
        if (mbx && mbx->is_string()) {
            // app.partners must be filled before this runs, or a mailbox shared with a partner
            // goes unnoticed.
            for (const PartnerConfig& partner : app.partners)
                if (partner.mailbox == mbx->as_string()->get())
                    errors.push_back(TomlReader::where(file, mbx) + ": " + p + ".mailbox = \"" + partner.mailbox +
                                     "\": already the mailbox of partner " + partner.task_name);
        }
        if (t.get("reply_mailbox")) describe_check_tag(app, file, t.get("reply_mailbox"), p + ".reply_mailbox", true, errors);
        else if (task_mailbox.empty())
            errors.push_back(TomlReader::where(file, &t) + ": " + p +
                             ".reply_mailbox: missing (and the description names no task mailbox)");
        const toml::array* servers = t.get("server") ? t.get("server")->as_array() : nullptr;
        if (!servers || !servers->is_array_of_tables()) continue;
        for (size_t j = 0; j < servers->size(); ++j) {
            const toml::table& s = *servers->get(j)->as_table();
            const toml::array* sets = s.get("data_set") ? s.get("data_set")->as_array() : nullptr;
            if (!sets || !sets->is_array_of_tables()) continue;
            for (size_t k = 0; k < sets->size(); ++k) {
                const toml::table& d = *sets->get(k)->as_table();
                const std::string q = p + ".server[" + std::to_string(j) + "].data_set[" + std::to_string(k) + "]";
                // A data set without `tag` uses its name as the tag, so the name must then be a
                // declared tag.
                if (d.get("tag")) describe_check_tag(app, file, d.get("tag"), q + ".tag", false, errors);
                else describe_check_tag(app, file, d.get("name"), q + ".name", false, errors);
            }
        }
    }
    if (errors.size() == before) app.modbus = std::move(tasks);
}
