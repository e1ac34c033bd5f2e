// The change hub and the watch against a kernel whose observer runs on a
// thread of its own (as the Redis kernel's subscriber does): removing the
// observer while that thread is inside it, and the value each change shows.
#include "embedded/embedded.h"
#include "host/watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Delivers changes of `tag` from a thread of its own, and on removal waits
// for that thread, which first delivers the change it already holds.
class ThreadedObserverKernel : public EmbeddedKernel {
public:
    TagRef tag = add_tag("X", TT_ANALOG);

    ~ThreadedObserverKernel() override { stop_thread(); }

    void set_change_observer(KnChangeObserver observer) override {
        if (!observer) {
            stop_thread();
            return;
        }
        observer_ = std::move(observer);
        closing_ = false;
        thread_ = std::thread([this] {
            for (int16_t n = 0;; ++n) {
                const bool last = closing_.load();
                const uint64_t bit = 1;
                const KnValue v{n};
                observer_(KnChangeBatch{&tag, 1, -1, &bit, &v, nullptr});
                calls_.fetch_add(1);
                if (last) return;
            }
        });
    }

    int calls() const { return calls_.load(); }

private:
    void stop_thread() {
        closing_ = true;
        if (thread_.joinable()) thread_.join();
    }

    KnChangeObserver observer_;
    std::atomic<bool> closing_{false};
    std::atomic<int> calls_{0};
    std::thread thread_;
};

TEST(ChangeHub, RemovingTheLastListenerWhileTheKernelsThreadIsInsideTheObserverReturns) {
    ThreadedObserverKernel k;
    ChangeHub hub(k);
    std::atomic<int> heard{0};
    const uint64_t id = hub.add([&](TagRef, int16_t, bool, const KnValue&) { heard.fetch_add(1); });
    while (k.calls() < 10) std::this_thread::yield();
    // The kernel's thread wants the hub for its last change while remove()
    // waits for it: a lock held across that wait would never be let go.
    auto removed = std::async(std::launch::async, [&] { hub.remove(id); });
    ASSERT_EQ(removed.wait_for(5s), std::future_status::ready) << "remove() waits for good";
    EXPECT_GT(heard.load(), 0);
}

TEST(Watch, EachLineShowsTheValueItsOwnWriteLeftInOrder) {
    EmbeddedKernel k;
    const TagRef tag = k.add_tag("COUNT", TT_LONG);
    std::mutex m;
    std::vector<std::string> lines;
    Watch w(k, "COUNT", [&](const std::string& l) {
        std::lock_guard lk(m);
        lines.push_back(l);
    });
    w.start();
    // Two threads write as fast as they can, one counting up, one down: each
    // line shows the value its own write left, so each thread's lines run in order.
    const int16_t writer = k.register_task("WRITER", "", "", "", "");
    auto count = [&](int32_t sign) {
        for (int32_t i = 1; i <= 2000; ++i) {
            uint8_t v[4];
            val_set_i32(v, sign * i);
            k.write_tags(writer, &tag, 1, v, false);
        }
    };
    std::thread up(count, 1), down(count, -1);
    up.join();
    down.join();
    w.stop();
    std::vector<int32_t> ups, downs;
    for (const auto& l : lines) {
        const std::string head = "watch COUNT = ", tail = " (by WRITER)";
        ASSERT_EQ(l.compare(0, head.size(), head), 0) << l;
        const int32_t v = std::stoi(l.substr(head.size()));
        (v > 0 ? ups : downs).push_back(v > 0 ? v : -v);
    }
    // A write that left the value another write had left already is no change.
    for (const auto* seen : {&ups, &downs})
        for (size_t i = 1; i < seen->size(); ++i) ASSERT_LT((*seen)[i - 1], (*seen)[i]);
    EXPECT_GT(ups.size() + downs.size(), 3900u);
}

}  // namespace
