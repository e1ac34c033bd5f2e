// The real tesmora against hostile surroundings: an output nobody reads or
// that is closed, hang-ups, time zones, unreadable partner files and
// scripts on pipes; and the console's commissioning commands.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/app_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One block read on a trigger and received unsolicited, with a status tag;
// a second block whose data set the partner does not serve (its query is
// refused right after RUN); one partner.
const std::string APP = e2e::fixture("console_output.toml");

class HostileE2eTest : public AppE2eTest {
protected:
    // `receive`: an extra line for the partner's data set.
    void build_app(const std::string& receive = "") {
        // RECEIVE in the fixture is a placeholder of 7 characters: `receive` takes its place, and
        // the empty default just removes it. If the fixture could not be read the text is empty,
        // find() gives npos and replace() throws, which fails the test.
        std::string text = APP;
        text.replace(text.find("RECEIVE"), 7, receive);
        // The temporary stream closes at the end of this statement, so the description is complete
        // on disk before build() starts the builder.
        std::ofstream(dir / "app.toml") << text;
        build();
    }
    // Runs a script to its end; the output.
    std::string run_script(const std::string& text, std::vector<std::string> extra = {}) {
        // --for 20 ends a script that never reaches its quit. Options in `extra` follow these. A
        // command that prints an error does not change the status: scripts with refused commands
        // are expected to end with 0 as well.
        extra.insert(extra.begin(), {"--script", script(text), "--for", "20", "-d"});
        proc::Process p(proc::bin_path("tesmora"), args(extra), env());
        auto status = p.wait_exit();
        EXPECT_EQ(status, 0) << p.out() << p.err();
        return p.out();
    }
};

// Expects the texts in this order in `out`.
void expect_in_order(const std::string& out, const std::vector<std::string>& texts) {
    // Each search begins where the last match ended, so a text listed twice must be printed twice.
    // Other output may stand between the matches.
    size_t at = 0;
    for (const std::string& t : texts) {
        size_t next = out.find(t, at);
        ASSERT_NE(next, std::string::npos) << t << "\n" << out;
        at = next + t.size();
    }
}

// A program of the build as a child with its standard streams on the given
// descriptors (-1: /dev/null), killed at the end unless it ended.
struct ChildRun {
    // Above 0 while there is a child to reap; -1 before start(), after a failed fork and once
    // wait() has collected the status.
    pid_t pid = -1;

    // `setup` runs in the child before the program starts.
    void start(const std::vector<std::string>& argv, int in, int out, const std::function<void()>& setup = {}) {
        // The parent returns at once, also when fork fails, and leaves `pid` at -1 in that case;
        // the tests check it before they use the run.
        pid = fork();
        if (pid != 0) return;
        int null = open("/dev/null", O_RDWR);
        dup2(in >= 0 ? in : null, 0);
        dup2(out >= 0 ? out : null, 1);
        dup2(null, 2);
        // Runs after the streams are in place, so it can work on the terminal by descriptor, and
        // its changes to the environment stay in the child.
        if (setup) setup();
        std::vector<char*> a;
        for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        execv(a[0], a.data());
        // Reached when execv fails. _exit skips the exit handlers and stream buffers copied from
        // the test process, which would otherwise be run and flushed twice.
        _exit(127);
    }
    // waitpid after the kill reaps the child, so that no zombie stays behind for the rest of the
    // test program.
    ~ChildRun() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // Exit status, or -1 when it did not end normally within `limit`.
    int wait(std::chrono::milliseconds limit) {
        // Asks every 10 ms without blocking, so a child that hangs costs `limit` and no more. On a
        // timeout `pid` is kept, and the destructor then kills the child.
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            int st = 0;
            if (waitpid(pid, &st, WNOHANG) == pid) {
                // The number is free for another process once the child is reaped; forgetting it
                // keeps the destructor from killing a stranger.
                pid = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }
};

// The child's standard output is a pipe that is full and that nobody reads.
struct BlockedRun : ChildRun {
    int read_end = -1;

