// Watching tags: every change of a tag whose name matches a pattern becomes
// one line "watch NAME = VALUE (by TASK)", printed by a thread of the watch's
// own. The kernel's change observer only queues the change, so the writing
// task (the task's run loop, a partner) never waits for the output.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "kernel/directory.h"

// Glob match of a whole name: '*' any run of characters, '?' one character,
// everything else itself (so "LEVEL[3]" matches only that element).
bool kn_glob_match(std::string_view pattern, std::string_view name);

// A tag's value as the console and the watch show it: digital and analog
// numbers, floats in their shortest exact form, message texts quoted (with
// \" \\ and \xNN for what would not be readable), mailboxes as "N messages".
// "" for an unknown tag.
std::string kn_value_text(const KernelDirectory& kernel, TagRef tag);
std::string kn_value_text(const KnValue& value);
// "digital", "analog", "float", "message", "long", "mailbox" ("?" otherwise).
const char* kn_tag_type_name(uint16_t type);

// Where console and watch lines go: one call per line (without its newline).
using KnLineSink = std::function<void(const std::string& line)>;
// A sink writing each line and its newline to stdout with one call, flushed.
KnLineSink kn_stdout_sink();

class Watch {
public:
    // Changes queued and not yet printed before new ones are counted as lost.
    static constexpr size_t QUEUE_LIMIT = 100000;

    Watch(KernelDirectory& kernel, std::string pattern, KnLineSink sink);
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    // Installs the kernel's change observer and starts the printing thread.
    void start();
    // Removes the observer, prints what is queued and ends the thread.
    void stop();

private:
    // Shared with the kernel's observer, which a writer may still be calling
    // after stop() removed it: such a late call finds `stopped` and returns.
    struct State;
    static void observe(const std::shared_ptr<State>& st, TagRef tag, int16_t writer);
    static void run(const std::shared_ptr<State>& st);

    KernelDirectory& kernel_;
    std::shared_ptr<State> state_;
    bool started_ = false;
    std::thread thread_;
};
