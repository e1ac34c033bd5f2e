// An application split over processes on one Redis kernel: tesmora-kernel
// loads the tags, tesmora-partner serves the blocks, tesmora runs the task
// alone, tesmora-tag reads, writes and watches from the shell; a partner
// killed and started again, and a Redis restart, in the middle of it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "e2e/redis_app.h"
#include "support/redis_server.h"
#include "support/scoped.h"

namespace {

namespace fs = std::filesystem;
using proc::Process;

// Two partners, each with its own block table: PLANT on PLC1 (a write and a
// read block), AUX on PLC2 (a write block). PLC1's table lets two writes queue.
const std::string DESCRIPTION = e2e::fixture("redis.toml");

class RedisE2eTest : public e2e::RedisAppTest {
protected:
    explicit RedisE2eTest(bool persist = false, const std::string& description = DESCRIPTION)
        : RedisAppTest(description, persist) {}

    // An application directory of its own holding only some partners'
    // sections of the partner file (so that each runs in its own process).
    fs::path partner_dir(const std::string& task) {
        std::ifstream in(app / "partners.toml");
        std::string text((std::istreambuf_iterator<char>(in)), {});
        std::string out;
        for (size_t at = text.find("[[partner]]"); at != std::string::npos;) {
            size_t next = text.find("\n[[partner]]", at + 1);
            std::string part = text.substr(at, next == std::string::npos ? std::string::npos : next + 1 - at);
            if (part.find("task = \"" + task + "\"") != std::string::npos) out += part;
            at = next == std::string::npos ? next : next + 1;
        }
        fs::path d = dir / ("partner_" + task);
        fs::create_directories(d);
        std::ofstream(d / "partners.toml") << out;
        return d;
    }

    std::unique_ptr<Process> partner(const fs::path& d) {
        auto p = std::make_unique<Process>(proc::bin_path("tesmora-partner"),
                                           std::vector<std::string>{"--app", d.string(), "--kernel", url}, env(), true);
        EXPECT_TRUE(p->wait_for_output("runs as task")) << p->out() << p->err();
        return p;
    }

    std::unique_ptr<Process> task(std::vector<std::string> more = {}, bool running = true) {
        std::vector<std::string> args{"--app", app.string(), "--platform", TESMORA_PLATFORM_DIR, "--kernel", url, "-d"};
        args.insert(args.end(), more.begin(), more.end());
        auto p = std::make_unique<Process>(proc::bin_path("tesmora"), args, env());
        if (running) {
            EXPECT_TRUE(p->wait_for_output("RUN")) << p->out() << p->err();
        }
        return p;
    }

    // tesmora-tag with its arguments and the kernel; its output, or "" with
    // a test failure when it did not end with `status`.
    std::string tag(std::vector<std::string> args, int status = 0) {
        args.push_back("--kernel");
        args.push_back(url);
        Process p(proc::bin_path("tesmora-tag"), args, env());
        auto st = p.wait_exit();
        EXPECT_EQ(st, status) << p.out() << p.err();
        return p.out() + p.err();
    }

    // Gives a partner's console `command` until its output holds `want`.
    static bool shows(Process& p, const std::string& command, const std::string& want) {
        const auto until = proc::Clock::now() + proc::DEADLINE;
        while (proc::Clock::now() < until) {
            if (!p.write_input(command)) return false;
            if (p.wait_for_output(want, std::chrono::milliseconds(200))) return true;
        }
        return false;
    }

    // A tag's value as tesmora-tag get shows it ("" when it cannot).
    std::string value(const std::string& name) {
        Process p(proc::bin_path("tesmora-tag"), {"get", name, "--kernel", url}, env());
        p.wait_exit();
        const std::string out = p.out();
        const size_t eq = out.find(" = ");
        return eq == std::string::npos ? std::string() : out.substr(eq + 3, out.size() - eq - 4);
    }

    // Whether the tag's value changes within `limit`.
    bool changes_within(const std::string& name, proc::Clock::duration limit) {
        const auto until = proc::Clock::now() + limit;
        const std::string first = value(name);
        while (proc::Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const std::string now = value(name);
            if (!now.empty() && now != first) return true;
        }
        return false;
    }

