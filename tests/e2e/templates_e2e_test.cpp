// Device templates as a user meets them: the shipped ten-meter example built
// by tesmora-ct and run by tesmora against its own pymodbus server of ten
// units, and the errors of a template's instances.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "e2e/app_fixture.h"
#include "e2e/modbus_fixture.h"
#include "support/process.h"

namespace {

const std::string EXAMPLE = std::string(TESMORA_SOURCE_DIR) + "/examples/meters/meters.toml";

// Swaps one line for one line, so the line numbers of the example stay valid for the error test.
// If the port line is not found the text comes back unchanged.
std::string example_on_port(uint16_t port) {
    std::ifstream in(EXAMPLE);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The newline and the two blanks tie the match to the complete line, so a port mentioned
    // elsewhere in the text is left alone.
    const std::string from = "\n  port = 5020\n";
    const size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), fmt::format("\n  port = {}\n", port));
    return text;
}

// Adds nothing to AppE2eTest. The tests write their descriptions themselves and not in a SetUp,
// since the port is known only when the server runs.
class TemplatesE2eTest : public AppE2eTest {};

TEST_F(TemplatesE2eTest, TheExampleFitsInUnderSixtyLines) {
    std::ifstream in(EXAMPLE);
    size_t lines = 0;
    // Counts blank and comment lines as well, and a last line without a newline.
    for (std::string line; std::getline(in, line);) ++lines;
    EXPECT_LT(lines, 60u);
}

// Ten meters of one template, each its own unit of the server: every meter's
// values reach its own tags.
TEST_F(TemplatesE2eTest, TenMetersFromOneTemplateReadTheirOwnUnits) {
    // Port 0 lets the system choose a free port, which the server then prints, so parallel runs do
    // not collide.
    proc::Process server("/usr/bin/python3",
                         {std::string(TESMORA_SOURCE_DIR) + "/examples/meters/meters_server.py", "--port", "0"});
    // Waits for the newline and not just for some output, so that the digits of the port are
    // complete before they are read.
    ASSERT_TRUE(server.wait_for_output("\n")) << server.err();
    ASSERT_EQ(server.out().rfind("PORT ", 0), 0u) << server.out() << server.err();
    // Skips the five characters of "PORT "; stoi stops at the newline, so "PORT 40123" gives
    // 40123.
    const auto port = static_cast<uint16_t>(std::stoi(server.out().substr(5)));
    std::ofstream(dir / "app.toml") << example_on_port(port);
    build("app.toml");

    std::string commands;
    for (int unit = 1; unit <= 10; ++unit) {
        const std::string m = fmt::format("MTR{:02}", unit);
        // The `until` holds the script back until the meter's status equals its unit number, which
        // shows that values of this very unit have arrived before the four `get` lines print them.
        commands += fmt::format("until {}_STATUS {}\nget {}_U\nget {}_I\nget {}_P\nget {}_E\n", m, unit, m, m, m, m);
    }
    proc::Process p(proc::bin_path("tesmora"), args({"--script", script(commands + "quit\n")}), env());
    ASSERT_EQ(p.wait_exit(), 0) << p.out() << p.err();
    const std::string out = p.out();
    for (int unit = 1; unit <= 10; ++unit) {
        SCOPED_TRACE(unit);
        const std::string m = fmt::format("MTR{:02}", unit);
        // The values the server is expected to give for each unit. Unit 3 has 231.5 and 0.75,
        // hence a power of 173.625.
        const double u = 230.0 + unit / 2.0, i = unit / 4.0;
        // The products are multiples of 1/8 and at most 235 × 2.5 = 587.5, which a float holds
        // exactly, so the printed text can be compared as it is.
        const float power = static_cast<float>(u) * static_cast<float>(i);
        EXPECT_TRUE(modbus_e2e::has_lines(out, {fmt::format("{}_STATUS = {}", m, unit), fmt::format("{}_U = {}", m, u),
                                                fmt::format("{}_I = {}", m, i),
                                                fmt::format("{}_P = {}", m, static_cast<double>(power))}));
        // The energy counts up from 1000 × unit.
        const std::string lead = m + "_E = ";
        const size_t at = out.find(lead);
        ASSERT_NE(at, std::string::npos) << out;
        const long energy = std::stol(out.substr(at + lead.size()));
        // The energy moves on while the test runs, so a range is checked. For unit 3 it is 3000 to
        // 3599, which stays clear of unit 4 starting at 4000.
        EXPECT_GE(energy, 1000L * unit);
        EXPECT_LT(energy, 1000L * unit + 600);
    }
    server.signal(SIGTERM);
    server.wait_exit();
}

// A problem in what an instance expands to names the instance, the
// template's line and the field; a problem of the instance itself its own line.
TEST_F(TemplatesE2eTest, AnInstanceErrorNamesTheInstanceTheTemplateLineAndTheField) {
    // Only builds are run here, so no server has to listen on this port.
    const std::string base = example_on_port(5020);
    struct Case {
        const char* from;
        const char* to;
        std::string error;
    };
    // The numbers after the colons are line and column in the shipped example, so an edit above
    // those places changes them. Indices count from 0: MTR05 is instance[4]. A mistake in the
    // template's own text is looked for under its first instance, MTR01.
    const Case cases[] = {
        {R"({ name = "{prefix}_E", type = "long" })", R"({ name = "{prefix}_E", type = "counter" })",
         ":34:33: instance MTR01 of template meter: template[0].tag[4].type = \"counter\": unknown tag type"},
        {R"(prefix = "MTR03", unit_id = 3)", R"(prefix = "MTR03", unit_id = 300)",
         ": instance MTR03 of template meter: template[0].server.unit_id = 300:"},
        {R"(data_type = "word" })", R"(data_type = "wordy" })",
         ":47:58: instance MTR01 of template meter: template[0].block_table[0].block[0].item[4].data_type = \"wordy\""},
        {R"(template = "meter", prefix = "MTR05")", R"(template = "metre", prefix = "MTR05")",
         ":15:16: instance[4].template = \"metre\": no template of this name"},
        {R"(prefix = "MTR07")", R"(prefix = "MTR06")", ":17:34: instance[6].prefix = \"MTR06\": another instance"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.to);
        std::string d = base;
        const size_t at = d.find(c.from);
        // Fails when the example no longer contains the text to be changed; otherwise the case
        // would build a sound description.
        ASSERT_NE(at, std::string::npos);
        d.replace(at, std::string(c.from).size(), c.to);
        std::ofstream(dir / "bad.toml", std::ios::trunc) << d;
        proc::Process ct(proc::bin_path("tesmora-ct"), {"build", (dir / "bad.toml").string(), "--out", app.string()});
        EXPECT_EQ(ct.wait_exit(), 1) << ct.out() << ct.err();
        EXPECT_NE(ct.err().find(c.error), std::string::npos) << ct.err();
    }
}

}  // namespace