    BlockedRun(const std::vector<std::string>& argv) {
        int fds[2];
        if (pipe(fds) != 0) return;
        // Non-blocking mode lets the loop below find the full pipe by a failed write instead of
        // hanging in it. With the usual Linux capacity of 65536 bytes, sixteen writes of 4096 fit
        // and the seventeenth fails.
        fcntl(fds[1], F_SETFL, O_NONBLOCK);
        std::string fill(4096, 'x');
        while (write(fds[1], fill.data(), fill.size()) > 0) {
        }
        // The flag belongs to the open pipe, which the child shares after the fork. Left set, the
        // child's writes would fail at once with EAGAIN instead of blocking, and the test would
        // not meet a stuck output.
        fcntl(fds[1], F_SETFL, 0);
        start(argv, -1, fds[1]);
        close(fds[1]);
        // The read end stays open, though nobody reads it: with no reader left, the child's writes
        // would fail with EPIPE or raise SIGPIPE instead of waiting.
        read_end = fds[0];
    }
    ~BlockedRun() {
        if (read_end >= 0) close(read_end);
    }
};

// execv wants the program itself as the first argument, whereas proc::Process takes its path
// separately; this puts the path in front.
std::vector<std::string> tesmora_argv(const std::vector<std::string>& args) {
    std::vector<std::string> a{proc::bin_path("tesmora")};
    a.insert(a.end(), args.begin(), args.end());
    return a;
}

TEST_F(HostileE2eTest, AnOutputNobodyReadsHoldsNeitherForNorSigterm) {
    build_app("receive_interval_ms = 20");
    // The watch and the task's lines fill the output; --for still ends it.
    {
        BlockedRun run(tesmora_argv(args({"-d2", "--watch", "--for", "1"})));
        ASSERT_GT(run.pid, 0);
        EXPECT_EQ(run.wait(15s), 0);
    }
    {
        BlockedRun run(tesmora_argv(args({"-d2", "--watch"})));
        ASSERT_GT(run.pid, 0);
        // Gives the program time to start and to run into the full pipe before the signal comes.
        std::this_thread::sleep_for(1s);
        kill(run.pid, SIGTERM);
        EXPECT_EQ(run.wait(15s), 0);
    }
}

// Standard input and output on a terminal whose output is stopped (as
// after Ctrl-S) once the console's prompt is there, and that nobody reads
// from then on.
struct StoppedTerminalRun : ChildRun {
    int master = -1, slave = -1;
    bool prompted = false;

    // Starts the child on the slave side, reads the master until the prompt appears or 20 seconds
    // pass, then stops the output. `prompted` tells the test whether the state it wants was
    // reached.
    explicit StoppedTerminalRun(const std::vector<std::string>& argv) {
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return;
        start(argv, slave, slave, [this] {
            // A terminal can become the controlling one just for a session leader that has none,
            // so setsid must come before TIOCSCTTY. The variables are set here because execv hands
            // on the child's own environment, not the map of env().
            setsid();
            ioctl(slave, TIOCSCTTY, 0);
            setenv("TERM", "dumb", 1);
            setenv("FLUSER", "tester", 1);
            for (const char* v : {"FLAPP", "FLPATH", "FLDOMAIN", "FLNAME"}) unsetenv(v);
        });
        std::string out;
        for (auto until = std::chrono::steady_clock::now() + 20s;
             out.find("> ") == std::string::npos && std::chrono::steady_clock::now() < until;) {
            // The short poll lets the loop look at its deadline again even when the terminal stays
            // silent.
            pollfd pfd{master, POLLIN, 0};
            if (poll(&pfd, 1, 100) <= 0) continue;
            char buf[1024];
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        prompted = out.find("> ") != std::string::npos;
        // Done through the parent's own descriptor of the slave, which is why that one stays open
        // after the fork. Stopping the output sooner would hold back the prompt the loop waits
        // for.
        tcflow(slave, TCOOFF);
    }
    ~StoppedTerminalRun() {
        if (slave >= 0) close(slave);
        if (master >= 0) close(master);
    }
};

TEST_F(HostileE2eTest, ATerminalThatTakesNoOutputHoldsNeitherForNorSigterm) {
    build_app("receive_interval_ms = 20");
    std::vector<std::string> argv = tesmora_argv(args({"-d1", "--for", "3"}));
    {
        StoppedTerminalRun run(argv);
        ASSERT_TRUE(run.prompted);
        EXPECT_EQ(run.wait(15s), 0);
    }
    // Drops the last two arguments, "--for" and "3", so that the second run can end by the signal
    // alone.
    argv.erase(argv.end() - 2, argv.end());  // no --for
    StoppedTerminalRun run(argv);
    ASSERT_TRUE(run.prompted);
    std::this_thread::sleep_for(1500ms);
    kill(run.pid, SIGTERM);
    EXPECT_EQ(run.wait(15s), 0);
}

// The program's standard output is a pipe whose reader starts late.
struct LateReaderRun : ChildRun {
    int read_end = -1;
    std::string out;

