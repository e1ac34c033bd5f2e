// The console commands, the watch and the session the front end runs beside
// the task, on an embedded kernel with a simulated partner.
#include "embedded/embedded.h"
#include "host/console.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "conv/records.h"
#include "imx/records.h"
#include "partner/partner_file.h"
#include "support/scoped.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto DEADLINE = 20s;  // bounded waits: reaching it fails the test

// Collects what a sink receives. The mutex is needed because a Watch or a ConsoleSession can
// deliver lines while the test thread reads them. The sink captures this object by pointer, so a
// Lines must outlive everything that was given its sink.
class Lines {
public:
    HostLineSink sink() {
        return [this](const std::string& l) {
            std::lock_guard lk(m_);
            lines_.push_back(l);
        };
    }
    // Hands over the lines so far and starts afresh, so each call returns only what came since the
    // last one. The clear() matters: a moved-from vector is valid but not guaranteed to be empty.
    std::vector<std::string> take() {
        std::lock_guard lk(m_);
        auto out = std::move(lines_);
        lines_.clear();
        return out;
    }
    // Polls until some collected line contains the text. Lines are not consumed, so one that
    // arrived before the call, or that an earlier wait already matched, counts too.
    bool wait_for(const std::string& text) {
        auto until = std::chrono::steady_clock::now() + DEADLINE;
        while (std::chrono::steady_clock::now() < until) {
            {
                // The lock ends with this inner block, before the sleep; held any longer, it would
                // keep the sink from adding the awaited line.
                std::lock_guard lk(m_);
                for (const auto& l : lines_)
                    if (l.find(text) != std::string::npos) return true;
            }
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }
    std::string all() {
        std::lock_guard lk(m_);
        std::string s;
        for (const auto& l : lines_) s += l + "\n";
        return s;
    }

private:
    std::mutex m_;
    std::vector<std::string> lines_;
};

// The same bounded polling for any condition. The condition runs on the calling thread, every 2 ms
// until it holds, so it must be cheap and harmless to repeat.
bool eventually(const std::function<bool()>& f) {
    auto until = std::chrono::steady_clock::now() + DEADLINE;
    while (std::chrono::steady_clock::now() < until) {
        if (f()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

// A partner with two data sets, whose contents the mem tests spell out. BLK has 4 units of 2 bytes
// at addresses 10 to 13, with 0x1234 at address 11, high byte first. BITS has unit size 0 and is
// shown as 5 single bits from address 0, with bit 2 set.
PartnerConfig plc1() {
    PartnerConfig c;
    c.task_name = "PLC1";
    c.mailbox = "PLC_MBX";
    c.reply_mailbox = "TASK_MBX";
    PartnerDataSet ds;
    ds.name = "BLK";
    ds.unit_size = 2;
    ds.control = CTL_MSB_FIRST | CTL_BITS_FROM_LSB;
    ds.start = 10;
    ds.unit_count = 4;
    PartnerValue v;
    v.address = 11;
    v.data_type = DTYPE_WORD;
    v.number = 0x1234;
    ds.initial.push_back(v);
    c.data_sets.push_back(ds);
    PartnerDataSet bits;
    bits.name = "BITS";
    bits.unit_size = 0;
    bits.unit_count = 5;
    bits.control = CTL_BITS_FROM_LSB;
    PartnerValue b;
    b.address = 2;
    b.data_type = DTYPE_BIT;
    b.number = 1;
    bits.initial.push_back(b);
    c.data_sets.push_back(bits);
    return c;
}

// Holds the kernel and the tags that the console tests share. The names TASK_MBX and PLC_MBX must
// stay in step with plc1(), because a partner whose mailbox tag is absent from the kernel is
// refused.
class ConsoleTest : public ::testing::Test {
protected:
    EmbeddedKernel k;
    Lines out;
    TagRef level{}, running{}, total{}, temp{}, text{}, mbx{};

    void SetUp() override {
        // Must come before any kn_ call in a test, such as kn_register_task(), which has no kernel
        // argument and works on the backend set here.
        kn_set_backend(&k);
        // Four elements on consecutive indices, which at() relies on when it adds an offset to the
        // first one.
        level = k.add_tag("LEVEL", TT_ANALOG, 4);
        running = k.add_tag("RUNNING", TT_DIGITAL);
        total = k.add_tag("TOTAL", TT_LONG);
        temp = k.add_tag("TEMP", TT_FLOAT);
        text = k.add_tag("TEXT", TT_MESSAGE, 1, 10);
        mbx = k.add_tag("TASK_MBX", TT_MAILBOX);
        k.add_tag("PLC_MBX", TT_MAILBOX);
        k.add_tag("BLK", TT_DIGITAL);
        k.add_tag("BITS", TT_DIGITAL);
    }
    // k is destroyed with the fixture after this, so the global backend must not keep pointing at
    // it.
    void TearDown() override { kn_set_backend(nullptr); }

    static TagRef at(TagRef t, uint16_t i) { return TagRef{t.type, static_cast<uint16_t>(t.index + i)}; }

    // Runs one command and returns the lines it printed. The lines are taken as soon as execute()
    // returns, so anything still in the sink from before, or added by a running Watch, is returned
    // as well.
    std::vector<std::string> run(Console& c, const std::string& line) {
        c.execute(line);
        return out.take();
    }
    // The values of all tags but the mailboxes, in the order of list_tags(). Two snapshots can be
    // compared directly as long as no tag is added in between.
    std::vector<KnValue> snapshot() {
        std::vector<KnValue> v;
        for (const auto& [name, ref] : k.list_tags())
            if (ref.type != TT_MAILBOX) v.push_back(*k.peek(ref));
        return v;
    }
};

TEST(ConsoleGlob, Patterns) {
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    };
    // Brackets are literal characters here, not a set as in shell patterns, so element names can
    // be matched as written. A ? stands for exactly one character: LEVEL[?] fits LEVEL[3] but not
    // LEVEL[12], and **? does not fit the empty name.
    const Case cases[] = {
        {"*", "LEVEL[3]", true},        {"LEVEL*", "LEVEL[3]", true}, {"LEVEL[3]", "LEVEL[3]", true},
        {"LEVEL[?]", "LEVEL[3]", true}, {"LEVEL[?]", "LEVEL[12]", false}, {"level*", "LEVEL", false},
        {"*_MBX", "TASK_MBX", true},    {"*_MBX", "TASK_MBX2", false}, {"", "", true},
        {"a*b*c", "aXbYc", true},       {"a*b*c", "aXbY", false},     {"**?", "", false},
    };
    for (const Case& c : cases) EXPECT_EQ(host_glob_match(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

TEST(ConsoleValues, ParsedPerTagType) {
    struct Case {
        uint16_t type;
        const char* text;
        std::optional<KnValue> want;
    };
    using V = KnValue;
    // The alternative is named in each expected value because variants compare equal only when
    // they hold the same one: 1 as int16_t differs from 1 as int32_t.
    const Case cases[] = {
        {TT_DIGITAL, "1", V(std::in_place_type<int16_t>, 1)},
        {TT_DIGITAL, "0", V(std::in_place_type<int16_t>, 0)},
        {TT_DIGITAL, "2", std::nullopt},
        {TT_DIGITAL, "on", std::nullopt},
        {TT_ANALOG, "-32768", V(std::in_place_type<int16_t>, -32768)},
        {TT_ANALOG, "+12", V(std::in_place_type<int16_t>, 12)},
        {TT_ANALOG, "32768", std::nullopt},
        {TT_ANALOG, "1.5", std::nullopt},
        {TT_LONG, "-2147483648", V(std::in_place_type<int32_t>, INT32_MIN)},
        {TT_LONG, "2147483648", std::nullopt},
        {TT_FLOAT, "2.5e3", V(std::in_place_type<double>, 2500.0)},
        {TT_FLOAT, "x", std::nullopt},
        {TT_MESSAGE, "hello you", V(std::in_place_type<std::string>, "hello you")},
        {TT_MESSAGE, "\"a \\\"b\\\"\"", V(std::in_place_type<std::string>, "a \"b\"")},
        {TT_MESSAGE, "\"\"", V(std::in_place_type<std::string>, "")},
        {TT_MESSAGE, "\"open", std::nullopt},
        {TT_MESSAGE, "eleven char", std::nullopt},  // capacity 10
        {TT_MAILBOX, "1", std::nullopt},
    };
    for (const Case& c : cases) {
        std::string why;
        auto got = host_console_parse_value(c.type, c.text, 10, &why);
        EXPECT_EQ(got, c.want) << c.type << " '" << c.text << "'";
        // A refused value must come with a reason.
        if (!c.want) {
            EXPECT_FALSE(why.empty()) << c.text;
        }
    }
}

TEST(ConsoleOptionsTest, TakenOutOfTheArguments) {
    // A bare --watch does not take the following -d2 as its pattern and falls back to *. Options
    // not meant for the console stay in args in their order.
    std::vector<std::string> args{"--app", "x", "--watch", "-d2", "--script=s.txt", "--for", "1.5", "-l"};
    ConsoleOptions o;
    ASSERT_EQ(host_console_take_options(args, o, nullptr), 0);
    EXPECT_EQ(args, (std::vector<std::string>{"--app", "x", "-d2", "-l"}));
    EXPECT_TRUE(o.watch);
    EXPECT_EQ(o.watch_pattern, "*");
    EXPECT_EQ(o.script, "s.txt");
    EXPECT_EQ(o.run_for, 1.5);

    // Everything from -- on is left alone, the -- included, so the --for behind it neither sets
    // run_for nor fails on its value x.
    std::vector<std::string> a2{"--watch", "LEVEL*", "--", "--for", "x"};
    ConsoleOptions o2;
    ASSERT_EQ(host_console_take_options(a2, o2, nullptr), 0);
    EXPECT_EQ(o2.watch_pattern, "LEVEL*");
    EXPECT_EQ(a2, (std::vector<std::string>{"--", "--for", "x"}));
    EXPECT_FALSE(o2.run_for);

    // An option that needs a value does not take another option for it, as in --script --for, and
    // a time of 0 is refused. An empty pattern after --watch= is an error, unlike the bare --watch
    // above.
    for (std::vector<std::string> bad : {std::vector<std::string>{"--for", "0"}, {"--for", "abc"}, {"--for"},
                                         {"--script"}, {"--script", "--for"}, {"--watch="}}) {
        ConsoleOptions ob;
        std::string error;
        EXPECT_EQ(host_console_take_options(bad, ob, &error), 2) << bad[0];
        EXPECT_FALSE(error.empty());
    }
}

TEST_F(ConsoleTest, GetAndSetEveryTagType) {
    Console c(k, nullptr, out.sink());
    // Registered before the first set, so that the task is there to have its change flag raised by
    // the console's write.
    int16_t task = kn_register_task("TASKA", "", "", "", "");
    ASSERT_GE(task, 0);
    struct Case {
        const char* set;
        const char* echo;
    };
    // Unquoted text loses its outer blanks but keeps those inside; in quoted text a backslash
    // escapes a quote, and the echo is written the same way.
    const Case cases[] = {
        {"set LEVEL[2] -7", "LEVEL[2] = -7"},
        {"set RUNNING 1", "RUNNING = 1"},
        {"set TOTAL 100000", "TOTAL = 100000"},
        {"set TEMP 21.5", "TEMP = 21.5"},
        {"set TEXT  two words ", "TEXT = \"two words\""},
        {"set TEXT \"say \\\"hi\\\"\"", "TEXT = \"say \\\"hi\\\"\""},
    };
    for (const Case& cs : cases) {
        EXPECT_EQ(run(c, cs.set), std::vector<std::string>{cs.echo}) << cs.set;
        // Cuts the tag name out of the command: in "set LEVEL[2] -7" the name starts at 4 and the
        // next blank is at 12, which leaves 8 characters, LEVEL[2].
        std::string name = std::string(cs.set).substr(4, std::string(cs.set).find(' ', 4) - 4);
        EXPECT_EQ(run(c, "get " + name), std::vector<std::string>{cs.echo}) << cs.set;
    }
    EXPECT_EQ(std::get<int16_t>(*k.peek(at(level, 2))), -7);
    // The task sees the change as one made by another task.
    EXPECT_TRUE(k.change_flag(task, at(level, 2)));
    EXPECT_EQ(run(c, "get TASK_MBX"), std::vector<std::string>{"TASK_MBX = 0 messages"});
}

TEST_F(ConsoleTest, BadCommandsGetOneLineAndChangeNothing) {
    Console c(k, nullptr, out.sink());
    // Each expected text is only the start of the line, so a message may go on after it. The
    // limits are tight: LEVEL[4] is one past the last element, and "this is far too long" has 20
    // characters for a tag of 10.
    const std::pair<const char*, const char*> cases[] = {
        {"frobnicate", "error: unknown command 'frobnicate'"},
        {"get", "error: a tag name is missing"},
        {"get NOPE", "error: no tag named 'NOPE'"},
        {"get LEVEL", "error: 'LEVEL' is an array: name an element, such as LEVEL[0]"},
        {"get LEVEL[4]", "error: 'LEVEL[4]': no such element of LEVEL"},
        {"get RUNNING TEMP", "error: get takes one tag name"},
        {"set LEVEL[0]", "error: set LEVEL[0] needs a value"},
        {"set LEVEL[0] 40000", "error: LEVEL[0]: '40000' is outside the analog range"},
        {"set RUNNING yes", "error: RUNNING: a digital tag takes 0 or 1"},
        {"set TOTAL 1e3", "error: TOTAL: a long tag takes an integer"},
        {"set TEMP warm", "error: TEMP: a float tag takes a number"},
        {"set TEXT this is far too long", "error: TEXT: the text has 20 characters, the tag holds 10"},
        {"set TASK_MBX 1", "error: TASK_MBX: a mailbox tag holds messages"},
        {"mem BLK", "error: no partner serves a data set named 'BLK'"},
        {"wait soon", "error: wait takes a number of milliseconds"},
        {"quit now", "error: quit takes no arguments"},
    };
    const auto before = snapshot();
    for (const auto& [line, want] : cases) {
        auto got = run(c, line);
        ASSERT_EQ(got.size(), 1u) << line;
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        EXPECT_EQ(got[0].rfind(want, 0), 0u) << line << " -> " << got[0];
    }
    EXPECT_EQ(snapshot(), before);
    // "quit now" was among the refused commands and must not have stopped the kernel.
    EXPECT_FALSE(k.stop_requested());
    EXPECT_TRUE(run(c, "# a comment").empty());
    EXPECT_TRUE(run(c, "   ").empty());
}

TEST_F(ConsoleTest, ListShowsMatchingTagsWithValueAndType) {
    Console c(k, nullptr, out.sink());
    run(c, "set LEVEL[1] 5");
    auto lines = run(c, "list LEVEL[*]");
    EXPECT_EQ(lines, (std::vector<std::string>{"LEVEL[0] = 0 (analog)", "LEVEL[1] = 5 (analog)",
                                               "LEVEL[2] = 0 (analog)", "LEVEL[3] = 0 (analog)", "list: 4 tags"}));
    // The last * may match nothing, which lets TASK_MBX in although its X is the final letter.
    // TEMP and TOTAL have no X.
    EXPECT_EQ(run(c, "list T*X*"), (std::vector<std::string>{"TEXT = \"\" (message)", "TASK_MBX = 0 messages (mailbox)",
                                                             "list: 2 tags"}));
    EXPECT_EQ(run(c, "list NOTHING*"), std::vector<std::string>{"list: 0 tags"});
}

TEST_F(ConsoleTest, MemShowsThePartnersDeviceMemory) {
    PartnerSet partners(k);
    ASSERT_EQ(partners.add(plc1()), "");
    Console c(k, &partners, out.sink());
    // Without a range the whole data set is shown. Address 11 is the second unit of two bytes, so
    // 12 34 stands at bytes 2 and 3.
    EXPECT_EQ(run(c, "mem BLK"), std::vector<std::string>{"mem BLK 10 4 = 00 00 12 34 00 00 00 00"});
    EXPECT_EQ(run(c, "mem BLK 11 2"), std::vector<std::string>{"mem BLK 11 2 = 12 34 00 00"});
    EXPECT_EQ(run(c, "mem BITS"), std::vector<std::string>{"mem BITS 0 5 = 0 0 1 0 0"});
    // Three units from 12 end at 12 + 3 - 1 = 14, one past the last address 13. The range is
    // refused as a whole, not shortened.
    auto bad = run(c, "mem BLK 12 3");
    ASSERT_EQ(bad.size(), 1u);
    EXPECT_EQ(bad[0], "error: BLK: units 12 to 14 are outside the data set (addresses 10 to 13)");
    EXPECT_EQ(run(c, "mem BLK 11")[0].rfind("error: mem takes", 0), 0u);
    EXPECT_EQ(run(c, "mem BLK 11 0")[0].rfind("error: mem: start and count", 0), 0u);
}

TEST_F(ConsoleTest, UntilWaitsForAValueWithinItsLimit) {
    Console c(k, nullptr, out.sink());
    // TOTAL starts at 0, so the first until has to wait for this thread's poke. Its limit of 20000
    // ms is only a bound; the command returns once the value is there.
    std::thread writer([&] {
        std::this_thread::sleep_for(20ms);
        k.poke(total, KnValue(std::in_place_type<int32_t>, 9));
    });
    EXPECT_EQ(run(c, "until TOTAL 9 20000"), std::vector<std::string>{"TOTAL = 9"});
    writer.join();
    EXPECT_EQ(run(c, "until TOTAL 10 1"), std::vector<std::string>{"error: TOTAL is 9, not 10, after 1 ms"});
    k.poke(text, KnValue(std::in_place_type<std::string>, "a b 12"));
    // For an unquoted message the trailing number belongs to the text: read as a limit, it would
    // leave "a b", which never equals the tag. With quotes, as in the next command, the 5 behind
    // them is the limit.
    EXPECT_EQ(run(c, "until TEXT a b 12"), std::vector<std::string>{"TEXT = \"a b 12\""});
    EXPECT_EQ(run(c, "until TEXT \"a b 12\" 5"), std::vector<std::string>{"TEXT = \"a b 12\""});
}

TEST_F(ConsoleTest, HelpListsEveryCommand) {
    Console c(k, nullptr, out.sink());
    auto lines = run(c, "help");
    // Starts with a line end so that the search below, which looks for a line end followed by the
    // command, can also find the first line.
    std::string all = "\n";
    for (const auto& l : lines) all += l + "\n";
    for (const char* cmd : {"get NAME", "set NAME VALUE", "list [PATTERN]", "mem DATASET [START COUNT]",
                            "until NAME VALUE [MS]", "wait MS", "help", "quit"})
        EXPECT_NE(all.find(std::string("\n") + cmd), std::string::npos) << cmd << "\n" << all;
}

TEST_F(ConsoleTest, QuitAsksTheKernelToStopAndCancelEndsAWait) {
    Console c(k, nullptr, out.sink());
    // The result does not depend on timing: cancelling lasts, so wait returns false whether
    // cancel() comes before it or in the middle.
    std::thread canceller([&] {
        std::this_thread::sleep_for(10ms);
        c.cancel();
    });
    EXPECT_FALSE(c.execute("wait 60000"));
    canceller.join();
    EXPECT_FALSE(c.execute("get TOTAL"));  // cancelled for good
    EXPECT_TRUE(out.take().empty());
    // A second console is needed because c refuses every command from now on.
    Console d(k, nullptr, out.sink());
    EXPECT_FALSE(d.execute("quit"));
    EXPECT_TRUE(k.stop_requested());
}

TEST_F(ConsoleTest, WatchPrintsChangesOfMatchingTagsWithTheirWriter) {
    PartnerSet partners(k);
    ASSERT_EQ(partners.add(plc1()), "");
    // The watch is started before the first write, so that each change happens while it is
    // running. LEVEL, TEMP and TEXT contain an E.
    Watch w(k, "*E*", out.sink());
    w.start();
    Console c(k, &partners, out.sink());
    c.execute("set LEVEL[3] 42");
    c.execute("set TEXT \"hi\"");
    c.execute("set RUNNING 1");  // no E: not watched... RUNNING has no E
    // Poked directly, not through the console, so the writer is shown as kernel. It is the last
    // change, and its line is awaited before the output is searched for the others.
    k.poke(temp, KnValue(std::in_place_type<double>, 0.25));
    ASSERT_TRUE(out.wait_for("watch TEMP = 0.25 (by kernel)")) << out.all();
    w.stop();
    std::string all = out.all();
    EXPECT_NE(all.find("watch LEVEL[3] = 42 (by CONSOLE)\n"), std::string::npos) << all;
    EXPECT_NE(all.find("watch TEXT = \"hi\" (by CONSOLE)\n"), std::string::npos) << all;
    EXPECT_EQ(all.find("watch RUNNING"), std::string::npos) << all;
    // The partner's reply to a query lands in the task's mailbox.
    Watch m(k, "TASK_MBX", out.sink());
    m.start();
    int16_t task = kn_register_task("TASKA", "", "", "", "");
    // A query is 8 header bytes followed by the data set name without a terminator; the 3 in the
    // header equals the length of BLK.
    std::vector<uint8_t> q(8 + 3);
    hdr_put(q.data(), DataHeader{HDR_FORMAT, 3, 0, 0});
    std::memcpy(q.data() + 8, "BLK", 3);
    MbxMessage rec{};
    // rec only points at q, so q must stay alive until kn_write_mbx() has returned.
    rec.data = q.data();
    rec.length = static_cast<uint16_t>(q.size());
    rec.type = MSG_QUERY;
    rec.tag = *k.find_tag("BLK");
    // Sent in the task's name to the partner's mailbox. The reply goes to TASK_MBX, the reply
    // mailbox in plc1(), and is what the watch reports.
    ASSERT_EQ(kn_write_mbx(task, task, *k.find_tag("PLC_MBX"), &rec), 0);
    EXPECT_TRUE(out.wait_for("watch TASK_MBX = 1 message (by PLC1)")) << out.all();
    m.stop();
}

// Adds a pipe as the console's input and a directory for partner file and script. The write end
// stays open until TearDown(), so a session never sees the end of its input and has to be ended by
// quit or stop().
class SessionTest : public ConsoleTest {
protected:
    TempDir tmp{"tesmora_session"};
    fs::path dir = tmp.path();
    // -1 marks an end that is not open, so TearDown() can run even if pipe() failed.
    int pipe_fd[2] = {-1, -1};
    void SetUp() override {
        ConsoleTest::SetUp();
        ASSERT_EQ(pipe(pipe_fd), 0);
    }
    void TearDown() override {
        for (int fd : pipe_fd)
            if (fd >= 0) close(fd);
        ConsoleTest::TearDown();
    }
    // Types into the console; a command needs its line end. A failed ASSERT leaves only this
    // helper, not the test that called it.
    void put(const std::string& s) { ASSERT_EQ(write(pipe_fd[1], s.data(), s.size()), static_cast<ssize_t>(s.size())); }
};

TEST_F(SessionTest, StartsThePartnersRunsScriptThenInputAndQuits) {
    // Partner file and script must exist before start(), which reads the directory it is given.
    std::ofstream(dir / PARTNER_FILE) << partner_file_text({plc1()}, "test");
    std::ofstream(dir / "script.txt") << "set LEVEL[1] 3\nget LEVEL[1]\n";
    ConsoleOptions o;
    o.script = (dir / "script.txt").string();
    ConsoleSession s(k, o, out.sink(), pipe_fd[0], [] { return true; });
    ASSERT_EQ(s.start(dir.string()), "");
    ASSERT_NE(s.partners().find("PLC1"), nullptr);
    // Waiting for the script's output before typing keeps the two sources of commands in a known
    // order.
    ASSERT_TRUE(out.wait_for("LEVEL[1] = 3"));
    put("mem BLK 11 1\n");
    ASSERT_TRUE(out.wait_for("mem BLK 11 1 = 12 34")) << out.all();
    put("quit\n");
    EXPECT_TRUE(eventually([&] { return k.stop_requested(); }));
    s.stop();
    EXPECT_FALSE(s.partners().find("PLC1")->running());
}

TEST_F(SessionTest, CommandsWaitUntilTheTaskIsReady) {
    ConsoleOptions o;
    // Atomic because the session may ask for it on another thread while the test changes it.
    std::atomic<bool> ready{false};
    ConsoleSession s(k, o, out.sink(), pipe_fd[0], [&] { return ready.load(); });
    ASSERT_EQ(s.start(dir.string()), "");
    put("set RUNNING 1\n");
    // Gives the console time to run the command too early. A slow machine can only hide such an
    // error here, not cause a false failure.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(std::get<int16_t>(*k.peek(running)), 0);
    ready = true;
    EXPECT_TRUE(out.wait_for("RUNNING = 1"));
    // Stop ends the console although its input stays open.
    s.stop();
}

TEST_F(SessionTest, ForAsksTheTaskToStopAfterItsTime) {
    ConsoleOptions o;
    o.run_for = 0.02;
    // No input descriptor and no directory: the time limit of 20 ms is the only thing that can end
    // this session.
    ConsoleSession s(k, o, out.sink(), -1);
    ASSERT_EQ(s.start(""), "");
    EXPECT_TRUE(eventually([&] { return k.stop_requested(); }));
}

TEST_F(SessionTest, BadPartnerFileOrScriptIsNamed) {
    // The file parses but lacks the mailbox, so the message must give both the path and the field,
    // counting partners from 0.
    std::ofstream(dir / PARTNER_FILE) << "[[partner]]\ntask = \"P\"\n";
    ConsoleSession s(k, ConsoleOptions{}, out.sink(), -1);
    std::string e = s.start(dir.string());
    EXPECT_NE(e.find("bad partner file " + (dir / PARTNER_FILE).string()), std::string::npos) << e;
    EXPECT_NE(e.find("partner[0].mailbox: missing"), std::string::npos) << e;

    // A partner whose mailbox tag the kernel does not have.
    PartnerConfig c = plc1();
    c.mailbox = "NO_SUCH_MBX";
    std::ofstream(dir / PARTNER_FILE) << partner_file_text({c}, "test");
    ConsoleSession s2(k, ConsoleOptions{}, out.sink(), -1);
    e = s2.start(dir.string());
    EXPECT_NE(e.find("no mailbox tag NO_SUCH_MBX"), std::string::npos) << e;

    ConsoleOptions o;
    o.script = (dir / "missing.txt").string();
    // The partner file in dir is still the bad one; the empty directory argument keeps it out of
    // this case.
    ConsoleSession s3(k, o, out.sink(), -1);
    EXPECT_EQ(s3.start(""), "cannot read the script " + o.script + ": No such file or directory");
}

}  // namespace
