// An application on a Redis kernel for the end-to-end tests: a real
// redis-server of its own, the application built from a description
// (build_app) and loaded with tesmora-kernel, and the environment the
// programs run in (no platform variables or password of the caller's).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "e2e/app_fixture.h"
#include "support/process.h"
#include "support/redis_server.h"
#include "support/scoped.h"

namespace e2e {

class RedisAppTest : public ::testing::Test {
protected:
    // `description`: the application's TOML; `persist`: the server keeps its
    // data over a restart.
    explicit RedisAppTest(std::string description, bool persist = false)
        : redis(persist), description_(std::move(description)) {}

    TempDir tmp{"tesmora_redis_e2e"};
    std::filesystem::path dir = tmp.path(), app = dir / "app";
    redis_test::RedisServer redis;
    std::string url;

    void SetUp() override {
        ASSERT_TRUE(redis.running()) << redis.error();
        url = redis.url("PLANT");
        std::ofstream(dir / "app.toml") << description_;
        build_app(dir / "app.toml", app);
        if (HasFatalFailure()) return;
        Process load(bin_path("tesmora-kernel"), {"load", "--app", app.string(), "--kernel", url});
        ASSERT_EQ(load.wait_exit(), 0) << load.out() << load.err();
    }

    // app_env(), and no password of the caller's.
    static std::map<std::string, std::string> env() {
        auto e = app_env();
        e["TESMORA_REDIS_PASSWORD"] = "";
        e["TESMORA_REDIS_PASSWORD_FILE"] = "";
        return e;
    }

private:
    std::string description_;
};

}  // namespace e2e