    explicit LateReaderRun(const std::vector<std::string>& argv) {
        int fds[2];
        if (pipe(fds) != 0) return;
        start(argv, -1, fds[1]);
        // The parent's copy of the write end must go: as long as one is open, read() never reports
        // the end and read_all() would wait for ever.
        close(fds[1]);
        read_end = fds[0];
    }
    ~LateReaderRun() {
        if (read_end >= 0) close(read_end);
    }
    // Reads everything to the end; the exit status (-1 after a signal).
    int read_all() {
        // Reads until the child's side is closed, which read() shows as 0. An interrupted read is
        // tried again; another error ends the loop with what has come so far. The output is
        // drained before the wait, since a child stuck on a full pipe could not end.
        char buf[65536];
        for (ssize_t n; (n = read(read_end, buf, sizeof buf)) != 0;) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return wait(proc::DEADLINE);
    }
};

// Counts matches that do not overlap, as the search goes on behind the end of each one.
size_t count_of(const std::string& out, const std::string& text) {
    size_t n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + text.size())) ++n;
    return n;
}

TEST_F(HostileE2eTest, AReaderThatLagsGetsEveryAnswerAndTheStopReport) {
    build_app("receive_interval_ms = 5");
    // Far more answers than the queue and the pipe hold together.
    constexpr size_t GETS = 20000;
    // An answer such as "VALUE = 0" with its newline is at least 10 bytes, so 20000 of them make
    // 200000 bytes or more, about three times a usual Linux pipe of 65536.
    std::string text;
    for (size_t i = 0; i < GETS; ++i) text += "get VALUE\n";
    text += "quit\n";
    {
        LateReaderRun run(tesmora_argv(args({"--script", script(text), "--for", "60", "-d2"})));
        ASSERT_GT(run.pid, 0);
        // For these three seconds nobody reads, so the answers back up in the program. None may be
        // dropped: the count below must be exactly GETS.
        std::this_thread::sleep_for(3s);
        ASSERT_EQ(run.read_all(), 0) << run.out.substr(run.out.size() > 2000 ? run.out.size() - 2000 : 0);
        EXPECT_EQ(count_of(run.out, "VALUE = "), GETS);
        EXPECT_NE(run.out.find(" STOP\n"), std::string::npos);
    }
    {
        // A reader that pauses when the task is asked to stop still gets
        // the stop report.
        LateReaderRun run(tesmora_argv(args({"-d2", "--watch"})));
        ASSERT_GT(run.pid, 0);
        std::this_thread::sleep_for(1s);
        kill(run.pid, SIGTERM);
        // The reader stays away for another 1.5 seconds after the signal, so the stop report has
        // to wait behind output that has not been read.
        std::this_thread::sleep_for(1500ms);
        ASSERT_EQ(run.read_all(), 0);
        EXPECT_NE(run.out.find(" STOP\n"), std::string::npos) << run.out.substr(run.out.size() - 500);
    }
}

