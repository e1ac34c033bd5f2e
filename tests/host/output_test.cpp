/*
 * Runs LineOutput against a real pipe, whose limited room lets a test decide when writing gets
 * stuck. A test fills the pipe or leaves it empty, sends lines, and lets a second thread drain the
 * pipe while it flushes. The order at the end matters: flush, set the flag that tells the reader
 * all is written, join the reader, and only then look at the text, which has no lock.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "host/output.h"

namespace {

using namespace std::chrono_literals;

// Owns both ends of a pipe; -1 marks an end that is not open. The tests declare it before the
// LineOutput, so the output is destroyed while its descriptor is still open.
struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe(fd), 0); }
    ~Pipe() {
        for (int f : fd)
            if (f >= 0) close(f);
    }
    // Fills the pipe so that the next write blocks; the bytes put in.
    size_t fill() {
        // Without O_NONBLOCK the write that finds the pipe full would hang here instead of ending
        // the loop. The flag is cleared afterwards so that the output under test meets an end that
        // really blocks.
        fcntl(fd[1], F_SETFL, O_NONBLOCK);
        std::string block(4096, 'x');
        size_t n = 0;
        for (ssize_t w; (w = write(fd[1], block.data(), block.size())) > 0;) n += static_cast<size_t>(w);
        fcntl(fd[1], F_SETFL, 0);
        return n;
    }
    // Reads what is there, waiting up to `limit` for more, or only until
    // the pipe is empty once `flushed` says everything was written.
    std::string drain(std::chrono::milliseconds limit, const std::atomic<bool>& flushed) {
        fcntl(fd[0], F_SETFL, O_NONBLOCK);
        std::string out;
        auto until = std::chrono::steady_clock::now() + limit;
        char buf[65536];
        while (std::chrono::steady_clock::now() < until) {
            // The flag must be read before the pipe. If it was already set, an empty read means
            // the end; checked after the read, it could hide bytes written between the two.
            const bool last = flushed;
            ssize_t n = read(fd[0], buf, sizeof buf);
            if (n > 0) out.append(buf, static_cast<size_t>(n));
            else if (last) break;
            else std::this_thread::sleep_for(1ms);
        }
        return out;
    }
    // What a flushed output left in the pipe.
    std::string drain() {
        // With the flag set from the start, the first empty read ends the loop, and the 100 ms are
        // only an upper bound.
        const std::atomic<bool> flushed{true};
        return drain(100ms, flushed);
    }
};

TEST(LineOutput, LinesOfManyThreadsArriveWholeEachWithItsLineEnd) {
    Pipe p;
    // Room for far more than the 2000 lines sent, so none may be dropped.
    LineOutput out(p.fd[1], 100000);
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&out, t] {
            for (int i = 0; i < 500; ++i) out.line(fmt::format("thread {} line {} {}", t, i, std::string(40, 'a' + t)));
        });
    std::string text;
    std::atomic<bool> flushed{false};
    std::thread reader([&] { text = p.drain(1500ms, flushed); });
    for (auto& w : writers) w.join();
    EXPECT_TRUE(out.flush(5s));
    flushed = true;
    reader.join();
    size_t lines = 0;
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1, ++lines) {
        std::string l = text.substr(at, nl - at);
        ASSERT_EQ(l.rfind("thread ", 0), 0u) << l;
        // Each thread fills its lines with 40 copies of one letter, so a piece of another thread's
        // line would break the run.
        char c = l.back();
        EXPECT_EQ(l.substr(l.size() - 40), std::string(40, c)) << l;
    }
    EXPECT_EQ(lines, 2000u);
}

TEST(LineOutput, AFullOutputDropsLinesAndReportsThemOnceItMoves) {
    Pipe p;
    const size_t filled = p.fill();
    LineOutput out(p.fd[1], 8);
    // Never blocks, however long nobody reads.
    for (int i = 0; i < 100; ++i) out.line("line " + std::to_string(i));
    EXPECT_FALSE(out.flush(100ms));
    const uint64_t dropped = out.dropped();
    // Of 100 lines, eight can wait in the queue and one may already be in the hands of the writer,
    // which leaves at least 91 dropped.
    EXPECT_GE(dropped, 100u - 8u - 1u);
    std::string text;
    std::atomic<bool> flushed{false};
    std::thread reader([&] { text = p.drain(500ms, flushed); });
    EXPECT_TRUE(out.flush(1s));
    flushed = true;
    reader.join();
    ASSERT_GT(text.size(), filled);
    // The filler was in the pipe first, so exactly that many bytes precede the output's own text.
    text.erase(0, filled);
    const std::string note = fmt::format("output: {} lines dropped (the output was not read)\n", dropped);
    ASSERT_NE(text.find(note), std::string::npos) << text;
    // The lines kept come first, in order, then the note.
    EXPECT_EQ(text.rfind("line 0\n", 0), 0u) << text;
    EXPECT_EQ(text.find(note) + note.size(), text.size()) << text;
    // Once the note is out, the output works as before: the exact comparison below would also show
    // a repeated note.
    out.line("again");
    EXPECT_TRUE(out.flush(1s));
    EXPECT_EQ(p.drain(), "again\n");
}

TEST(LineOutput, AnswersWaitForRoomAndTheLastLinesPassAFullQueue) {
    Pipe p;
    const size_t filled = p.fill();
    LineOutput out(p.fd[1], 8);
    std::atomic<bool> done{false};
    std::thread console([&] {
        // The callback says whether to give up. It always answers no here, so each of the 100
        // answers has to get through the queue of eight.
        for (int i = 0; i < 100; ++i) EXPECT_TRUE(out.line_waiting("answer " + std::to_string(i), [] { return false; }));
        done = true;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(done);  // waiting, not dropping
    // The queue is full: a plain line goes, a last line is kept.
    out.line("debug");
    out.last_line("the end");
    std::string text;
    std::atomic<bool> flushed{false};
    std::thread reader([&] { text = p.drain(1500ms, flushed); });
    // The console thread can finish only because the reader makes room. Flushing after this join
    // covers its last answer too.
    console.join();
    EXPECT_TRUE(out.flush(2s));
    flushed = true;
    reader.join();
    ASSERT_GT(text.size(), filled);
    text.erase(0, filled);
    size_t at = 0;
    for (int i = 0; i < 100; ++i) {
        // Searching from the previous match proves the order, and the line end in the pattern
        // keeps "answer 1" from matching "answer 10".
        size_t next = text.find("answer " + std::to_string(i) + "\n", at);
        ASSERT_NE(next, std::string::npos) << i << "\n" << text;
        at = next;
    }
    EXPECT_NE(text.find("the end\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("debug\n"), std::string::npos) << text;
    EXPECT_NE(text.find("output: 1 line dropped (the output was not read)\n"), std::string::npos) << text;
}

TEST(LineOutput, AnAnswerThatGivesUpIsDroppedAndCounted) {
    Pipe p;
    p.fill();
    LineOutput out(p.fd[1], 2);
    int asked = 0;
    size_t kept = 0;
    // The callback gives up as soon as it is asked. How many answers found room depends on how far
    // the writer got, so the checks below only require that some failed and that kept and dropped
    // add up to five.
    for (int i = 0; i < 5; ++i) kept += out.line_waiting("answer", [&] { return ++asked > 0; });
    EXPECT_LT(kept, 5u);
    EXPECT_EQ(out.dropped(), 5u - kept);
}

TEST(LineOutput, AClosedOutputDropsEverythingQuietly) {
    Pipe p;
    close(p.fd[0]);
    // Keeps the destructor from closing the same number a second time.
    p.fd[0] = -1;
    LineOutput out(p.fd[1]);
    out.line("nobody");
    // Flushing succeeds although nobody can read: lines that cannot be written are let go, not
    // waited for.
    EXPECT_TRUE(out.flush(1s));
    out.line("still nobody");
    EXPECT_TRUE(out.flush(1s));
}

}  // namespace
