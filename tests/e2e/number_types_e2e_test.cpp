// The device integers and doubles against pymodbus's own payload coder
// (BinaryPayloadBuilder and BinaryPayloadDecoder): every type in every order,
// at the edges of its range and at random values, preloaded into a pymodbus
// server by the coder and read by the real tesmora, then written by tesmora
// and decoded by the coder. Out-of-range writes are refused, nothing sent.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "conv/dtype.h"
#include "conv/dtype_names.h"
#include "e2e/modbus_fixture.h"

namespace modbus_e2e {
namespace {

const std::string CODER = std::string(TESMORA_SOURCE_DIR) + "/tests/modbus/payload_coder.py";

struct NumberCase {
    uint16_t code;
    std::string value;  // as the console shows it
};

const char* order_name(DtOrder o) {
    switch (o) {
    case DtOrder::cdab: return "cdab";
    case DtOrder::badc: return "badc";
    case DtOrder::dcba: return "dcba";
    default: return "abcd";
    }
}

// The tag type that holds the code's values exactly.
const char* tag_type_of(const DtypeRow& r) {
    if (r.integer == DtInt::none) return "float";
    const DtRange g = conv_dtype_range(r);
    if (g.min >= INT16_MIN && g.max <= INT16_MAX) return "analog";
    if (g.min >= INT32_MIN && g.max <= INT32_MAX) return "long";
    return g.min < 0 || g.max <= INT64_MAX ? "int64" : "uint64";
}

std::string coder_line(const NumberCase& c) {
    const DtypeRow& r = *conv_dtype(c.code);
    const char* kind = r.integer == DtInt::none ? "float" : r.integer == DtInt::signed_ ? "int" : "uint";
    return fmt::format("{} {} {}", kind, 8 * r.bytes, order_name(r.order));
}

std::vector<NumberCase> cases() {
    std::mt19937_64 rng(2027);
    std::vector<NumberCase> out;
    for (uint16_t code = DTYPE_INT8; code <= DTYPE_MAX; ++code) {
        const DtypeRow& r = *conv_dtype(code);
        if (r.integer == DtInt::none) {
            for (double d : {0.0, -1.5, 231.6, 1.7976931348623157e308, -5e-324})
                out.push_back({code, fmt::format("{}", d)});
            for (int i = 0; i < 3; ++i) {
                double d;
                do {
                    const uint64_t bits = rng();
                    std::memcpy(&d, &bits, sizeof d);
                } while (!std::isfinite(d));
                out.push_back({code, fmt::format("{}", d)});
            }
            continue;
        }
        const DtRange g = conv_dtype_range(r);
        out.push_back({code, std::to_string(g.min)});
        out.push_back({code, std::to_string(g.max)});
        const unsigned shift = 64 - 8 * r.bytes;
        for (int i = 0; i < 3; ++i) {
            const uint64_t x = rng();
            out.push_back({code, r.integer == DtInt::unsigned_ ? std::to_string(x >> shift)
                                                               : std::to_string(static_cast<int64_t>(x << shift) >> shift)});
        }
    }
    return out;
}

// The coder's answer, one line per case.
std::vector<std::string> run_coder(const fs::path& dir, const std::string& mode, const std::vector<std::string>& lines) {
    const fs::path in = dir / (mode + ".txt");
    std::ofstream f(in);
    for (const auto& l : lines) f << l << "\n";
    f.close();
    proc::Process p("/usr/bin/python3", {CODER, mode, in.string()});
    EXPECT_EQ(p.wait_exit(), 0) << p.err();
    std::vector<std::string> out;
    std::istringstream s(p.out());
    for (std::string l; std::getline(s, l);) out.push_back(l);
    return out;
}

std::vector<int> numbers_of(const std::string& line) {
    std::vector<int> v;
    std::istringstream s(line);
    for (int x; s >> x;) v.push_back(x);
    return v;
}

// Whether two shown values are the same number (floats by value: -0 and 0
// are the same bits only when their signs are).
bool same_value(const std::string& a, const std::string& b, bool floating) {
    if (!floating) return a == b;
    const double x = std::strtod(a.c_str(), nullptr), y = std::strtod(b.c_str(), nullptr);
    return x == y && std::signbit(x) == std::signbit(y);
}

class NumberTypesE2e : public ModbusE2eTest {};

TEST_F(NumberTypesE2e, EveryTypeAndOrderAgreesWithPymodbusBothWays) {
    const std::vector<NumberCase> all = cases();
    std::vector<std::string> enc;
    for (const auto& c : all) enc.push_back(coder_line(c) + " " + c.value);
    const std::vector<std::string> regs = run_coder(dir, "encode", enc);
    ASSERT_EQ(regs.size(), all.size());

    std::vector<int> preload;
    std::vector<int> offsets;
    std::string d = HEAD;
    for (const char* t : {"NUM", "READ", "WRITE", "READ_DONE", "WRITE_DONE"}) d += tag(t, "digital");
    d += tag("ST", "analog");
    std::string items;
    for (size_t i = 0; i < all.size(); ++i) {
        const DtypeRow& r = *conv_dtype(all[i].code);
        d += tag(fmt::format("C{}", i), tag_type_of(r));
        items += fmt::format("  {{ tag = \"C{}\", offset = {}, data_type = \"{}\" }},\n", i, preload.size(), r.name);
        offsets.push_back(static_cast<int>(preload.size()));
        for (int x : numbers_of(regs[i])) preload.push_back(x);
        ASSERT_EQ(preload.size() - offsets.back(), r.bytes == 1 ? 1u : r.bytes / 2u) << enc[i];
    }
    d += R"([[block_table]]
comm_mailbox = "MB_MBX"
[[block_table.block]]
name = "NUM"
read_mode = 1
read_trigger = "READ"
read_done_tag = "READ_DONE"
write_enable = 1
write_trigger = "WRITE"
write_done_tag = "WRITE_DONE"
status_tag = "ST"
item = [
)" + items + "]\n" + MODBUS_TASK +
         fmt::format("data_set = [ {{ name = \"NUM\", table = \"holding\", start = 0, count = {} }} ]\n", preload.size());

