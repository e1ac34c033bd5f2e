// The message files shipped in platform/: every key the task reports has a
// text whose conversions fit the arguments the task passes with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>

#include "runtime/msg.h"
#include "runtime/state.h"
#include "support/scoped.h"

namespace {


// The arguments passed with each key: 's' a text, 'd' an integer.
struct KeyArgs {
    const char* key;
    // One letter per argument, in the order passed; an empty string means the key is reported with
    // no arguments.
    const char* args;
};

// Each args value must be one of the shapes formats() spells out. A key with a new shape, say
// "dd", fails the test until formats() gets a branch for it.
constexpr KeyArgs REPORTED[] = {
    {"START", ""},           {"RUN", ""},
    {"STOP", ""},            {"TIMER_CONV", ""},
    {"FL_CHG_WAIT", "d"},    {"DBG_CTLOAD", ""},
    {"NOCT", "s"},           {"NOTRIGGERS", ""},
    {"CTINDEX", ""},         {"CTHEADER", ""},
    {"CTRECORD", ""},        {"IMX_INIT", "d"},
    {"IMX_DS_REGISTER", "s"}, {"IMX_DS_QUERY", "sd"},
    {"NO_BWTRIGGER", "s"},   {"NOMEMORY", ""},
    {"NO_BWTRIGGER_EW", "s"}, {"NO_WTRIGGER", "s"},
    {"NO_WTRIGGER_EW", "s"},
    {"CTTAGVAL", "s"},       {"ARRAY", "s"},
    {"CTCONV", "sd"},        {"IMX_RECV", "sd"},
    {"IMX_MSG", "sd"},       {"IMX_DS_TRIGGER", "sd"},
    {"IMX_ERROR", "ssds"},   {"DBG_QUERY", "sddddd"},
    {"DBG_BLOCK_R", "s"},    {"DBG_READ", "sddddd"},
    {"DBG_WRITE", "s"},      {"DBG_RECV", "sddddd"},
    {"FL_COUNT_MBX", "sd"},  {"MAX_MSG", "ds"},
    {"FL_READ", "ssd"},      {"IMX_SEND", "sd"},
    {"DBG_BLOCK_W", "s"},    {"DBG_EXCEPT", "sd"},
    {"EX_MSG", ""},          {"EW_CONV", "sd"},
    {"EX_CONVERT", "sd"},    {"FL_GET_CHG", "sd"},
    {"FL_SET_CHG", "sd"},    {"FL_WRITE", "ssd"},
    {"FL_CLEAR_CHG", "ssd"}, {"FL_F_WRITE", "ssd"},
    {"IMX_BOUND", "sd"},
    {"IMX_RANGE", "sds"},
};

// The argument kinds a format's conversions ask for, in order.
std::string conversions(std::string_view format) {
    std::string kinds;
    // Yields one letter per conversion, so "%s: error %d" gives "sd", which can be compared
    // directly with KeyArgs::args.
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') continue;
        ++i;
        // "%%" prints a percent sign and takes no argument. The index already stands on the second
        // sign, so the loop steps past it and does not read it as a new conversion.
        if (i < format.size() && format[i] == '%') continue;
        // Skips flags, width, precision and the l and h length modifiers, so "%-5.2ld" counts as
        // plain 'd'. A '*' is not skipped and ends up as '?'.
        while (i < format.size() && std::string_view("-+ #0123456789.lh").find(format[i]) !=
                                        std::string_view::npos)
            ++i;
        // The text ended inside a conversion, as in "100%". No args string contains '?', so the
        // comparison is bound to fail.
        if (i >= format.size()) return kinds + '?';
        char c = format[i];
        kinds += std::string_view("diuxXo").find(c) != std::string_view::npos ? 'd'
                 : c == 's'                                                   ? 's'
                                                                              : '?';
    }
    return kinds;
}

