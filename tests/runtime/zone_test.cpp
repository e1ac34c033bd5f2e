/*
 * Checks the test for sound zone files from both sides: real files of the machine must pass, while
 * each shorter prefix of them, a damaged copy and random bytes must fail.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "runtime/zone.h"

namespace {

std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(ZoneFile, TheMachinesZoneFilesAreSoundAndEveryCutOrBrokenOneIsNot) {
    size_t checked = 0;
    for (const char* name : {"Etc/UTC", "Europe/Berlin", "America/New_York", "Australia/Lord_Howe", "Asia/Kolkata"}) {
        const std::string bytes = read(std::filesystem::path("/usr/share/zoneinfo") / name);
        if (bytes.empty()) continue;
        ++checked;
        EXPECT_TRUE(task_zone_file_sound(bytes)) << name;
        // Starts at length 0, so the empty file counts as broken too.
        for (size_t n = 0; n < bytes.size(); ++n) ASSERT_FALSE(task_zone_file_sound(bytes.substr(0, n))) << name << " " << n;
        // The first transition's type past the table of types.
        std::string broken = bytes;
        // The count is stored high byte first. The casts keep bytes above 127 from turning
        // negative.
        const uint32_t times = static_cast<uint8_t>(bytes[35]) | static_cast<uint8_t>(bytes[34]) << 8;
        if (times > 0) {
            broken[44 + times * 4] = '\xff';
            EXPECT_FALSE(task_zone_file_sound(broken)) << name;
        }
    }
    // Zones missing on this machine are skipped, but one has to be there.
    EXPECT_GE(checked, 1u);
    std::string random(2048, '\0');
    // A fixed start value makes every run test the same bytes.
    uint32_t x = 7;
    for (int round = 0; round < 100; ++round) {
        for (char& c : random) c = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
        // With the right first four bytes, the rejection has to come from the content behind them.
        random.replace(0, 4, "TZif");
        EXPECT_FALSE(task_zone_file_sound(random));
    }
}

}  // namespace