TEST_F(HostileE2eTest, LinesOfTheTaskAndTheWatchNeverMix) {
    build_app("receive_interval_ms = 5");
    proc::Process p(proc::bin_path("tesmora"), args({"-d9", "--watch", "--for", "1"}), env());
    ASSERT_EQ(p.wait_exit(), 0) << p.out() << p.err();
    std::istringstream lines(p.out());
    size_t watch = 0, task = 0;
    for (std::string l; std::getline(lines, l);) {
        // Every line is a watch line, a stamped task line, or part of the banner.
        if (l.rfind("watch ", 0) == 0) {
            ++watch;
            // A trailing blank would mean that the line was cut between two of its parts; a second
            // "watch " further on would mean that two lines ran together.
            EXPECT_NE(l.back(), ' ') << l;
            EXPECT_EQ(l.find("watch ", 1), std::string::npos) << l;
            continue;
        }
        if (l.empty() || l[0] == ' ' || l[0] == '\r') continue;
        ASSERT_GE(l.size(), 18u) << l;
        // Picks the separators out of the stamp: in "03/09/24 14:05" the characters at 2, 5, 8 and
        // 11 are "/", "/", " " and ":". A line that begins in the middle of another fails here.
        EXPECT_EQ(l.substr(2, 1) + l.substr(5, 1) + l.substr(8, 1) + l.substr(11, 1), "// :") << l;
        EXPECT_EQ(l.find("watch "), std::string::npos) << l;
        ++task;
    }
    // Without a fair number of both kinds the loop could pass having had nothing to mix.
    EXPECT_GT(watch, 10u);
    EXPECT_GT(task, 10u);
}

TEST_F(HostileE2eTest, AClosedOutputStopsNothingAndHangupStops) {
    build_app();
    {
        // Standard output closed for reading before the task writes.
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // The reader is gone before the fork, so even the child's first write meets a broken pipe.
        close(fds[0]);
        pid_t pid = fork();
        if (pid == 0) {
            dup2(fds[1], 1);
            auto a = tesmora_argv(args({"-d", "--for", "0.5"}));
            std::vector<char*> v;
            for (auto& x : a) v.push_back(x.data());
            v.push_back(nullptr);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            execv(v[0], v.data());
            _exit(127);
        }
        close(fds[1]);
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        // A broken pipe ends a process by SIGPIPE unless it deals with the signal, so an end by
        // signal is told apart from a wrong exit status.
        ASSERT_TRUE(WIFEXITED(st)) << "ended by signal " << WTERMSIG(st);
        EXPECT_EQ(WEXITSTATUS(st), 0);
    }
    proc::Process p(proc::bin_path("tesmora"), args({"-d"}), env());
    ASSERT_TRUE(p.wait_for_output("RUN")) << p.out() << p.err();
    p.signal(SIGHUP);
    ASSERT_EQ(p.wait_exit(), 0) << p.out() << p.err();
    EXPECT_NE(p.out().find("STOP"), std::string::npos) << p.out();
}

// "MM/DD/YY HH:MM" of the machine's own zone, as the C library gives it without TZ.
std::string machine_minute() {
    // The value is copied, because the pointer from getenv need not survive unsetenv. tzset() is
    // called after both changes, so that the C library takes up the zone first without TZ and then
    // with the test's own setting again.
    std::optional<std::string> saved;
    if (const char* tz = std::getenv("TZ")) saved = tz;
    unsetenv("TZ");
    tzset();
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%m/%d/%y %H:%M", &tm);
    if (saved) setenv("TZ", saved->c_str(), 1);
    tzset();
    return buf;
}

