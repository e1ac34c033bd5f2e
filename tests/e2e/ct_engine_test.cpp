// tesmora-ct decode and encode against the running task: the shipped example
// built with tesmora-ct, the task's start-up and run loop (task_main) on an
// embedded kernel, and a scripted partner that answers with the example's
// conventions and replies with chosen bytes. Every item of the example, in
// the direction the task converts it: the tag values the task writes for the
// blocks it reads and receives equal what decode prints for the same bytes,
// and the bytes the block write of the written block sends equal what encode
// prints for the same values.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "embedded/embedded.h"
#include "imx/records.h"
#include "kernel/backend.h"
#include "runtime/state.h"
#include "support/partner_mbx.h"
#include "support/process.h"
#include "support/scoped.h"
#include "task/task.h"

namespace {

using namespace std::chrono_literals;

// The example's partner: two-byte units, most significant byte first, bits
// counted from the least significant one (the partner file's default).
constexpr uint16_t CONTROL = 0x2000 | CTL_MSB_FIRST | CTL_BITS_FROM_LSB;
const std::vector<std::string> CONVENTIONS = {"--unit-size", "2", "--byte-order", "msb_first"};

std::vector<uint8_t> hex_bytes(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string spaced_hex(const std::vector<uint8_t>& bytes) {
    std::string s;
    for (size_t i = 0; i < bytes.size(); ++i) s += fmt::format("{}{:02x}", i ? " " : "", bytes[i]);
    return s;
}

struct ToolRun {
    std::optional<int> status;
    std::string out, err;
};

ToolRun tesmora_ct(std::vector<std::string> args) {
    proc::Process p(proc::bin_path("tesmora-ct"), args, std::map<std::string, std::string>{{"FLPATH", TESMORA_PLATFORM_DIR}});
    ToolRun r;
    r.status = p.wait_exit();
    r.out = p.out();
    r.err = p.err();
    return r;
}

// One line of decode: name, data type, value.
struct Decoded {
    std::string name, type, value;
};

std::vector<Decoded> decoded_lines(const std::string& out) {
    std::vector<Decoded> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        Decoded d;
        size_t a = line.find(' '), b = line.find(' ', a + 1);
        d.name = line.substr(0, a);
        d.type = line.substr(a + 1, b - a - 1);
        d.value = line.substr(b + 1);
        lines.push_back(d);
    }
    return lines;
}

// A kernel value as decode prints values.
std::string kernel_text(const std::optional<KnValue>& v) {
    if (!v) return "(no tag)";
    if (auto* i = std::get_if<int16_t>(&*v)) return fmt::format("{}", *i);
    if (auto* l = std::get_if<int32_t>(&*v)) return fmt::format("{}", *l);
    if (auto* d = std::get_if<double>(&*v)) return fmt::format("{}", *d);
    std::string s = std::get<std::string>(*v);
    s = s.substr(0, strnlen(s.c_str(), s.size()));
    std::string q = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') q += '\\';
        q += c;
    }
    return q + "\"";
}

class CtEngineVsTask : public testing::Test {
protected:
    void SetUp() override {
        ToolRun built = tesmora_ct({"build", std::string(TESMORA_SOURCE_DIR) + "/examples/plant/plant.toml", "--out",
                                app_.str()});
        ASSERT_EQ(built.status, 0) << built.err;
        task_state_reset();
        ASSERT_EQ(kernel_.load_object_table(app_.file("ct/object.ct")), 0);
        kernel_.set_attach(app_.str(), "/bin", "");
        kn_set_backend(&kernel_);
        partner_mbx_ = *kernel_.find_tag("PLC1_MBX");
        own_mbx_ = *kernel_.find_tag("TESMORA_MBX");
        partner_id_ = kn_register_task("PLC1", "scripted partner", "", "", "");
        ASSERT_GE(partner_id_, 0);
        for (const char* b : {"BLK_IN", "BLK_OUT", "BLK_EVENTS"}) blocks_.push_back(tag(b));
        kn_clear_change(partner_id_, blocks_.data(), static_cast<uint16_t>(blocks_.size()));
        task_ = std::thread([this] {
            try {
                status_ = task_main();
            } catch (const TaskExit& e) {
                status_ = e.status;
            }
        });
    }
    void TearDown() override {
        kernel_.request_stop();
        if (task_.joinable()) task_.join();
        EXPECT_EQ(status_.load(), 0);
        kn_set_backend(nullptr);
        task_state_reset();
    }

    TagRef tag(const std::string& name) { return *kernel_.find_tag(name); }

