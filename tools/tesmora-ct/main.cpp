// tesmora-ct: builds the configuration table files of an application from a
// readable description, and prints any CT file.
#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>
#include <string>

#include "commands.h"
#include "common/tool_cli.h"

int main(int argc, char** argv) {
    CLI::App app{"Builds the CT files of a tesmora application from a TOML description, "
                 "and prints CT files.",
                 "tesmora-ct"};
    tool_cli_setup(app, "tesmora-ct");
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