    ServerMap m;
    m.holding = static_cast<int>(preload.size()) + 10;
    m.values["holding"] = {{0, preload}};
    ModbusServer server(write_map(m));
    ASSERT_TRUE(server.start()) << server.err();
    build(d, server.port());

    // Read: the console shows each value as pymodbus encoded it.
    std::string commands = "set READ 1\nuntil READ_DONE 1\n";
    for (size_t i = 0; i < all.size(); ++i) commands += fmt::format("get C{}\n", i);
    const std::string out = run(commands);
    std::map<std::string, std::string> shown;
    std::istringstream s(out);
    for (std::string l; std::getline(s, l);)
        if (auto eq = l.find(" = "); eq != std::string::npos) shown[l.substr(0, eq)] = l.substr(eq + 3);
    for (size_t i = 0; i < all.size(); ++i) {
        const DtypeRow& r = *conv_dtype(all[i].code);
        EXPECT_TRUE(same_value(shown[fmt::format("C{}", i)], all[i].value, r.integer == DtInt::none))
            << r.name << ": tesmora read " << shown[fmt::format("C{}", i)] << ", pymodbus wrote " << all[i].value;
    }

    // Write: the registers cleared, every value set on the console and
    // written; pymodbus decodes what arrived.
    // In requests of at most 100 registers, as the protocol limits them.
    for (size_t at = 0; at < preload.size(); at += 100)
        ASSERT_TRUE(server.set_registers(static_cast<int>(at), std::vector<uint16_t>(std::min<size_t>(100, preload.size() - at), 0)));
    commands.clear();
    for (size_t i = 0; i < all.size(); ++i) commands += fmt::format("set C{} {}\n", i, all[i].value);
    commands += "set WRITE 1\nuntil WRITE_DONE 1\n";
    EXPECT_TRUE(has_lines(run(commands), {"WRITE_DONE = 1"}));
    std::vector<uint16_t> got;
    for (size_t at = 0; at < preload.size(); at += 100) {
        const auto part = server.registers(static_cast<int>(at), static_cast<int>(std::min<size_t>(100, preload.size() - at)));
        got.insert(got.end(), part.begin(), part.end());
    }
    ASSERT_EQ(got.size(), preload.size());
    std::vector<std::string> dec;
    for (size_t i = 0; i < all.size(); ++i) {
        const size_t end = i + 1 < all.size() ? static_cast<size_t>(offsets[i + 1]) : preload.size();
        std::string line = coder_line(all[i]);
        for (size_t k = static_cast<size_t>(offsets[i]); k < end; ++k) line += " " + std::to_string(got[k]);
        dec.push_back(line);
    }
    const std::vector<std::string> back = run_coder(dir, "decode", dec);
    ASSERT_EQ(back.size(), all.size());
    for (size_t i = 0; i < all.size(); ++i) {
        const DtypeRow& r = *conv_dtype(all[i].code);
        EXPECT_TRUE(same_value(back[i], all[i].value, r.integer == DtInt::none))
            << r.name << ": tesmora wrote " << dec[i] << ", pymodbus decoded " << back[i] << ", not " << all[i].value;
    }
}

TEST_F(NumberTypesE2e, AWriteOutsideAnItemsRangeIsRefusedAndNothingSent) {
    ServerMap m;
    m.values["holding"] = {{0, {7, 8}}};
    ModbusServer server(write_map(m));
    ASSERT_TRUE(server.start()) << server.err();
    std::string d = HEAD;
    for (const char* t : {"SP", "WRITE", "WRITE_DONE"}) d += tag(t, "digital");
    d += tag("ST", "analog") + tag("SETPOINT", "long") + tag("COUNT", "int64") + tag("TESMORA_MSG", "message");
    d += R"([[block_table]]
comm_mailbox = "MB_MBX"
[[block_table.block]]
name = "SP"
write_enable = 1
write_trigger = "WRITE"
write_done_tag = "WRITE_DONE"
status_tag = "ST"
item = [
  { tag = "SETPOINT", offset = 0, data_type = "uint16" },
  { tag = "COUNT", offset = 1, data_type = "int8" },
]
)" + MODBUS_TASK + "data_set = [ { name = \"SP\", table = \"holding\", start = 0, count = 2 } ]\n";
    build(d, server.port());

    proc::Process p(proc::bin_path("tesmora"),
                    args({"--script", script("set SETPOINT 70000\nset COUNT 1\nset WRITE 1\nuntil ST 59\nget ST\nget TESMORA_MSG\nquit\n")}),
                    env());
    EXPECT_EQ(p.wait_exit(), 0) << p.out() << p.err();
    EXPECT_TRUE(has_lines(p.out(), {"ST = 59"})) << p.err();
    EXPECT_NE((p.out() + p.err()).find("outside the range of uint16; nothing sent"), std::string::npos)
        << p.out() << p.err();
    EXPECT_EQ(server.registers(0, 2), (std::vector<uint16_t>{7, 8}));

    // In range, it goes.
    EXPECT_TRUE(has_lines(run("set SETPOINT 40000\nset COUNT -1\nset WRITE 1\nuntil WRITE_DONE 1\n"), {"WRITE_DONE = 1"}));
    EXPECT_EQ(server.registers(0, 2), (std::vector<uint16_t>{40000, 0xFFFF}));
}

}  // namespace
}  // namespace modbus_e2e
