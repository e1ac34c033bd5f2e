// Secret files as every program reads them: the first line of a regular
// file, within a bound, and a refusal that says why for anything else;
// nothing waits on a FIFO nobody writes to or reads a device without end.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "kernel/secret_file.h"
#include "support/scoped.h"

namespace {

TEST(SecretFile, TheFirstLineOfARegularFileOrWhyNot) {
    TempDir tmp;
    ASSERT_EQ(mkfifo(tmp.file("fifo").c_str(), 0600), 0);
    const std::string longest(KN_SECRET_LINE_MAX, 'x');
    struct Case {
        std::string path;
        std::string line;  // empty with `why`: refused
        std::string why = {};
    };
    const Case cases[] = {
        {tmp.write("plain", "s3cret\nsecond\n").string(), "s3cret"},
        {tmp.write("crlf", "s3cret\r\n").string(), "s3cret"},
        {tmp.write("no_end", "s3cret").string(), "s3cret"},
        {tmp.write("blank", "\nsecond\n").string(), ""},
        {tmp.write("longest", longest + "\r\n").string(), longest},
        {tmp.write("longer", longest + "x\n").string(), "", "its first line is longer than 4096 bytes"},
        {tmp.write("empty", "").string(), "", "it is empty"},
        {tmp.file("fifo"), "", "it is a FIFO"},
        {"/dev/zero", "", "it is a device"},
        {tmp.str(), "", "it is a directory"},
        {tmp.file("missing"), "", "No such file or directory"},
    };
    for (const Case& c : cases) {
        std::string why;
        auto line = kn_secret_file_line(c.path.c_str(), &why);
        if (!c.why.empty()) {
            EXPECT_FALSE(line.has_value()) << c.path;
            EXPECT_EQ(why, c.why) << c.path;
            continue;
        }
        ASSERT_TRUE(line.has_value()) << c.path << ": " << why;
        EXPECT_EQ(*line, c.line) << c.path;
    }
}

}  // namespace