TEST_F(HostileE2eTest, StampsFollowTheMachinesZoneWhateverTzSays) {
    build_app();
    // Far from any zone the machine may be in, so that a stamp following
    // TZ would differ by hours.
    for (const char* tz : {"XST-13:30", "YST+11:15"}) {
        // In this notation the sign counts westward: XST-13:30 is 13 and a half hours ahead of
        // UTC, YST+11:15 is 11 and a quarter hours behind it.
        auto e = env();
        e["TZ"] = tz;
        // The minute is taken before and after the run, as it may turn while the program is
        // running; the stamp may match either.
        std::string before = machine_minute();
        proc::Process p(proc::bin_path("tesmora"), args({"-d", "--for", "0.3"}), e);
        ASSERT_EQ(p.wait_exit(), 0) << p.out() << p.err();
        std::string after = machine_minute();
        size_t run = p.out().find(" RUN\n");
        ASSERT_NE(run, std::string::npos) << p.out();
        // Start of the line that holds RUN. If it is the first line, rfind gives npos and adding 1
        // wraps to 0. The 14 characters from there are the date, a blank, the hour and the minute.
        size_t begin = p.out().rfind('\n', run) + 1;
        std::string minute = p.out().substr(begin, 14);
        EXPECT_TRUE(minute == before || minute == after) << tz << ": " << minute << " not " << before;
    }
}

TEST_F(HostileE2eTest, ADamagedZoneFileGivesUtcStampsAndOneLineSayingWhy) {
    build_app();
    const fs::path zone = dir / "zoneinfo" / "Etc" / "UTC";
    fs::create_directories(zone.parent_path());
    std::ifstream real("/usr/share/zoneinfo/Etc/UTC", std::ios::binary);
    const std::string good((std::istreambuf_iterator<char>(real)), {});
    // Makes sure that the 44 bytes of the header can be cut out below and that half of the file is
    // still something to read.
    ASSERT_GT(good.size(), 60u);
    std::string random(4096, '\0');
    uint32_t x = 12345;
    // A generator with a fixed start gives the same bytes in each run, so a failure can be
    // repeated. The unsigned arithmetic wraps around by definition.
    for (char& c : random) c = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
    // Random bytes; a file cut short; a header whose counts run past the end.
    std::string counts = good.substr(0, 44);
    // The low byte of the number of transitions: the header now claims at least 127 of them, while
    // the 44 bytes end with the header itself.
    counts[35] = '\x7f';
    for (const std::string& bytes : {random, good.substr(0, good.size() / 2), counts}) {
        std::ofstream(zone, std::ios::binary | std::ios::trunc) << bytes;
        auto e = env();
        e["TESMORA_ZONE_FILE"] = zone.string();
        proc::Process p(proc::bin_path("tesmora"), args({"-d", "--for", "0.3"}), e);
        ASSERT_EQ(p.wait_exit(), 0) << p.out() << p.err();
        const std::string line = "the machine's time zone (" + zone.string() + ") is damaged: time stamps are in UTC\n";
        size_t at = p.out().find(line);
        EXPECT_NE(at, std::string::npos) << p.out();
        // A second search from just behind the first match shows that the report is not repeated,
        // for instance with each stamp.
        EXPECT_EQ(p.out().find(line, at + 1), std::string::npos) << p.out();
        EXPECT_NE(p.out().find(" STOP\n"), std::string::npos) << p.out();
    }
    // A sound zone file is the zone of the stamps.
    const fs::path kolkata = dir / "zoneinfo" / "Asia" / "Kolkata";
    fs::create_directories(kolkata.parent_path());
    fs::copy_file("/usr/share/zoneinfo/Asia/Kolkata", kolkata);
    auto e = env();
    e["TESMORA_ZONE_FILE"] = kolkata.string();
    auto minute = [] {
        // Adds 5 * 3600 + 1800 = 19800 seconds to UTC and formats the sum as UTC, so the expected
        // minute does not depend on the C library's reading of any zone file.
        std::time_t now = std::time(nullptr) + 5 * 3600 + 1800;  // +05:30 all year
        std::tm tm{};
        gmtime_r(&now, &tm);
        char buf[32];
        std::strftime(buf, sizeof buf, "%m/%d/%y %H:%M", &tm);
        return std::string(buf);
    };
    const std::string before = minute();
    proc::Process p(proc::bin_path("tesmora"), args({"-d", "--for", "0.3"}), e);
    ASSERT_EQ(p.wait_exit(), 0) << p.out() << p.err();
    const std::string after = minute();
    EXPECT_EQ(p.out().find("time stamps are in UTC"), std::string::npos) << p.out();
    size_t run = p.out().find(" RUN\n");
    ASSERT_NE(run, std::string::npos) << p.out();
    const std::string stamp = p.out().substr(p.out().rfind('\n', run) + 1, 14);
    EXPECT_TRUE(stamp == before || stamp == after) << stamp << " not " << before;
}

