// What every command-line tool's CLI11 application shares: --help lists the
// subcommands and then each one's arguments and options under a heading of
// its usage line, all in one text, so that the manual page made from it has
// them too; --version says "PROGRAM VERSION".
#pragma once

#include <CLI/CLI.hpp>
#include <cmath>
#include <memory>
#include <string>

class ToolHelpFormatter : public CLI::Formatter {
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

// --for SECONDS of every tool: a finite number above 0 (nan and inf are
// refused, as tesmora's --for refuses them).
inline CLI::Validator tool_seconds() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            double v = 0;
            if (!CLI::detail::lexical_cast(text, v) || !std::isfinite(v) || v <= 0 || v > 1e9)
                return "needs a number of seconds above 0, not '" + text + "'";
            return "";
        },
        "SECONDS");
}

inline void tool_cli_setup(CLI::App& app, const std::string& program) {
    app.formatter(std::make_shared<ToolHelpFormatter>());
    app.set_help_flag();
    app.set_help_all_flag("-h,--help", "Print this help message and exit");
    app.set_version_flag("--version", program + " " + TESMORA_VERSION, "Print the version and exit");
}