    // Asks with tesmora-tag get until the tag shows `want`.
    bool eventually(const std::string& name, const std::string& want, proc::Clock::duration limit = proc::DEADLINE) {
        const auto until = proc::Clock::now() + limit;
        std::string line = name + " = " + want + "\n", last;
        while (proc::Clock::now() < until) {
            Process p(proc::bin_path("tesmora-tag"), {"get", name, "--kernel", url}, env());
            p.wait_exit();
            last = p.out() + p.err();
            if (last == line) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ADD_FAILURE() << name << " never was " << want << "; last: " << last;
        return false;
    }
};

TEST_F(RedisE2eTest, TagSetTriggersABlockWriteServedByAPartnerInAThirdProcess) {
    auto plc = partner(app);
    auto tesmora = task();
    ASSERT_TRUE(tesmora->wait_for_output("Block PLANT_OUT answered")) << tesmora->out();
    Process watch(proc::bin_path("tesmora-tag"), {"watch", "SP*", "--for", "30", "--kernel", url}, env());
    // The watch shows changes from the moment it says so.
    const auto until = proc::Clock::now() + proc::DEADLINE;
    while (watch.err().find("watching") == std::string::npos && proc::Clock::now() < until)
        watch.wait_for_output("\x01", std::chrono::milliseconds(20));  // reads what is there
    ASSERT_NE(watch.err().find("watching SP* on " + url), std::string::npos) << watch.err();

    EXPECT_EQ(tag({"set", "SP[0]", "4660"}), "SP[0] = 4660\n");
    EXPECT_EQ(tag({"set", "SP[1]", "-1"}), "SP[1] = -1\n");
    EXPECT_EQ(tag({"set", "SPF", "2.5"}), "SPF = 2.5\n");
    EXPECT_EQ(tag({"get", "WRITE_DONE"}), "WRITE_DONE = 0\n");
    EXPECT_EQ(tag({"set", "WRITE_TRIG", "1"}), "WRITE_TRIG = 1\n");
    ASSERT_TRUE(eventually("WRITE_DONE", "1"));
    EXPECT_EQ(tag({"get", "WRITE_STATUS"}), "WRITE_STATUS = 0\n");
    ASSERT_TRUE(plc->write_input("mem PLANT_OUT\n"));
    EXPECT_TRUE(plc->wait_for_output("mem PLANT_OUT 0 4 = 12 34 FF FF 40 20 00 00\n")) << plc->out();

    // And back: a read brings the partner's values into the tags.
    EXPECT_EQ(tag({"set", "READ_TRIG", "1"}), "READ_TRIG = 1\n");
    ASSERT_TRUE(eventually("READ_DONE", "1"));
    EXPECT_EQ(tag({"list", "LEVEL*"}), "LEVEL[0] = 10 (analog)\nLEVEL[1] = -2 (analog)\nlist: 2 tags\n");
    EXPECT_TRUE(watch.wait_for_output("watch SP[1] = -1 (by CONSOLE)\n")) << watch.out();
    EXPECT_NE(watch.out().find("watch SP[0] = 4660 (by CONSOLE)\n"), std::string::npos) << watch.out();

    // Errors as the console words them, with status 1.
    EXPECT_NE(tag({"get", "NOPE"}, 1).find("tesmora-tag: no tag named 'NOPE'"), std::string::npos);
    EXPECT_NE(tag({"set", "SP[0]", "99999"}, 1).find("outside the analog range"), std::string::npos);

    ASSERT_TRUE(tesmora->signal(SIGTERM));
    EXPECT_EQ(tesmora->wait_exit(), 0) << tesmora->out() << tesmora->err();
    EXPECT_NE(tesmora->out().find("STOP"), std::string::npos);
    ASSERT_TRUE(plc->signal(SIGTERM));
    EXPECT_EQ(plc->wait_exit(), 0) << plc->out() << plc->err();
    watch.signal(SIGTERM);
    EXPECT_EQ(watch.wait_exit(), 0);

    // Every task left: none is registered any more.
    Process status(proc::bin_path("tesmora-kernel"), {"status", "--kernel", url}, env());
    ASSERT_EQ(status.wait_exit(), 0) << status.err();
    EXPECT_NE(status.out().find("tasks: 0\n"), std::string::npos) << status.out();
}

TEST_F(RedisE2eTest, AKilledPartnerIsReportedAndTakenBackWhenItRestarts) {
    const fs::path p1 = partner_dir("PLC1"), p2 = partner_dir("PLC2");
    auto plc1 = partner(p1);
    auto plc2 = partner(p2);
    auto tesmora = task();
    ASSERT_TRUE(tesmora->wait_for_output("Block AUX_OUT answered")) << tesmora->out();
    ASSERT_TRUE(tesmora->wait_for_output("Block PLANT_OUT answered")) << tesmora->out();

    ASSERT_TRUE(plc1->signal(SIGKILL));
    plc1->wait_exit();
    // Its registration goes within a few seconds; its requests wait in its mailbox.
    const auto until = proc::Clock::now() + proc::DEADLINE;
    std::string status;
    while (proc::Clock::now() < until) {
        Process s(proc::bin_path("tesmora-kernel"), {"status", "--kernel", url}, env());
        s.wait_exit();
        status = s.out();
        if (status.find(" PLC1 ") == std::string::npos && status.find(" PLC2 ") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(status.find(" PLC1 "), std::string::npos) << status;
    // The task sees it go (no request to it was outstanding: nothing ends).
    ASSERT_TRUE(tesmora->wait_for_output("Block PLANT_OUT: its communication task (id ")) << tesmora->out();

    // Writes to the dead partner queue up to the table's limit; the next is
    // reported, with status 469 on the block's status tag.
    EXPECT_EQ(tag({"set", "SP[0]", "7"}), "SP[0] = 7\n");
    for (int i = 0; i < 3; ++i) {
        tag({"set", "WRITE_TRIG", "0"});
        tag({"set", "WRITE_TRIG", "1"});
    }
    ASSERT_TRUE(eventually("WRITE_STATUS", "469"));
    EXPECT_TRUE(tesmora->wait_for_output("waiting for block PLANT_OUT, write refused")) << tesmora->out();
    Process queued(proc::bin_path("tesmora-kernel"), {"status", "--kernel", url}, env());
    queued.wait_exit();
    EXPECT_NE(queued.out().find("PLC1_MBX = 2 messages"), std::string::npos) << queued.out() << tesmora->out();

    // The other partner is served meanwhile.
    EXPECT_EQ(tag({"set", "AUXV", "-5"}), "AUXV = -5\n");
    EXPECT_EQ(tag({"set", "AUX_TRIG", "1"}), "AUX_TRIG = 1\n");
    ASSERT_TRUE(eventually("AUX_DONE", "1"));
    ASSERT_TRUE(plc2->write_input("mem AUX_OUT\n"));
    EXPECT_TRUE(plc2->wait_for_output("mem AUX_OUT 0 2 = FF FF FF FB\n")) << plc2->out();

    // Started again, the partner serves what waited and the writes after it.
    auto again = partner(p1);
    ASSERT_TRUE(eventually("WRITE_DONE", "1"));
    tag({"set", "WRITE_DONE", "0"});
    EXPECT_EQ(tag({"set", "SP[1]", "8"}), "SP[1] = 8\n");
    tag({"set", "WRITE_TRIG", "0"});
    tag({"set", "WRITE_TRIG", "1"});
    ASSERT_TRUE(eventually("WRITE_DONE", "1"));
    ASSERT_TRUE(eventually("WRITE_STATUS", "0"));
    // The done of a write that waited may come before that of the last one.
    EXPECT_TRUE(shows(*again, "mem PLANT_OUT 0 2\n", "mem PLANT_OUT 0 2 = 00 07 00 08\n")) << again->out();

    ASSERT_TRUE(tesmora->signal(SIGTERM));
    EXPECT_EQ(tesmora->wait_exit(), 0) << tesmora->out() << tesmora->err();
}

TEST_F(RedisE2eTest, LoadingAgainChangesNothingAndAConflictingTableIsRefused) {
    Process again(proc::bin_path("tesmora-kernel"), {"load", "--app", app.string(), "--kernel", url}, env());
    ASSERT_EQ(again.wait_exit(), 0) << again.err();
    EXPECT_NE(again.out().find(url + ": 17 tags (19 elements) from "), std::string::npos) << again.out();

    std::string changed = DESCRIPTION;
    changed.replace(changed.find("name = \"LEVEL\"\ntype = \"analog\"\ndims = [2]"), 41,
                    "name = \"LEVEL\"\ntype = \"analog\"\ndims = [3]");
    std::ofstream(dir / "changed.toml") << changed;
    const fs::path other = dir / "other";
    Process ct(proc::bin_path("tesmora-ct"), {"build", (dir / "changed.toml").string(), "--out", other.string()});
    ASSERT_EQ(ct.wait_exit(), 0) << ct.err();
    Process load(proc::bin_path("tesmora-kernel"), {"load", "--app", other.string(), "--kernel", url}, env());
    EXPECT_EQ(load.wait_exit(), 1);
    EXPECT_NE(load.err().find("tag LEVEL is analog[2] at index 1 in the kernel, not analog[3] at index 1"), std::string::npos)
        << load.err();

    Process drop(proc::bin_path("tesmora-kernel"), {"drop", "--kernel", url}, env());
    ASSERT_EQ(drop.wait_exit(), 0) << drop.err();
    Process status(proc::bin_path("tesmora-kernel"), {"status", "--kernel", url}, env());
    ASSERT_EQ(status.wait_exit(), 0) << status.err();
    EXPECT_NE(status.out().find("tags: 0 "), std::string::npos) << status.out();
    // Now the other table fits.
    Process fits(proc::bin_path("tesmora-kernel"), {"load", "--app", other.string(), "--kernel", url}, env());
    EXPECT_EQ(fits.wait_exit(), 0) << fits.err();
}

// An array is one tag of several elements to both programs.
TEST_F(RedisE2eTest, BuildAndLoadCountTheSameTags) {
    Process ct(proc::bin_path("tesmora-ct"), {"build", (dir / "app.toml").string(), "--out", app.string()});
    ASSERT_EQ(ct.wait_exit(), 0) << ct.err();
    // Loaded after a task registered, which added tags of its own to the kernel.
    auto tesmora = task();
    Process load(proc::bin_path("tesmora-kernel"), {"load", "--app", app.string(), "--kernel", url}, env());
    ASSERT_EQ(load.wait_exit(), 0) << load.err();
    const std::string counted = "17 tags (19 elements)";
    EXPECT_NE(ct.out().find("built: " + counted + ", "), std::string::npos) << ct.out();
    EXPECT_NE(load.out().find(url + ": " + counted + " from "), std::string::npos) << load.out();
    ASSERT_TRUE(tesmora->signal(SIGTERM));
    EXPECT_EQ(tesmora->wait_exit(), 0) << tesmora->err();
}

TEST_F(RedisE2eTest, TheTaskStartedBeforeTheLoadSaysHowToLoadAndLeavesTheKernelAsItWas) {
    Process drop(proc::bin_path("tesmora-kernel"), {"drop", "--kernel", url}, env());
    ASSERT_EQ(drop.wait_exit(), 0) << drop.err();
    Process early(proc::bin_path("tesmora"),
                  {"--app", app.string(), "--platform", TESMORA_PLATFORM_DIR, "--kernel", url, "-d"}, env());
    ASSERT_EQ(early.wait_exit(), 1) << early.out() << early.err();
    EXPECT_NE(early.err().find("tesmora: the application is not loaded in the kernel " + url),
              std::string::npos) << early.err();
    EXPECT_NE(early.err().find("load it first: tesmora-kernel load --app " + app.string() + " --kernel " + url),
              std::string::npos) << early.err();
    EXPECT_EQ(early.out().find("RUN"), std::string::npos) << early.out();

    // The load that follows finds the kernel empty, and the task then runs.
    Process load(proc::bin_path("tesmora-kernel"), {"load", "--app", app.string(), "--kernel", url}, env());
    ASSERT_EQ(load.wait_exit(), 0) << load.out() << load.err();
    auto tesmora = task();
    ASSERT_TRUE(tesmora->signal(SIGTERM));
    EXPECT_EQ(tesmora->wait_exit(), 0) << tesmora->out() << tesmora->err();
}

class RedisRestartE2eTest : public RedisE2eTest {
protected:
    RedisRestartE2eTest() : RedisE2eTest(true) {}
};

TEST_F(RedisRestartE2eTest, AnExchangeSpansARedisRestartAndTheTaskGoesOn) {
    auto plc = partner(app);
    auto tesmora = task();
    ASSERT_TRUE(tesmora->wait_for_output("Block PLANT_OUT answered")) << tesmora->out();
    EXPECT_EQ(tag({"set", "SP[0]", "1"}), "SP[0] = 1\n");
    EXPECT_EQ(tag({"set", "WRITE_TRIG", "1"}), "WRITE_TRIG = 1\n");
    ASSERT_TRUE(eventually("WRITE_DONE", "1"));

    // A write request waits in the partner's mailbox while Redis restarts.
    ASSERT_TRUE(plc->signal(SIGTERM));
    ASSERT_EQ(plc->wait_exit(), 0) << plc->err();
    tag({"set", "WRITE_DONE", "0"});
    EXPECT_EQ(tag({"set", "SP[0]", "2"}), "SP[0] = 2\n");
    tag({"set", "WRITE_TRIG", "0"});
    tag({"set", "WRITE_TRIG", "1"});
    const auto until = proc::Clock::now() + proc::DEADLINE;
    std::string status;
    while (status.find("PLC1_MBX = 1 message\n") == std::string::npos && proc::Clock::now() < until) {
        Process s(proc::bin_path("tesmora-kernel"), {"status", "--kernel", url}, env());
        s.wait_exit();
        status = s.out();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_NE(status.find("PLC1_MBX = 1 message\n"), std::string::npos) << status;

    redis.stop();
    // Meanwhile a tool cannot reach the kernel: status 1, naming it.
    std::string down = tag({"get", "SP[0]"}, 1);
    EXPECT_NE(down.find("cannot reach the kernel " + url), std::string::npos) << down;
    ASSERT_TRUE(redis.start()) << redis.error();

    // The partner comes back and serves the request that waited; the task
    // takes its reply and goes on with the next exchange.
    auto again = partner(app);
    ASSERT_TRUE(eventually("WRITE_DONE", "1"));
    ASSERT_TRUE(again->write_input("mem PLANT_OUT 0 1\n"));
    EXPECT_TRUE(again->wait_for_output("mem PLANT_OUT 0 1 = 00 02\n")) << again->out();
    tag({"set", "WRITE_DONE", "0"});
    EXPECT_EQ(tag({"set", "SP[0]", "3"}), "SP[0] = 3\n");
    tag({"set", "WRITE_TRIG", "0"});
    tag({"set", "WRITE_TRIG", "1"});
    ASSERT_TRUE(eventually("WRITE_DONE", "1"));
    ASSERT_TRUE(again->write_input("mem PLANT_OUT 0 1\n"));
    EXPECT_TRUE(again->wait_for_output("mem PLANT_OUT 0 1 = 00 03\n")) << again->out();

    ASSERT_TRUE(tesmora->signal(SIGTERM));
    EXPECT_EQ(tesmora->wait_exit(), 0) << tesmora->out() << tesmora->err();
    EXPECT_NE(tesmora->err().find("kernel " + url + ": connection lost"), std::string::npos) << tesmora->err();
    EXPECT_NE(tesmora->err().find("kernel " + url + ": connection back"), std::string::npos) << tesmora->err();
    // Its wait failed meanwhile with the kernel's code for it, reported as any other.
    EXPECT_NE(tesmora->out().find("Waiting for tag changes failed with code 110, task goes on"), std::string::npos)
        << tesmora->out();
}

// Two partners, PLC1 on the task's station (asked for reads by a forced
// write of the block tag), PLC2 on station 5 (asked by read messages), each
// with the four kinds of exchange: Pn_BLK read without pause (its counter
// runs on its own), Pn_TR read on a trigger, Pn_OUT written on a trigger,
// Pn_RCV sent by the partner unasked.
std::string running_app() {
    std::string tags = "mailbox = \"TESMORA_MBX\"\n", tables, partners;
    auto tag = [&](const std::string& name, const char* type) {
        tags += "[[tag]]\nname = \"" + name + "\"\ntype = \"" + type + "\"\n";
    };
    tag("TESMORA_MBX", "mailbox");
    for (int n : {1, 2}) {
        const std::string p = "P" + std::to_string(n), plc = "PLC" + std::to_string(n);
        tag(plc + "_MBX", "mailbox");
        for (const char* t : {"_BLK", "_TR", "_TRIG", "_TDONE", "_OUT", "_WTRIG", "_WDONE", "_RCV", "_RDONE"})
            tag(p + t, "digital");
        for (const char* t : {"_STATUS", "_TSTATUS", "_WSTATUS", "_TR_V", "_SP"}) tag(p + t, "analog");
        for (const char* t : {"_COUNTER", "_RCV_V"}) tag(p + t, "long");
        if (n == 2)
            for (const char* t : {"_BLK", "_TR", "_OUT", "_RCV"}) tag(p + t + "_OWN", "digital");
        tables += "[[block_table]]\ncomm_mailbox = \"" + plc + "_MBX\"\n"
                  "[[block_table.block]]\nname = \"" + p + "_BLK\"\nread_mode = 1\nstatus_tag = \"" + p + "_STATUS\"\n"
                  "item = [ { tag = \"" + p + "_COUNTER\", offset = 0, data_type = \"long\" } ]\n"
                  "[[block_table.block]]\nname = \"" + p + "_TR\"\nread_mode = 1\nread_trigger = \"" + p + "_TRIG\"\n"
                  "read_done_tag = \"" + p + "_TDONE\"\nstatus_tag = \"" + p + "_TSTATUS\"\n"
                  "item = [ { tag = \"" + p + "_TR_V\", offset = 0, data_type = \"word\" } ]\n"
                  "[[block_table.block]]\nname = \"" + p + "_OUT\"\nwrite_enable = 1\nwrite_trigger = \"" + p + "_WTRIG\"\n"
                  "write_done_tag = \"" + p + "_WDONE\"\nstatus_tag = \"" + p + "_WSTATUS\"\n"
                  "item = [ { tag = \"" + p + "_SP\", offset = 0, data_type = \"word\" } ]\n"
                  "[[block_table.block]]\nname = \"" + p + "_RCV\"\nreceive_mode = 1\nreceive_done_tag = \"" + p + "_RDONE\"\n"
                  "item = [ { tag = \"" + p + "_RCV_V\", offset = 0, data_type = \"long\" } ]\n";
        auto own = [&](const char* t) { return n == 2 ? "tag = \"" + p + t + "_OWN\"\n" : std::string(); };
        const std::string counter = "[[partner.data_set.dynamic]]\nkind = \"counter\"\naddress = 0\ntype = \"long\"\nperiod_ms = 10\n";
        partners += "[[partner]]\ntask = \"" + plc + "\"\nmailbox = \"" + plc + "_MBX\"\n" +
                    (n == 2 ? "station = 5\n" : "") +
                    "[[partner.data_set]]\nname = \"" + p + "_BLK\"\n" + own("_BLK") +
                    "unit_size = 2\nunit_count = 2\nreply_delay_ms = 20\n" + counter +
                    "[[partner.data_set]]\nname = \"" + p + "_TR\"\n" + own("_TR") + "unit_size = 2\nunit_count = 1\n"
                    "[[partner.data_set.value]]\naddress = 0\ntype = \"word\"\nvalue = 7\n"
                    "[[partner.data_set]]\nname = \"" + p + "_OUT\"\n" + own("_OUT") + "unit_size = 2\nunit_count = 1\n"
                    "[[partner.data_set]]\nname = \"" + p + "_RCV\"\n" + own("_RCV") +
                    "unit_size = 2\nunit_count = 2\nreceive_interval_ms = 200\n" + counter;
    }
    return tags + tables + partners;
}

const std::string RUNNING = running_app();

class PeersE2eTest : public RedisE2eTest {
protected:
    explicit PeersE2eTest(bool persist = false) : RedisE2eTest(persist, RUNNING.c_str()) {}

    // Both counters run: the blocks are read again and again.
    void both_run() {
        EXPECT_TRUE(changes_within("P1_COUNTER", RESUME)) << "P1 does not run";
        EXPECT_TRUE(changes_within("P2_COUNTER", RESUME)) << "P2 does not run";
    }

    // Every kind of exchange with partner n works: continuous and triggered
    // reads, a block write and receive messages.
    void all_run(int n, int16_t setpoint) {
        const std::string p = "P" + std::to_string(n);
        EXPECT_TRUE(changes_within(p + "_COUNTER", RESUME)) << p << " is not read";
        EXPECT_TRUE(changes_within(p + "_RCV_V", RESUME)) << p << " sends nothing";
        tag({"set", p + "_TDONE", "0"});
        tag({"set", p + "_TRIG", "0"});
        tag({"set", p + "_TRIG", "1"});
        EXPECT_TRUE(eventually(p + "_TDONE", "1", RESUME));
        EXPECT_EQ(value(p + "_TR_V"), "7");
        tag({"set", p + "_WDONE", "0"});
        tag({"set", p + "_SP", std::to_string(setpoint)});
        tag({"set", p + "_WTRIG", "0"});
        tag({"set", p + "_WTRIG", "1"});
        EXPECT_TRUE(eventually(p + "_WDONE", "1", RESUME));
        EXPECT_EQ(value(p + "_WSTATUS"), "0");
    }

    // SIGTERM ends the task within a second, with status 0.
    void stops_at_once(Process& p) {
        const auto t0 = proc::Clock::now();
        ASSERT_TRUE(p.signal(SIGTERM));
        EXPECT_EQ(p.wait_exit(), 0) << p.out() << p.err();
        EXPECT_LT(proc::Clock::now() - t0, std::chrono::milliseconds(1500));
    }

    // Within a few seconds of a return, with room for a loaded machine.
    static constexpr auto RESUME = std::chrono::seconds(8);
};

class PartnerLoss : public PeersE2eTest, public ::testing::WithParamInterface<int> {};

TEST_P(PartnerLoss, AKilledPartnerEndsItsReadsWithAStatusAndItsReturnResumesThem) {
    const fs::path d1 = partner_dir("PLC1"), d2 = partner_dir("PLC2");
    auto plc1 = partner(d1);
    auto plc2 = partner(d2);
    auto tesmora = task();
    all_run(1, 11);
    all_run(2, 21);

    ASSERT_TRUE(plc1->signal(SIGKILL));
    ASSERT_TRUE(plc2->signal(SIGKILL));
    plc1->wait_exit();
    plc2->wait_exit();
    // The reads outstanding end when the registrations go: status 471.
    EXPECT_TRUE(eventually("P1_STATUS", "471"));
    EXPECT_TRUE(eventually("P2_STATUS", "471"));
    EXPECT_TRUE(tesmora->wait_for_output("Block P1_BLK: its communication task")) << tesmora->out();
    EXPECT_TRUE(tesmora->wait_for_output("Block P2_BLK: read request ended, status 471")) << tesmora->out();

    std::this_thread::sleep_for(std::chrono::milliseconds(GetParam()));
    plc1 = partner(d1);
    plc2 = partner(d2);
    all_run(1, 12);
    all_run(2, 22);
    EXPECT_TRUE(eventually("P1_STATUS", "0"));
    EXPECT_TRUE(eventually("P2_STATUS", "0"));
    stops_at_once(*tesmora);
}

INSTANTIATE_TEST_SUITE_P(RestartedAfter, PartnerLoss, ::testing::Values(500, 5000),
                         [](const auto& info) { return std::to_string(info.param) + "ms"; });

TEST_F(PeersE2eTest, APartnerRestartedAtOnceEndsWhatTheDeadOneHeldAndResumes) {
    const fs::path d1 = partner_dir("PLC1"), d2 = partner_dir("PLC2");
    auto plc1 = partner(d1);
    auto plc2 = partner(d2);
    auto tesmora = task();
    both_run();
    // Killed in the middle of its reads and started again before its
    // heartbeat could run out.
    ASSERT_TRUE(plc1->signal(SIGKILL));
    plc1->wait_exit();
    plc1 = partner(d1);
    EXPECT_NE(plc1->err().find("is dead; taken over"), std::string::npos) << plc1->err();
    // What the dead one had taken ends at once, not after the reply bound.
    EXPECT_TRUE(tesmora->wait_for_output("Block P1_BLK: its communication task")) << tesmora->out();
    EXPECT_TRUE(tesmora->wait_for_output("Block P1_BLK: read request ended, status 471")) << tesmora->out();
    all_run(1, 61);
    all_run(2, 62);
    EXPECT_EQ(tesmora->out().find("status 470"), std::string::npos) << tesmora->out();
    stops_at_once(*tesmora);
}

TEST_F(PeersE2eTest, AFrozenPartnerLosesItsReadsAndResumesThemWhenItGoesOn) {
    const fs::path d1 = partner_dir("PLC1"), d2 = partner_dir("PLC2");
    auto plc1 = partner(d1);
    auto plc2 = partner(d2);
    auto tesmora = task();
    both_run();
    ASSERT_TRUE(plc2->signal(SIGSTOP));
    EXPECT_TRUE(eventually("P2_STATUS", "471"));
    EXPECT_TRUE(changes_within("P1_COUNTER", RESUME)) << "the other partner is served meanwhile";
    std::this_thread::sleep_for(std::chrono::seconds(15));
    ASSERT_TRUE(plc2->signal(SIGCONT));
    all_run(2, 23);
    EXPECT_TRUE(eventually("P2_STATUS", "0"));
    stops_at_once(*tesmora);
}

TEST_F(PeersE2eTest, ASecondTaskIsRefusedNamingTheFirstAndADeadOneIsTakenOver) {
    auto plc1 = partner(partner_dir("PLC1"));
    auto plc2 = partner(partner_dir("PLC2"));
    auto first = task();
    auto second = task({}, false);
    EXPECT_EQ(second->wait_exit(), 1);
    EXPECT_NE(second->err().find("task TESMORA already runs (id "), std::string::npos) << second->err();
    EXPECT_NE(second->err().find("process " + std::to_string(first->pid()) + " on "), std::string::npos)
        << second->err();
    both_run();

    // A task killed is taken over at once by the next, which reads again.
    ASSERT_TRUE(first->signal(SIGKILL));
    first->wait_exit();
    auto next = task();
    EXPECT_NE(next->err().find("is dead; taken over"), std::string::npos) << next->err();
    both_run();
    stops_at_once(*next);
}

TEST_F(PeersE2eTest, AWatchShowsTheValueOfEachChangeAndEndsOnTimeWhileTheTaskWrites) {
    auto plc1 = partner(partner_dir("PLC1"));
    auto plc2 = partner(partner_dir("PLC2"));
    auto tesmora = task();
    both_run();
    // Fifty watches of one second each, ten at a time, while the task writes
    // the counters as fast as the partners serve them.
    for (int round = 0; round < 5; ++round) {
        std::vector<std::unique_ptr<Process>> watches;
        const auto t0 = proc::Clock::now();
        for (int i = 0; i < 10; ++i)
            watches.push_back(std::make_unique<Process>(
                proc::bin_path("tesmora-tag"), std::vector<std::string>{"watch", "P1_COUNTER", "--for", "1", "--kernel", url},
                env()));
        for (auto& w : watches) {
            ASSERT_EQ(w->wait_exit(std::chrono::seconds(10)), 0) << w->err();
            // Each line shows its own change: a counter read again and again only grows.
            std::istringstream lines(w->out());
            std::string line;
            long last = -1;
            int n = 0;
            while (std::getline(lines, line)) {
                const size_t eq = line.find(" = ");
                ASSERT_NE(eq, std::string::npos) << line;
                const long v = std::stol(line.substr(eq + 3));
                EXPECT_GT(v, last) << w->out();
                last = v;
                ++n;
            }
            EXPECT_GT(n, 0);
        }
        EXPECT_LT(proc::Clock::now() - t0, std::chrono::seconds(4));
    }
    stops_at_once(*tesmora);
}

TEST_F(PeersE2eTest, TwoTasksStartedAtOnceLeaveOneRunningAndTheOtherNamesIt) {
    auto plc1 = partner(partner_dir("PLC1"));
    auto plc2 = partner(partner_dir("PLC2"));
    auto a = task({}, false), b = task({}, false);
    // One registers, the other ends with status 1 naming it.
    Process* ended = nullptr;
    Process* runs = nullptr;
    const auto until = proc::Clock::now() + proc::DEADLINE;
    while (ended == nullptr && proc::Clock::now() < until)
        for (auto* p : {a.get(), b.get()}) {
            p->wait_for_output("\x01", std::chrono::milliseconds(20));  // reads what is there
            if (p->err().find("already runs") != std::string::npos) ended = p;
        }
    ASSERT_NE(ended, nullptr) << a->err() << b->err();
    runs = ended == a.get() ? b.get() : a.get();
    EXPECT_EQ(ended->wait_exit(), 1);
    EXPECT_NE(ended->err().find("process " + std::to_string(runs->pid()) + " on "), std::string::npos) << ended->err();
    ASSERT_TRUE(runs->wait_for_output("RUN")) << runs->out() << runs->err();
    // So is a second partner of a name.
    Process again(proc::bin_path("tesmora-partner"), {"--app", partner_dir("PLC1").string(), "--kernel", url}, env());
    EXPECT_EQ(again.wait_exit(), 1);
    EXPECT_NE(again.err().find("task PLC1 already runs (id "), std::string::npos) << again.err();
    EXPECT_NE(again.err().find("process " + std::to_string(plc1->pid()) + " on "), std::string::npos) << again.err();
    all_run(1, 31);
    all_run(2, 32);
    stops_at_once(*runs);
}

TEST_F(RedisE2eTest, ToolsWriteAtOnceBesideAConsoleThatStaysEachAsConsole) {
    auto plc = partner(partner_dir("PLC1"));
    auto tesmora = task({"--watch", "SP*"});
    // The partner's console registers its writer and keeps it.
    ASSERT_TRUE(plc->write_input("set SP[0] 1\n"));
    ASSERT_TRUE(plc->wait_for_output("SP[0] = 1\n")) << plc->out() << plc->err();
    EXPECT_EQ(tag({"set", "SP[1]", "5"}), "SP[1] = 5\n");
    EXPECT_TRUE(tesmora->wait_for_output("SP[1] = 5 (by CONSOLE)")) << tesmora->out();
    // Four shell loops at once.
    std::vector<std::thread> loops;
    std::vector<std::string> refused(4);
    for (int l = 0; l < 4; ++l)
        loops.emplace_back([&, l] {
            for (int i = 0; i < 10; ++i) {
                Process p(proc::bin_path("tesmora-tag"), {"set", "SP[1]", std::to_string(100 * l + i), "--kernel", url},
                          env());
                if (p.wait_exit() != 0) refused[l] += p.err();
            }
        });
    for (auto& t : loops) t.join();
    for (const auto& r : refused) EXPECT_EQ(r, "");
    EXPECT_TRUE(tesmora->wait_for_output("SP[1] = 309 (by CONSOLE)")) << tesmora->out();
    // A task's name stays its own.
    Process again(proc::bin_path("tesmora-partner"), {"--app", partner_dir("PLC1").string(), "--kernel", url}, env());
    EXPECT_EQ(again.wait_exit(), 1);
    EXPECT_NE(again.err().find("task PLC1 already runs (id "), std::string::npos) << again.err();
    ASSERT_TRUE(tesmora->signal(SIGTERM));
    EXPECT_EQ(tesmora->wait_exit(), 0) << tesmora->err();
}

TEST_F(PeersE2eTest, AWatchingTaskStopsWithinASecondFiftyTimesWhileTheOthersWrite) {
    auto plc1 = partner(partner_dir("PLC1"));
    auto plc2 = partner(partner_dir("PLC2"));
    for (int i = 0; i < 50; ++i) {
        auto t = task({"--watch", "*"});
        stops_at_once(*t);
        if (HasFailure()) break;
    }
}

TEST_F(PeersE2eTest, AFrozenServerHoldsTheExchangesThatResumeWhenItGoesOn) {
    auto plc1 = partner(partner_dir("PLC1"));
    auto plc2 = partner(partner_dir("PLC2"));
    auto tesmora = task();
    both_run();
    ASSERT_TRUE(redis.signal(SIGSTOP));
    std::this_thread::sleep_for(std::chrono::seconds(5));
    ASSERT_TRUE(redis.signal(SIGCONT));
    all_run(1, 41);
    all_run(2, 42);
    stops_at_once(*tesmora);
}

class PeersRestartE2eTest : public PeersE2eTest, public ::testing::WithParamInterface<bool> {
protected:
    PeersRestartE2eTest() : PeersE2eTest(GetParam()) {}
};

TEST_P(PeersRestartE2eTest, ReadingResumesAfterTheServerRestarts) {
    auto plc1 = partner(partner_dir("PLC1"));
    auto plc2 = partner(partner_dir("PLC2"));
    auto tesmora = task();
    both_run();
    redis.stop();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_TRUE(redis.start()) << redis.error();
    // What was in flight ends with a status (510: the kernel was out of
    // reach; 471 when the server lost the partner's registration with the
    // data), or a read asked for meanwhile failed: either is told.
    const auto told = proc::Clock::now() + proc::DEADLINE;
    while (tesmora->out().find("Block P1_BLK: read request ended") == std::string::npos &&
           tesmora->out().find("Block P1_BLK: read request failed") == std::string::npos && proc::Clock::now() < told)
        tesmora->wait_for_output("\x01", std::chrono::milliseconds(50));
    EXPECT_TRUE(proc::Clock::now() < told) << tesmora->out();
    all_run(1, 13);
    all_run(2, 24);
    if (HasFailure()) {
        plc2->wait_for_output("\x01", std::chrono::milliseconds(100));
        tesmora->wait_for_output("\x01", std::chrono::milliseconds(100));
        Process st(proc::bin_path("tesmora-kernel"), {"status", "--kernel", url}, env());
        st.wait_exit();
        ADD_FAILURE() << "task:\n" << tesmora->out() << tesmora->err() << "PLC2:\n" << plc2->out() << plc2->err()
                      << st.out() << tag({"list", "P2_*"});
    }
    stops_at_once(*tesmora);
    EXPECT_NE(tesmora->err().find("connection back"), std::string::npos) << tesmora->err();
    // Without its file the server lost the tags; the first process back defined them again.
    std::string said = tesmora->err();
    for (auto* p : {plc1.get(), plc2.get()}) {
        p->signal(SIGTERM);
        p->wait_exit();
        said += p->err();
    }
    EXPECT_EQ(said.find("the server lost the application;") != std::string::npos, !GetParam()) << said;
}

INSTANTIATE_TEST_SUITE_P(AppendOnly, PeersRestartE2eTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "kept" : "lost"; });

TEST_F(PeersE2eTest, ATaskPausedPastItsHeartbeatGoesOnAndStillStops) {
    auto plc1 = partner(partner_dir("PLC1"));
    auto plc2 = partner(partner_dir("PLC2"));
    auto tesmora = task();
    both_run();
    ASSERT_TRUE(tesmora->signal(SIGSTOP));
    std::this_thread::sleep_for(std::chrono::seconds(5));
    // Another task registers meanwhile (a partner's console, for a write) and
    // stays past the task's next heartbeat: the id of the task whose heartbeat
    // ran out is not the one it gets.
    ASSERT_TRUE(plc1->write_input("set P1_SP 1\n"));
    EXPECT_TRUE(plc1->wait_for_output("P1_SP = 1\n")) << plc1->out() << plc1->err();
    ASSERT_TRUE(tesmora->signal(SIGCONT));
    std::this_thread::sleep_for(std::chrono::seconds(3));  // heartbeats come each second
    // The partner comes back once the task has seen it go.
    EXPECT_EQ(plc1->stop(), 0) << plc1->err();
    EXPECT_TRUE(tesmora->wait_for_output("Block P1_BLK: its communication task")) << tesmora->out();
    plc1 = partner(partner_dir("PLC1"));
    all_run(1, 51);
    all_run(2, 52);
    stops_at_once(*tesmora);
}

TEST(RedisE2eStart, AKernelThatIsNotThereEndsEveryProgramWithStatus1) {
    TempDir tmp{"tesmora_redis_none"};
    const std::string url = "unix:" + tmp.str() + "/no.sock/PLANT";
    const std::vector<std::pair<std::string, std::vector<std::string>>> programs = {
        {"tesmora", {"--app", tmp.str(), "--kernel", url}},
        {"tesmora-tag", {"get", "X", "--kernel", url}},
        {"tesmora-kernel", {"status", "--kernel", url}},
        {"tesmora-partner", {"--app", tmp.str(), "--kernel", url}},
    };
    std::ofstream(tmp.path() / "partners.toml") << "";
    for (const auto& [program, args] : programs) {
        Process p(proc::bin_path(program), args, {{"TESMORA_REDIS_PASSWORD", ""}});
        EXPECT_EQ(p.wait_exit(), 1) << program << "\n" << p.err();
        EXPECT_NE(p.err().find("cannot reach the kernel " + url), std::string::npos) << program << "\n" << p.err();
    }
}

TEST(RedisE2eStart, APasswordInTheUrlIsRefusedAndNeverShown) {
    for (const std::string program : {"tesmora", "tesmora-tag"}) {
        std::vector<std::string> args = {"--kernel", "redis://admin:s3cr3t@127.0.0.1:1/PLANT"};
        if (program == "tesmora-tag") args.insert(args.begin(), {"get", "X"});
        Process p(proc::bin_path(program), args);
        EXPECT_EQ(p.wait_exit(), 2) << p.err();
        EXPECT_NE(p.err().find("TESMORA_REDIS_PASSWORD"), std::string::npos) << p.err();
        EXPECT_EQ((p.out() + p.err()).find("s3cr3t"), std::string::npos) << p.err();
    }
}

}  // namespace