TEST_F(HostileE2eTest, CommandsStartAtRunWhateverTheStatusTagHoldsAfterwards) {
    // GHOST's query is refused: a level-2 report follows RUN at once.
    build_app();
    // The answer must stand between RUN and STOP: the script's first command runs although the
    // refused query has already changed what the task last reported.
    std::string out = run_script("get READ_TRIG\nquit\n");
    expect_in_order(out, {"RUN", "READ_TRIG = 0\n", "STOP"});
}

TEST_F(HostileE2eTest, AnUnreadablePartnerFileEndsWithStatusOneNamingIt) {
    build_app();
    const fs::path file = app / "partners.toml";
    fs::remove(file);
    // A directory under the file's name cannot be read as a file even by root, for whom taking
    // away the read permission would change nothing.
    fs::create_directory(file);
    {
        // A run that started in spite of the file would end through --for with status 0, so status
        // 1 shows that the start was refused.
        proc::Process p(proc::bin_path("tesmora"), args({"-d", "--for", "5"}), env());
        EXPECT_EQ(p.wait_exit(), 1) << p.out() << p.err();
        EXPECT_NE(p.err().find("cannot read the partner file " + file.string() + ": it is"), std::string::npos)
            << p.err();
    }
    fs::remove(file);
    // The link points to itself, so opening it fails while the path is being resolved and not
    // while the file is read.
    fs::create_symlink(file, file);  // a loop
    {
        proc::Process p(proc::bin_path("tesmora"), args({"-d", "--for", "5"}), env());
        EXPECT_EQ(p.wait_exit(), 1) << p.out() << p.err();
        EXPECT_NE(p.err().find("cannot read the partner file " + file.string() + ": "), std::string::npos)
            << p.err();
    }
}

