/*
 * Reads the simulated partners of a description and provides the tag lookups that the Modbus and
 * fit checks also use. partner_parse builds the partner list, then a second walk over the TOML
 * tables checks the mailboxes and data set tags against app.tags, so the tags and the task mailbox
 * must be in `app` beforehand. The list is stored only when neither pass reported a problem.
 * Lookups go both ways: from a written name to its declaration, and from a reference back to a
 * name with subscripts.
 */
#include "partners.h"

#include <optional>
#include <sstream>

#include "describe/toml_read.h"
#include "partner/partner_file.h"

namespace {

// Points into app.tags, so it is valid only while that vector is unchanged.
struct Found {
    const TagDecl* decl = nullptr;
};

// The declared tag a name ("NAME", "NAME[3]", "NAME[1][2]") gives, or a
// problem.
std::optional<Found> find_decl(const AppDescription& app, const std::string& text, std::string& why) {
    size_t bracket = text.find('[');
    std::string base = text.substr(0, bracket);
    for (const TagDecl& d : app.tags) {
        if (d.name != base) continue;
        std::vector<uint32_t> subs;
        // Without a bracket the loop does not run and `subs` stays empty, as a plain tag needs.
        for (size_t i = bracket; i != std::string::npos && i < text.size();) {
            size_t close = text.find(']', i);
            // A subscript needs one to five digits and nothing else between its brackets. The
            // length limit keeps the value at 99999 or less, so std::stoul cannot overflow or
            // throw.
            if (text[i] != '[' || close == std::string::npos || close == i + 1 || close - i > 6 ||
                text.find_first_not_of("0123456789", i + 1) != close) {
                why = "malformed subscript (write NAME[3] or NAME[1][2])";
                return std::nullopt;
            }
            subs.push_back(static_cast<uint32_t>(std::stoul(text.substr(i + 1, close - i - 1))));
            i = close + 1;
        }
        // Tested before the general count comparison so that a bare array name gets the more
        // helpful message.
        if (subs.empty() && !d.dims.empty()) {
            why = "'" + base + "' is an array: name an element, such as " + base + "[0]";
            return std::nullopt;
        }
        if (subs.size() != d.dims.size()) {
            why = "'" + base + "' has " + std::to_string(d.dims.size()) + " dimensions, the name gives " +
                  std::to_string(subs.size());
            return std::nullopt;
        }
        for (size_t k = 0; k < subs.size(); ++k) {
            if (subs[k] >= d.dims[k]) {
                why = "subscript " + std::to_string(subs[k]) + " is outside " + base + "'s dimension of " +
                      std::to_string(d.dims[k]);
                return std::nullopt;
            }
        }
        return Found{&d};
    }
    why = "unknown tag '" + base + "'";
    return std::nullopt;
}

}  // namespace

std::string describe_tag_name(const AppDescription& app, TagRef ref) {
    for (const TagDecl& d : app.tags) {
        if (d.ref.type != ref.type || ref.index < d.ref.index || ref.index >= d.ref.index + d.count) continue;
        // Elements are numbered with the last subscript running fastest, so the subscripts are
        // peeled off from the last dimension to the first. With dimensions 2 and 3, element 4
        // gives 4 % 3 = 1, then 4 / 3 = 1 and 1 % 2 = 1, hence NAME[1][1]. A plain tag has no
        // dimensions and keeps its bare name.
        uint32_t x = ref.index - d.ref.index;
        std::string sub;
        for (size_t k = d.dims.size(); k-- > 0;) {
            sub = "[" + std::to_string(x % d.dims[k]) + "]" + sub;
            x /= d.dims[k];
        }
        return d.name + sub;
    }
    return "";
}

void describe_check_tag(const AppDescription& app, const std::string& file, const toml::node* n, const std::string& field,
               bool mailbox, std::vector<std::string>& errors) {
    if (!n || !n->is_string()) return;  // reported by the partner reader
    const std::string text = n->as_string()->get();
    std::string why;
    auto found = find_decl(app, text, why);
    // When nothing was found, `why` already holds find_decl's reason and all three branches are
    // passed over. A declared tag of the wrong kind gets its reason here, and only a fitting one
    // returns without an error.
    if (found && mailbox && found->decl->type != TT_MAILBOX) why = "'" + found->decl->name + "' is not a mailbox tag";
    else if (found && !mailbox && found->decl->type == TT_MAILBOX) why = "a data set's tag cannot be a mailbox";
    else if (found) return;
    errors.push_back(TomlReader::where(file, n) + ": " + field + " = \"" + text + "\": " + why);
}

void describe_partners(const toml::node& node, const std::string& path, const std::string& file,
                       AppDescription& app, std::vector<std::string>& errors) {
    const std::string task_mailbox = app.mailbox == NO_TAG ? "" : describe_tag_name(app, app.mailbox);
    // Remembers the size because `errors` may already hold problems from elsewhere; only growth
    // from here on blocks the result.
    size_t before = errors.size();
    std::vector<PartnerConfig> partners;
    partner_parse(node, file, path, task_mailbox.empty() ? "?" : task_mailbox, partners, errors);
    // Tags are checked on the description itself, so that every field keeps
    // its place in the file.
    if (const toml::array* a = node.as_array(); a && a->is_array_of_tables()) {
        for (size_t i = 0; i < a->size(); ++i) {
            const toml::table& t = *a->get(i)->as_table();
            const std::string p = path + "[" + std::to_string(i) + "]";
            describe_check_tag(app, file, t.get("mailbox"), p + ".mailbox", true, errors);
            // A partner's own reply mailbox must be a declared mailbox tag. Without one it depends
            // on the task mailbox, so it is an error if that is missing too.
            if (t.get("reply_mailbox")) describe_check_tag(app, file, t.get("reply_mailbox"), p + ".reply_mailbox", true, errors);
            else if (task_mailbox.empty())
                errors.push_back(TomlReader::where(file, &t) + ": " + p +
                                 ".reply_mailbox: missing (and the description names no task mailbox)");
            const toml::array* sets = t.get("data_set") ? t.get("data_set")->as_array() : nullptr;
            if (!sets || !sets->is_array_of_tables()) continue;
            for (size_t j = 0; j < sets->size(); ++j) {
                const toml::table& d = *sets->get(j)->as_table();
                const std::string q = p + ".data_set[" + std::to_string(j) + "]";
                if (d.get("tag")) describe_check_tag(app, file, d.get("tag"), q + ".tag", false, errors);
                else describe_check_tag(app, file, d.get("name"), q + ".name", false, errors);
            }
        }
    }
    // All or nothing: a single problem in any partner leaves app.partners as it was.
    if (errors.size() == before) app.partners = std::move(partners);
}
