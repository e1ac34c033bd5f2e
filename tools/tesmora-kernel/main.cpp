// tesmora-kernel: sets up and inspects an application's shared kernel:
// load creates its tags from the object table, drop removes everything the
// kernel holds for it, status lists its tags, tasks and mailboxes.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "host/kernel_url.h"
#include "embedded/embedded.h"
#include "host/watch.h"
#include "redis/redis_kernel.h"
#include "common/tool_cli.h"

namespace {

// Parses one of three subcommands, opens the shared kernel that --kernel names, and hands it to
// that subcommand's function, whose return value becomes the exit status. Arguments are parsed
// before the kernel is opened, so a usage error ends with 2 without touching it. Results go to
// stdout, and a step that fails reports its reason on stderr and gives 1. A status that succeeded
// can still end with 1, when the kernel counted damage while it was read.
constexpr const char* PROGRAM = "tesmora-kernel";

// "N tags (M elements)", or with `bare` "N (M elements)": an array is one
// tag of many elements, as tesmora-ct build counts them.
std::string tag_count(const std::vector<std::pair<std::string, TagRef>>& elements, bool bare = false) {
    // The set holds views into the names of `elements`, which outlives it, so no name is copied. A
    // name without "[" is kept whole, since find then gives npos. A[0], A[1] and B count as 2 tags
    // (3 elements).
    std::set<std::string_view> tags;
    for (const auto& [name, ref] : elements) tags.insert(std::string_view(name).substr(0, name.find('[')));
    return fmt::format("{}{} ({} element{})", tags.size(), bare ? "" : tags.size() == 1 ? " tag" : " tags",
                       elements.size(), elements.size() == 1 ? "" : "s");
}

int cmd_load(HostKernel& k, const std::string& app) {
    std::filesystem::path table = std::filesystem::path(app) / "ct" / "object.ct";
    std::error_code ec;
    // With an error code, exists does not throw: a path that cannot be examined is reported as a
    // missing table.
    if (!std::filesystem::exists(table, ec)) {
        std::fprintf(stderr, "%s: no object table %s\n", PROGRAM, table.c_str());
        return 1;
    }
    // An empty string means success; otherwise it is the reason to print.
    if (std::string why = host_load_object_table(k, table.string()); !why.empty()) {
        std::fprintf(stderr, "%s: %s\n", PROGRAM, why.c_str());
        return 1;
    }
    // What the table holds: the kernel may hold the tasks' own tags besides.
    EmbeddedKernel loaded;
    loaded.load_object_table(table.string());
    std::printf("%s: %s from %s\n", k.url.c_str(), tag_count(loaded.list_tags()).c_str(), table.c_str());
    return 0;
}

int cmd_drop(HostKernel& k) {
    if (std::string why = k.redis->drop_application(); !why.empty()) {
        std::fprintf(stderr, "%s: %s\n", PROGRAM, why.c_str());
        return 1;
    }
    std::printf("%s: dropped\n", k.url.c_str());
    return 0;
}

int cmd_status(HostKernel& k) {
    const KernelDirectory& d = *k.directory;
    auto tags = d.list_tags();
    // Counts elements by type, not arrays: an array of 10 adds 10 to its type. The type is the
    // index, so it must stay below TT_COUNT.
    uint32_t per_type[TT_COUNT]{};
    for (const auto& [name, ref] : tags) ++per_type[ref.type];
    std::string counts;
    for (uint16_t t = 0; t < TT_COUNT; ++t)
        counts += fmt::format("{}{} {}", t ? ", " : "", host_tag_type_name(t), per_type[t]);
    std::printf("kernel %s\n", k.url.c_str());
    std::printf("tags: %s: %s\n", tag_count(tags, true).c_str(), counts.c_str());
    for (const auto& [name, ref] : tags) std::printf("  %s (%s)\n", name.c_str(), host_tag_type_name(ref.type));
    auto tasks = k.redis->tasks();
    std::printf("tasks: %zu\n", tasks.size());
    for (const auto& t : tasks)
        std::printf("  %d %s%s%s\n", t.id, t.name.c_str(), t.alive ? "" : " (not answering)",
                    t.description.empty() ? "" : (" \"" + t.description + "\"").c_str());
    // The count and the lines below it come from the same `tags` list, so they agree even if the
    // kernel changes meanwhile.
    std::printf("mailboxes: %u\n", per_type[TT_MAILBOX]);
    for (const auto& [name, ref] : tags)
        if (ref.type == TT_MAILBOX) std::printf("  %s = %s\n", name.c_str(), host_value_text(d, ref).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Sets up and inspects the shared kernel of a tesmora application.", PROGRAM};
    tool_cli_setup(app, PROGRAM);
    // Exactly one subcommand is required, so after parsing, neither load nor drop means status.
    app.require_subcommand(1);
    app.footer("A Redis password comes from $TESMORA_REDIS_PASSWORD or the file named by\n"
               "$TESMORA_REDIS_PASSWORD_FILE. Exit status: 0 ok, 1 failure, 2 usage error.");
    std::string url, dir;
    CLI::App* load = app.add_subcommand("load", "Create the tags of DIR/ct/object.ct (again: no change)");
    load->add_option("--app", dir, "Application directory")->required()->check(CLI::ExistingDirectory);
    CLI::App* drop = app.add_subcommand("drop", "Remove everything the kernel holds for the application");
    CLI::App* status = app.add_subcommand("status", "List the tags, tasks and mailboxes with their counts");
    // The subcommands can share `url` because a single one runs.
    for (CLI::App* c : {load, drop, status})
        c->add_option("--kernel", url, "redis://HOST[:PORT]/NAME, unix:SOCKET/NAME or redis-sentinel://HOST[:PORT][,...]/MASTER/NAME")->required();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // exit prints the help or the error and returns 0 for --help; CLI11's other codes become
        // 2.
        int r = app.exit(e);
        return r == 0 ? 0 : 2;
    }
    HostKernel k;
    if (int rc = host_open_shared_kernel(PROGRAM, url, k); rc != 0) return rc;
    if (*load) return cmd_load(k, dir);
    if (*drop) return cmd_drop(k);
    int rc = cmd_status(k);
    // The kernel said what it found damaged; the status shown lacks it.
    return rc == 0 && k.redis->damage_count() > 0 ? 1 : rc;
}