    // Serves the task's requests until `done` holds: queries are answered
    // with the example's data sets, reads with `memory[block]` (the task on
    // the partner's station asks for a read by a forced write of 1 to the
    // block's tag); writes are kept in `written`.
    // `again` runs every 50 ms meanwhile.
    template <class Done>
    bool serve_until(Done done, const std::function<void()>& again = {}) {
        auto until = std::chrono::steady_clock::now() + 30s;
        auto next = std::chrono::steady_clock::now();
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            if (again && std::chrono::steady_clock::now() >= next) {
                again();
                next = std::chrono::steady_clock::now() + 50ms;
            }
            uint32_t pos = 0;
            TagValue asked{};
            if (kn_change_read(partner_id_, blocks_.data(), static_cast<uint16_t>(blocks_.size()), &pos, &asked) == 0) {
                kn_clear_change(partner_id_, &blocks_[pos], 1);
                if (val_i16(asked.bytes) != 0) read_reply(name_of(blocks_[pos]));
                continue;
            }
            uint32_t n = 0;
            kn_count_mbx(partner_id_, partner_mbx_, &n);
            if (n == 0) {
                std::this_thread::sleep_for(2ms);
                continue;
            }
            MbxMessage m{};
            std::vector<uint8_t> data;
            if (partner_read(partner_id_, partner_mbx_, m, data) != 0) continue;
            const std::string block = name_of(m.tag);
            switch (m.type & MSG_TYPE_MASK) {
            case MSG_QUERY: {
                std::vector<uint8_t> name(block.begin(), block.end());
                send(MSG_ANSWER, m, DataHeader{static_cast<uint16_t>(CONTROL | HDR_FORMAT), UNITS.at(block), 0,
                                               BIT_DESC_WHOLE},
                     name);
                break;
            }
            case MSG_WRITE:
                written[block] = std::vector<uint8_t>(data.begin() + DATA_HEADER_SIZE, data.end());
                send(MSG_WRITE_DONE, m, hdr_get(data.data()), {});
                break;
            default: break;
            }
        }
        return true;
    }
    // The whole data set, as the partner replies.
    void read_reply(const std::string& block) {
        auto it = memory.find(block);
        if (it == memory.end()) return;
        MbxMessage m{};
        m.tag = tag(block);
        send(MSG_READ_DATA, m,
             DataHeader{static_cast<uint16_t>(CONTROL | HDR_FORMAT), static_cast<uint16_t>(it->second.size() / 2), 0,
                        BIT_DESC_WHOLE},
             it->second);
        memory.erase(it);  // one reply: the block then waits
    }
    void send(uint16_t type, const MbxMessage& request, DataHeader h, const std::vector<uint8_t>& payload) {
        std::vector<uint8_t> bytes = partner_frame(h, payload);
        partner_write(partner_id_, own_mbx_, type, 0, request.origin, request.tag, bytes,
                      static_cast<uint16_t>(bytes.size()));
    }
    std::string name_of(TagRef t) {
        for (const char* b : {"BLK_IN", "BLK_OUT", "BLK_EVENTS"})
            if (tag(b) == t) return b;
        return "";
    }
    bool value_is(const std::string& name, const std::string& text) {
        return kernel_text(kernel_.peek(tag(name))) == text;
    }

    std::string dump(const std::vector<Decoded>& lines) {
        std::string s;
        for (const auto& d : lines) s += d.name + ": task " + kernel_text(kernel_.peek(tag(d.name))) + ", decode " + d.value + "\n";
        return s;
    }

    // decode of `bytes` for `block` compared with the task's tag values.
    void expect_task_agrees(const std::string& block, const std::vector<uint8_t>& bytes, size_t items,
                            const std::function<void()>& again = {}) {
        std::vector<std::string> args{"decode", app_.str(), block};
        args.insert(args.end(), CONVENTIONS.begin(), CONVENTIONS.end());
        args.push_back(spaced_hex(bytes));
        ToolRun r = tesmora_ct(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const auto lines = decoded_lines(r.out);
        ASSERT_EQ(lines.size(), items) << r.out;
        // The task writes a block's values in one multi-tag write: the last
        // item's value shows that the whole block has arrived.
        ASSERT_TRUE(serve_until([&] { return value_is(lines.back().name, lines.back().value); }, again))
            << block << ": " << lines.back().name << " is " << kernel_text(kernel_.peek(tag(lines.back().name)))
            << ", decode says " << lines.back().value << "\n" << dump(lines);
        for (const auto& d : lines)
            EXPECT_EQ(kernel_text(kernel_.peek(tag(d.name))), d.value) << block << " " << d.name << " (" << d.type << ")";
    }

    const std::map<std::string, uint16_t> UNITS = {{"BLK_IN", 16}, {"BLK_OUT", 8}, {"BLK_EVENTS", 2}};
    std::map<std::string, std::vector<uint8_t>> memory;
    std::map<std::string, std::vector<uint8_t>> written;

    TempDir app_{"tesmora-ct-engine"};
    ScopedEnv flapp_{"FLAPP", app_.str()};
    ScopedEnv fldomain_{"FLDOMAIN", "SHARED"};
    ScopedEnv flpath_{"FLPATH", TESMORA_PLATFORM_DIR};
    // The task sets TZ when it is missing; done here, before its thread starts,
    // so that it never changes the environment while this thread reads it to
    // start a process.
    ScopedEnv tz_{"TZ", std::getenv("TZ") ? std::getenv("TZ") : "GMT0"};
    EmbeddedKernel kernel_;
    TagRef partner_mbx_{}, own_mbx_{};
    std::vector<TagRef> blocks_;
    int16_t partner_id_ = -1;
    std::atomic<int> status_{-1};
    std::thread task_;
};

