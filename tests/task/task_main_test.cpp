// The whole start-up and the run loop in one process: a failing cycle is
// reported and the loop goes on until the stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "runtime/state.h"
#include "runtime/trig.h"
#include "support/block_app.h"
#include "task/task.h"

namespace {

struct Failing {
    EmbeddedKernel* kernel;
    std::atomic<int> calls{0};
};

// The first change fails the cycle; the second asks for the stop.
int failing_callback(void* user_data, TagValue) {
    auto* f = static_cast<Failing*>(user_data);
    if (++f->calls == 1) return 3;
    f->kernel->request_stop();
    return 0;
}

TEST(TaskMain, FailedCycleIsReportedAndTheLoopGoesOnUntilTheStop) {
    std::optional<std::string> old_flpath;
    if (const char* v = std::getenv("FLPATH")) old_flpath = v;
    setenv("FLPATH", TESMORA_PLATFORM_DIR, 1);

    int status = -1;
    std::string out;
    Failing failing{nullptr};
    {
        BlockApp app;
        TagRef blk = app.tag("BLK", TT_DIGITAL);
        TagRef trig = app.tag("TRIG", TT_ANALOG);
        app.write_files({BlockSpec{BlockApp::block_record("BLK", blk), {}, {}}});
        app.kernel.set_attach(std::getenv("FLAPP"), "/bin", "-d");
        failing.kernel = &app.kernel;

        // Registered ahead of the load, which adds its own tags to the list.
        void* user[] = {&failing};
        ASSERT_EQ(trig_register(task_state().task, &trig, user, 1, failing_callback), 0);

        // Changes the trigger until the task has stopped; changes made before
        // the task registered reach nobody, so it keeps on.
        std::atomic<bool> done{false};
        std::thread poker([&] {
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            for (int16_t v = 1; !done && !app.kernel.stop_requested(); ++v) {
                if (std::chrono::steady_clock::now() > until) {
                    app.kernel.request_stop();  // the test fails below, but ends
                    break;
                }
                app.kernel.poke(trig, KnValue{v});
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });

        testing::internal::CaptureStdout();
        try {
            status = task_main();
        } catch (const TaskExit& e) {
            status = e.status;
        }
        out = testing::internal::GetCapturedStdout();
        done = true;
        poker.join();
    }
    if (old_flpath)
        setenv("FLPATH", old_flpath->c_str(), 1);
    else
        unsetenv("FLPATH");

    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(failing.calls.load(), 2) << out;
    // The platform's text of FL_CHG_WAIT with the callback's result.
    EXPECT_NE(out.find("failed with code 3"), std::string::npos) << out;
    EXPECT_NE(out.find("Block data translation stopped"), std::string::npos) << out;
}

}  // namespace
