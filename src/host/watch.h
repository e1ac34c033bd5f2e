// Watching tags: every change of a tag whose name matches a pattern becomes
// one line "watch NAME = VALUE (by TASK)" (with the writes that changed
// nothing as well, if asked: "(by TASK, unchanged)"), printed by a thread of
// the watch's own. The kernel's change observer only queues the change, so the writing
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
#include <vector>

#include "kernel/directory.h"

// Glob match of a whole name: '*' any run of characters, '?' one character,
// everything else itself (so "LEVEL[3]" matches only that element).
bool host_glob_match(std::string_view pattern, std::string_view name);

// A tag's value as the console and the watch show it: digital and analog
// numbers, floats in their shortest exact form, message texts quoted (with
// \" \\ and \xNN for what would not be readable), mailboxes as "N messages".
// "" for an unknown tag.
std::string host_value_text(const KernelDirectory& kernel, TagRef tag);
std::string host_value_text(const KnValue& value);
// "digital", "analog", "float", "message", "long", "mailbox" ("?" otherwise).
const char* host_tag_type_name(uint16_t type);

// Where console and watch lines go: one call per line (without its newline).
using HostLineSink = std::function<void(const std::string& line)>;
// A sink queueing each line for the standard output (host_stdout): it never
// waits for the output, and lines of several threads never mix.
HostLineSink host_stdout_sink();
// The same for answers to commands, which are never dropped: each waits for
// room in the queue until `give_up` says so.
HostLineSink host_stdout_answers(std::function<bool()> give_up);

// The kernel has one change observer; the hub shares it among listeners
// (the watch, the console's until, the wait for the task's RUN, bridges). The
// kernel's observer is installed only while a listener is there, so that
// writes cost nothing extra otherwise.
class ChangeHub {
public:
    // Called once per write call, on the writer's thread or the kernel's (see
    // KernelDirectory::set_change_observer), with all the tags it wrote and
    // the values they were left with, so that a listener never has to read
    // them again. A listener returns quickly and never calls add() or remove().
    using Listener = KnChangeObserver;
    // One that hears the same one tag at a time.
    using TagListener = KnTagObserver;

    explicit ChangeHub(KernelDirectory& kernel);
    ~ChangeHub();
    ChangeHub(const ChangeHub&) = delete;
    ChangeHub& operator=(const ChangeHub&) = delete;

    // A listener may still be called by a write under way when remove()
    // returns: what it touches must outlive it (hold it by shared_ptr).
    uint64_t add(Listener listener);
    uint64_t add(TagListener listener) { return add(kn_each_change(std::move(listener))); }
    void remove(uint64_t id);
    KernelDirectory& kernel() const { return kernel_; }

private:
    struct State;
    KernelDirectory& kernel_;
    std::shared_ptr<State> state_;
};

class Watch {
public:
    // Changes queued and not yet printed before new ones are counted as lost.
    static constexpr size_t QUEUE_LIMIT = 100000;

    // `writes`: also the writes that changed nothing, marked "unchanged".
    Watch(ChangeHub& hub, std::string pattern, HostLineSink sink, bool writes = false);
    // With a hub of its own.
    Watch(KernelDirectory& kernel, std::string pattern, HostLineSink sink, bool writes = false);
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
    static void observe(const std::shared_ptr<State>& st, TagRef tag, int16_t writer, bool changed,
                        const KnValue& value);
    static void run(const std::shared_ptr<State>& st);

    std::unique_ptr<ChangeHub> own_hub_;
    ChangeHub& hub_;
    std::shared_ptr<State> state_;
    uint64_t listener_ = 0;
    bool started_ = false;
    std::thread thread_;
};
