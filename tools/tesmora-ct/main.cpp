// tesmora-ct: builds the configuration table files of an application from a
// readable description, prints any CT file, and decodes and encodes a
// block's items as the task does.
#include <CLI/CLI.hpp>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "commands.h"
#include "common/tool_cli.h"
#include "engine/engine.h"
#include "host/frontend.h"

namespace {

// Options both decode and encode take: the application, the block, and the
// partner's conventions its answer gives.
void engine_options(CLI::App* c, EngineOptions& opt, std::string& byte_order) {
    c->add_option("app", opt.app, "Application directory (as tesmora-ct build wrote it)")
        ->required()
        ->check(CLI::ExistingDirectory);
    c->add_option("block", opt.block, "Block name")->required();
    c->add_option("--domain", opt.domain,
                  "Domain whose ct/tesmora.ct is read; default: the application's only one");
    c->add_option("--platform", opt.platform,
                  "Platform directory with the message files; default: $FLPATH, else "
                  "../share/tesmora/platform seen from the program");
    c->add_option("--unit-size", opt.unit_size, "The partner's unit size in bytes (0: bits)")
        ->check(CLI::IsMember({0, 1, 2, 4, 8}))
        ->capture_default_str();
    c->add_option("--byte-order", byte_order, "The partner's byte order")
        ->check(CLI::IsMember({"lsb_first", "msb_first"}))
        ->capture_default_str();
    c->add_flag("--bits-from-msb", opt.bits_from_msb, "Bit 0 is a unit's most significant bit");
    c->add_flag("--bits-from-one", opt.bits_from_one, "Bits are numbered from 1");
    c->add_option("--start", opt.start,
                  "Unit address the partner's data set starts at, as its answer to the query says (in a bit-unit "
                  "block of address mode 1 a bit's place in its byte counts from it); default: the unit address of "
                  "the first byte");
}

std::string default_platform() {
    if (const char* v = std::getenv("FLPATH"); v && *v) return v;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return frontend_default_platform(ec ? std::string(".") : exe.parent_path().string());
}

}  // namespace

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

    EngineOptions decode;
    std::string decode_order = "lsb_first";
    CLI::App* dec = app.add_subcommand(
        "decode", "Print each item of a block decoded from raw bytes as the task writes it: name, "
                  "data type, value");
    engine_options(dec, decode, decode_order);
    dec->add_option("--offset", decode.offset,
                    "Unit address of the first byte (blocks of address mode 1); default: the block's start address");
    dec->add_option("bytes", decode.args, "The bytes in hexadecimal (\"002a\" or \"00 2a\")")->required();

    EngineOptions encode;
    std::string encode_order = "lsb_first";
    CLI::App* enc = app.add_subcommand(
        "encode", "Print the raw bytes a block write of the task sends for the given item values "
                  "(items not named are 0 or empty)");
    engine_options(enc, encode, encode_order);
    enc->add_option("values", encode.args, "Item values, NAME=VALUE");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int r = app.exit(e);
        return r == 0 ? 0 : 2;
    }
    if (*b) return cmd_build(build);
    for (auto [c, opt, order] : {std::tuple{dec, &decode, &decode_order}, std::tuple{enc, &encode, &encode_order}}) {
        if (!*c) continue;
        opt->msb_first = *order == "msb_first";
        if (opt->platform.empty()) opt->platform = default_platform();
        return c == dec ? engine_decode(*opt, std::cout, std::cerr) : engine_encode(*opt, std::cout, std::cerr);
    }
    return cmd_dump(dump);
}