TEST_F(CtEngineVsTask, DecodeAndEncodeAgreeWithTheTaskOnEveryItemOfTheExample) {
    // BLK_IN reads again and again: counter -10, level 62.5, pump bit on,
    // total 123456, a BCD clock, the name; the first read is answered.
    const std::vector<uint8_t> in = hex_bytes(
        "fff6" "427a0000" "0001" "0001e240" "261220" "143059" "50554d502d303100" "0000" "0000" "0000");
    memory["BLK_IN"] = in;
    expect_task_agrees("BLK_IN", in, 6);

    // BLK_EVENTS is sent by the partner on its own: -32767 and 32767, again
    // until the task has taken the answer to its query and so the data.
    const std::vector<uint8_t> events = hex_bytes("8001" "7fff");
    expect_task_agrees("BLK_EVENTS", events, 2, [&] {
        MbxMessage m{};
        m.tag = tag("BLK_EVENTS");
        send(MSG_RECEIVE, m, DataHeader{static_cast<uint16_t>(CONTROL | HDR_FORMAT), 2, 0, BIT_DESC_WHOLE}, events);
    });

    // BLK_OUT is only written (its reads leave the tags alone: it has no
    // read mode): a block write with values set on its tags, its string
    // beyond the highest item address included.
    kernel_.poke(tag("P1_SETPOINT"), KnValue{int16_t{-1234}}, partner_id_);
    kernel_.poke(tag("P1_SPEED"), KnValue{0.1}, partner_id_);
    kernel_.poke(tag("P1_MODE"), KnValue{std::string("MAN")}, partner_id_);
    kernel_.poke(tag("P1_WRITE"), KnValue{int16_t{1}}, partner_id_);
    ASSERT_TRUE(serve_until([&] { return written.count("BLK_OUT") == 1; }));
    std::vector<std::string> args{"encode", app_.str(), "BLK_OUT"};
    args.insert(args.end(), CONVENTIONS.begin(), CONVENTIONS.end());
    args.insert(args.end(), {"P1_SETPOINT=-1234", "P1_SPEED=0.1", "P1_MODE=MAN"});
    ToolRun r = tesmora_ct(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, spaced_hex(written["BLK_OUT"]) + "\n");
}

}  // namespace

namespace {

// What decode and encode say about arguments that do not fit the application.
TEST(CtEngineArguments, ProblemsNameWhatDoesNotFitAndSetTheExitStatus) {
    TempDir app("tesmora-ct-engine-args");
    ToolRun built = tesmora_ct({"build", std::string(TESMORA_SOURCE_DIR) + "/examples/plant/plant.toml", "--out",
                                app.str()});
    ASSERT_EQ(built.status, 0) << built.err;
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says;  // in the standard error, or in the output for status 0
    };
    const Case cases[] = {
        {{"decode", app.str(), "BLK_NONE", "00"}, 2, "no block 'BLK_NONE' (blocks: BLK_IN, BLK_OUT, BLK_EVENTS)"},
        {{"decode", app.str(), "BLK_IN", "0g"}, 2, "'0g': not bytes in hexadecimal"},
        {{"decode", app.str(), "BLK_IN", "123"}, 2, "'123': not bytes in hexadecimal"},
        {{"decode", app.str(), "BLK_IN", "--unit-size", "3", "00"}, 2, "--unit-size"},
        {{"encode", app.str(), "BLK_OUT", "P1_NONE=1"}, 2, "'P1_NONE': no item of block BLK_OUT has this tag"},
        {{"encode", app.str(), "BLK_OUT", "P1_SETPOINT=40000"}, 2, "P1_SETPOINT=40000: outside the range"},
        {{"encode", app.str(), "BLK_OUT", "P1_SPEED=fast"}, 2, "P1_SPEED=fast: not a number"},
        {{"encode", app.str(), "BLK_OUT", "P1_SETPOINT"}, 2, "'P1_SETPOINT': not NAME=VALUE"},
        {{"decode", app.str(), "BLK_IN", "--domain", "OTHER", "00"}, 1, "cannot be read as a CT file"},
        {{"decode", app.str(), "BLK_IN", "--platform", app.str(), "00"}, 1, "TIM0 to TIM9"},
        // Items beyond the bytes given are shown as such; the others decode.
        {{"decode", app.str(), "BLK_IN", "--byte-order", "msb_first", "002a"}, 0,
         "P1_COUNTER word 42\nP1_LEVEL float (outside the bytes)\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        ToolRun r = tesmora_ct(args);
        std::string joined;
        for (const auto& a : args) joined += a + " ";
        EXPECT_EQ(r.status, c.status) << joined << "\n" << r.err;
        EXPECT_NE((c.status == 0 ? r.out : r.err).find(c.says), std::string::npos) << joined << "\n" << r.out << r.err;
    }
}

}  // namespace
