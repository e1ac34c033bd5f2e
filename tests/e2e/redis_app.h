// An application on a Redis kernel for the end-to-end tests: a real
// redis-server of its own, the application built from a description with
// tesmora-ct and loaded with tesmora-kernel, and the environment the
// programs run in (no platform variables or password of the caller's).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "support/process.h"
#include "support/redis_server.h"
#include "support/scoped.h"

namespace e2e {

using proc::bin_path;
using proc::Process;

class RedisAppTest : public ::testing::Test {
protected:
    // `description`: the application's TOML; `persist`: the server keeps its
    // data over a restart.
    explicit RedisAppTest(const char* description, bool persist = false)
        : redis(persist), description_(description) {}

    TempDir tmp{"tesmora_redis_e2e"};
    std::filesystem::path dir = tmp.path(), app = dir / "app";
    redis_test::RedisServer redis;
    std::string url;

    void SetUp() override {
        ASSERT_TRUE(redis.running()) << redis.error();
        url = redis.url("PLANT");
        std::ofstream(dir / "app.toml") << description_;
        Process ct(bin_path("tesmora-ct"), {"build", (dir / "app.toml").string(), "--out", app.string()});
        ASSERT_EQ(ct.wait_exit(), 0) << ct.out() << ct.err();
        std::filesystem::create_directories(app / "msg");
        std::ofstream(app / "msg" / "TESMORA.txt") << "START START\nRUN RUN\nSTOP STOP\n";
        Process load(bin_path("tesmora-kernel"), {"load", "--app", app.string(), "--kernel", url});
        ASSERT_EQ(load.wait_exit(), 0) << load.out() << load.err();
    }

    static std::map<std::string, std::string> env() {
        return {{"FLAPP", ""}, {"FLPATH", ""}, {"FLDOMAIN", ""}, {"FLNAME", ""}, {"FLUSER", "tester"},
                {"TESMORA_KERNEL_REFUSE", ""}, {"TESMORA_REDIS_PASSWORD", ""}, {"TESMORA_REDIS_PASSWORD_FILE", ""}};
    }

private:
    const char* description_;
};

}  // namespace e2e