// Formats with sample arguments of the given kinds; false when fmt refuses.
bool formats(const char* text, std::string_view args) {
    try {
        // The kinds have to be matched at run time because each argument list is fixed at compile
        // time. The values are only samples of the right type.
        if (args == "") fmt::sprintf(text);
        else if (args == "d") fmt::sprintf(text, 401);
        else if (args == "s") fmt::sprintf(text, "B1");
        else if (args == "sd") fmt::sprintf(text, "B1", 401);
        else if (args == "ds") fmt::sprintf(text, 2, "B1");
        else if (args == "ssd") fmt::sprintf(text, "tags", "B1", 401);
        else if (args == "ssds") fmt::sprintf(text, "READ", "B1", 202, " (illegal data address)");
        else if (args == "sds") fmt::sprintf(text, "B1", 4, "uint16");
        else if (args == "sddddd") fmt::sprintf(text, "B1", 2, 0, 1, 100, 16);
        else return false;
        return true;
    } catch (const fmt::format_error&) {
        // fmt reports a format it cannot apply by throwing; turning that into false lets the test
        // go on to the next key.
        return false;
    }
}

class ShippedMessages : public ::testing::Test {
protected:
    void SetUp() override { task_state_reset(); }
    void TearDown() override { task_state_reset(); }
    // As members, these are set before SetUp() and released after TearDown(), so both state resets
    // run with the test's environment in place.
    ScopedEnv flpath{"FLPATH", TESMORA_PLATFORM_DIR};
    ScopedEnv flink{"FLINK", std::nullopt};
};

TEST_F(ShippedMessages, EveryReportedKeyHasAFittingText) {
    // Stops here when nothing loads, rather than reporting a failure for each key.
    ASSERT_GT(msg_load_all("TESMORA"), 0);
    for (const auto& k : REPORTED) {
        const char* text = msg_text(k.key);
        // Compares pointers, not characters: getting the very pointer passed in counts as having
        // no text.
        EXPECT_NE(text, k.key) << k.key << " has no text";
        EXPECT_EQ(conversions(text), k.args) << k.key << ": " << text;
        EXPECT_TRUE(formats(text, k.args)) << k.key << ": " << text;
    }
}

TEST_F(ShippedMessages, MasterHoldsLayoutsNamesAndTemplate) {
    ASSERT_GT(msg_load("master"), 0);
    // Numbering starts at zero, and the last two months are M10 and M11, not MO10 and MO11.
    const char* keys[] = {"TIM0", "TIM1", "TIM2", "TIM3", "TIM4", "TIM5", "TIM6", "TIM7",
                          "TIM8", "TIM9", "DATETIME", "MO0", "MO1", "MO2", "MO3", "MO4",
                          "MO5", "MO6", "MO7", "MO8", "MO9", "M10", "M11", "DOW0", "DOW1",
                          "DOW2", "DOW3", "DOW4", "DOW5", "DOW6", "DAM", "DPM"};
    for (const char* key : keys) EXPECT_NE(msg_text(key), key) << key;
    EXPECT_STREQ(msg_text("MO0"), "Jan");
    EXPECT_STREQ(msg_text("M11"), "Dec");
    EXPECT_STREQ(msg_text("DOW0"), "Sun");

    // Layouts use only the layout words, BCD or BIN first, and differ.
    const std::string_view words[] = {"X",  "HR",  "MI",  "SC",  "YP",   "YR",  "MO",  "MO0",
                                      "MO1", "DY", "DY0", "DY1", "DOW", "DOW0", "DOW1"};
    std::set<std::string> seen;
    for (int n = 0; n < 10; ++n) {
        std::string key = "TIM" + std::to_string(n);
        std::string text = msg_text(key.c_str());
        // The raw text is compared, so two layouts that differ only in spacing count as different.
        EXPECT_TRUE(seen.insert(text).second) << key << " repeats another layout";
        std::string_view rest = text;
        bool first = true;
        while (!rest.empty()) {
            size_t start = rest.find_first_not_of(" ,");
            // Only separators are left. Going on would pass npos to remove_prefix, which is
            // undefined.
            if (start == std::string_view::npos) break;
            rest.remove_prefix(start);
            size_t end = rest.find_first_of(" ,");
            std::string_view word = rest.substr(0, end);
            // Keeps the separator for the next round to skip: "BIN YR,MO" gives BIN, then YR, then
            // MO.
            rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
            if (first) {
                EXPECT_TRUE(word == "BCD" || word == "BIN") << key << ": " << word;
                first = false;
            } else {
                // BCD and BIN are not in this list, so either one fails after the first word.
                EXPECT_NE(std::find(std::begin(words), std::end(words), word), std::end(words))
                    << key << ": " << word;
            }
        }
        // Still true when the text held no word at all, whether empty or only separators.
        EXPECT_FALSE(first) << key << " is empty";
    }
}

}  // namespace