TEST_F(HostileE2eTest, AScriptOnAPipeIsReadLineByLineAsItComes) {
    build_app();
    const fs::path fifo = dir / "commands";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    {
        // Nobody ever writes: the task runs and stops at --for all the same.
        proc::Process p(proc::bin_path("tesmora"), args({"--script", fifo.string(), "--for", "0.5", "-d"}), env());
        EXPECT_EQ(p.wait_exit(), 0) << p.out() << p.err();
        EXPECT_NE(p.out().find("STOP"), std::string::npos) << p.out();
    }
    proc::Process p(proc::bin_path("tesmora"), args({"--script", fifo.string(), "--for", "20", "-d"}), env());
    ASSERT_TRUE(p.wait_for_output("RUN")) << p.out() << p.err();
    // Writing to a pipe whose reader has ended would kill the whole test program by SIGPIPE. With
    // the signal ignored, write() returns an error and the assertion reports it. The static makes
    // this happen once.
    static const bool pipe_ignored = (::signal(SIGPIPE, SIG_IGN), true);
    (void)pipe_ignored;
    // Opening a named pipe for writing waits until somebody has it open for reading, here the
    // program that was told to take its script from it.
    int w = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(w, 0);
    std::string first = "get VALUE\n";
    ASSERT_EQ(write(w, first.data(), first.size()), static_cast<ssize_t>(first.size()));
    // The first line runs while the script is still open.
    EXPECT_TRUE(p.wait_for_output("VALUE = 0\n")) << p.out();
    std::string rest = "quit\n";
    ASSERT_EQ(write(w, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
    close(w);
    EXPECT_EQ(p.wait_exit(), 0) << p.out() << p.err();
}

// --- the commissioning commands --------------------------------------------

TEST_F(HostileE2eTest, PokePutsRawBytesThatTheNextReadBrings) {
    build_app();
    // The bytes are hexadecimal with the high byte first: 12 34 is 0x1234 = 4660, the value
    // awaited after the trigger. The three refused pokes, half a unit, an address past 103 and an
    // unknown name, do not end the script.
    std::string out = run_script(
        "poke BLK1 101 12 34\n"
        "poke BLK1 103 01\n"
        "poke BLK1 104 00 00\n"
        "poke NOPE 100 00 00\n"
        "set READ_TRIG 1\n"
        "until VALUE 4660 5000\n"
        "quit\n");
    expect_in_order(out, {"mem BLK1 101 1 = 12 34\n", "error: poke: BLK1 has units of 2 bytes; 1 bytes are not whole units\n",
                          "error: BLK1: units 104 to 104 are outside the data set (addresses 100 to 103)\n",
                          "error: no partner serves a data set named 'NOPE'\n", "VALUE = 4660\n"});
}

TEST_F(HostileE2eTest, ReceiveSendsTheReceiveMessageNow) {
    build_app();
    // No receive interval is built in and READ_TRIG is never set, so the new value can arrive
    // through the receive command alone: 00 2A is 42.
    std::string out = run_script(
        "wait 200\n"
        "poke BLK1 101 00 2A\n"
        "receive BLK1\n"
        "until VALUE 42 5000\n"
        "receive NOPE\n"
        "quit\n");
    expect_in_order(out, {"receive BLK1: sent\n", "VALUE = 42\n", "error: no partner serves a data set named 'NOPE'\n"});
}

TEST_F(HostileE2eTest, FailAnswersTheNextRequestsWithErrors) {
    build_app();
    // Raises the trigger three times, dropping it to 0 in between. The first two requests use up
    // the two failures with status 77; the third brings 258 and sets the status back to 0. The
    // wait of 500 ms lets the second failure finish before the third request.
    std::string out = run_script(
        "fail BLK1 77 2\n"
        "set READ_TRIG 1\n"
        "until BLK1_STATUS 77 5000\n"
        "set READ_TRIG 0\nset READ_TRIG 1\n"
        "wait 500\n"
        "set READ_TRIG 0\nset READ_TRIG 1\n"
        "until VALUE 258 5000\n"
        "wait 200\n"
        "get BLK1_STATUS\n"
        "fail BLK1 x\n"
        "quit\n");
    expect_in_order(out, {"fail BLK1: the next 2 requests get error 77\n", "BLK1_STATUS = 77\n", "VALUE = 258\n",
                          "BLK1_STATUS = 0\n", "error: fail: the status must be"});
    // Two requests failed, the third did not.
    size_t errors = 0;
    // The status tag shows 77 after one failure or two alike, so the number of failures is taken
    // from the task's error lines.
    const std::string line = "READ error of block BLK1 reported by the communication task, status 77\n";
    for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++errors;
    EXPECT_EQ(errors, 2u) << out;
}

TEST_F(HostileE2eTest, UntilWaitsForTheNextChangeOrTheNextWrite) {
    // The partner sends the same data every 100 ms: the task writes VALUE
    // each time, changing it only the first time.
    build_app("receive_interval_ms = 100");
    // "written" is met by the next write even if it brings 258 again, while "changed" is not:
    // about five such writes pass in its 500 ms and it times out. After the poke of 00 07 the
    // value does change, to 7. A word that is neither is taken as a value, and an analog tag
    // refuses it.
    std::string out = run_script(
        "until VALUE 258 5000\n"
        "until VALUE written 5000\n"
        "until VALUE changed 500\n"
        "poke BLK1 101 00 07\n"
        "until VALUE changed 5000\n"
        "until VALUE sometime\n"
        "quit\n");
    expect_in_order(out, {"VALUE = 258\n", "VALUE = 258\n", "error: VALUE was not changed within 500 ms\n",
                          "VALUE = 7\n", "error: VALUE: an analog tag takes an integer, not 'sometime'\n"});
}

TEST_F(HostileE2eTest, WatchWritesShowsWritesThatChangeNothing) {
    build_app("receive_interval_ms = 50");
    // At one message every 50 ms, the wait of 400 ms leaves room for about eight more writes of
    // 258. A plain watch must pass over them; the second run, with --watch-writes, must mark them
    // as unchanged.
    std::string plain = run_script("until VALUE 258 5000\nwait 400\nquit\n", {"--watch", "VALUE"});
    EXPECT_NE(plain.find("watch VALUE = 258 (by TESMORA)\n"), std::string::npos) << plain;
    EXPECT_EQ(plain.find("unchanged"), std::string::npos) << plain;
    std::string writes = run_script("until VALUE 258 5000\nwait 400\nquit\n", {"--watch", "VALUE", "--watch-writes"});
    expect_in_order(writes, {"watch VALUE = 258 (by TESMORA)\n", "watch VALUE = 258 (by TESMORA, unchanged)\n"});
}

TEST_F(HostileE2eTest, ATerminalGetsLineEditingAndHistory) {
    build_app();
    int master = -1;
    // The child gets a new session with the terminal as its controlling one and as all three
    // standard streams, so the program finds itself on a real terminal.
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        auto a = tesmora_argv(args({"--for", "20"}));
        std::vector<char*> v;
        for (auto& x : a) v.push_back(x.data());
        v.push_back(nullptr);
        setenv("FLUSER", "tester", 1);
        unsetenv("FLAPP");
        unsetenv("FLPATH");
        unsetenv("FLDOMAIN");
        unsetenv("FLNAME");
        setenv("TERM", "dumb", 1);
        execv(v[0], v.data());
        _exit(127);
    }
    std::string out;
    // Collects output until `want` occurs anywhere in `out`, older text included; false after 20
    // seconds or at the end of the output.
    auto read_until = [&](const std::string& want) {
        auto until = std::chrono::steady_clock::now() + 20s;
        while (out.find(want) == std::string::npos && std::chrono::steady_clock::now() < until) {
            pollfd pfd{master, POLLIN, 0};
            if (poll(&pfd, 1, 100) > 0) {
                char buf[1024];
                ssize_t n = read(master, buf, sizeof buf);
                if (n <= 0) break;
                out.append(buf, static_cast<size_t>(n));
            }
        }
        return out.find(want) != std::string::npos;
    };
    // A failed assertion leaves this lambda and not the test, but it is still recorded as a
    // failure.
    auto type = [&](const std::string& keys) { ASSERT_EQ(write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size())); };
    ASSERT_TRUE(read_until("> ")) << out;
    // Edited: a wrong letter taken back; then a line again from the history
    // (the up arrow), its end changed.
    type("set VALUE 12\r");
    ASSERT_TRUE(read_until("VALUE = 12")) << out;
    // The earlier "VALUE = 12" must go, or the next read_until() would be content with it before
    // the get is answered.
    out.clear();
    // \x7f is the backspace key and takes back the X. The literal is split because E is a
    // hexadecimal digit and would otherwise be read as part of the escape.
    type("get VALUX\x7f" "E\r");
    ASSERT_TRUE(read_until("VALUE = 12")) << out;
    // Two steps up pass "get VALUE" and reach "set VALUE 12"; backspace and 3 make it "set VALUE
    // 13". The echo of the typed line has no "=", so the text awaited next can come just from the
    // answer.
    type("\x1b[A\x1b[A\x7f" "3\r");
    EXPECT_TRUE(read_until("VALUE = 13")) << out;
    type("quit\r");
    int st = 0;
    bool ended = false;
    // Goes on reading while it waits, since a program whose last output fills the terminal could
    // not end.
    for (auto until = std::chrono::steady_clock::now() + 20s; !ended && std::chrono::steady_clock::now() < until;) {
        ended = waitpid(pid, &st, WNOHANG) == pid;
        pollfd pfd{master, POLLIN, 0};
        if (!ended && poll(&pfd, 1, 50) > 0) {
            char buf[1024];
            ssize_t n = read(master, buf, sizeof buf);
            if (n > 0) out.append(buf, static_cast<size_t>(n));
        }
    }
    // A child that had to be killed leaves a status that says so, and the last expectation then
    // fails.
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
    }
    close(master);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
}

}  // namespace
