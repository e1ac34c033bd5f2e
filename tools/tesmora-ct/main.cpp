// tesmora-ct: builds the configuration table files of an application from a
// readable description, and prints any CT file.
#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>
#include <string>

#include "commands.h"

namespace {

// The help lists the subcommands, then each one's arguments and options under
// a heading of its usage line: all of them in one text, so that the manual
// page made from it has them too.
class AllOptionsFormatter : public CLI::Formatter {
public:
    std::string make_subcommands(const CLI::App* app, CLI::AppFormatMode mode) const override {
        std::string out = CLI::Formatter::make_subcommands(app, CLI::AppFormatMode::Normal);
        if (mode != CLI::AppFormatMode::All) return out;
        for (const CLI::App* sub : app->get_subcommands({})) {
            std::string usage = make_usage(sub, app->get_name() + " " + sub->get_name());
            usage = usage.substr(usage.find(':') + 2);
            usage.pop_back();  // the line's end
            out += "\n" + usage + ":\n";
            for (const CLI::Option* opt : sub->get_options())
                if (opt != sub->get_help_ptr() && opt != sub->get_help_all_ptr())
                    out += make_option(opt, opt->get_positional());
        }
        return out;
    }
};

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Builds the CT files of a tesmora application from a TOML description, "
                 "and prints CT files.",
                 "tesmora-ct"};
    // --help shows the subcommands' options too.
    app.formatter(std::make_shared<AllOptionsFormatter>());
    app.set_help_flag();
    app.set_help_all_flag("-h,--help", "Print this help message and exit");
    app.set_version_flag("--version", std::string("tesmora-ct ") + TESMORA_VERSION,
                         "Print the version and exit");
    app.require_subcommand(1);

    BuildOptions build;
    CLI::App* b = app.add_subcommand(
        "build", "Write DIR/ct/object.ct, DIR/<domain>/ct/tesmora.ct, DIR/partners.toml and DIR/modbus.toml from APP.toml");
    b->add_option("description", build.description, "Application description (TOML)")
        ->required()
        ->check(CLI::ExistingFile);
    b->add_option("--out,-o", build.out_dir, "Application directory to write into")->required();
    b->add_option("--format,-f", build.format, "CT format version of both files")
        ->check(CLI::IsMember({2, 3}))
        ->capture_default_str();
    b->add_option("--objects-per-table", build.objects_per_table,
                  "Most records of one object table (the names spread over several tables)")
        ->check(CLI::Range(1, 1000000))
        ->capture_default_str();

    DumpOptions dump;
    CLI::App* d = app.add_subcommand(
        "dump", "Print a CT file: its header, index and every table's header and records");
    d->add_option("file", dump.file, "CT file")->required()->check(CLI::ExistingFile);
    d->add_flag("--json", dump.json, "Print JSON instead of text");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int r = app.exit(e);
        return r == 0 ? 0 : 2;
    }
    if (*b) return cmd_build(build);
    return cmd_dump(dump);
}
