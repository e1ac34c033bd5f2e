/*
 * Tests the path functions: expanding placeholders, splitting a text into the fields of a
 * PathSpec, changing or joining records, turning a record back into a POSIX path, and searching a
 * list of directories. Most tests run a table of inputs: they get a record from path_parse,
 * path_set_dir or path_new, pass it to the function under test and compare fields or built text.
 * The records belong to the caller, so PathPtr holds them and hands them to path_free. Tests of
 * variables, files or the working directory prepare these with scoped objects before they compute
 * the wanted values.
 */
#include "runtime/path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "support/scoped.h"

namespace {


// unique_ptr does not call its deleter for a null pointer, so a parse that returned nothing never
// gets to path_free.
struct PathDeleter {
    void operator()(PathSpec* p) const { path_free(p); }
};
using PathPtr = std::unique_ptr<PathSpec, PathDeleter>;

std::string cwd() { return std::filesystem::current_path().string(); }

// The parent of "/" is "/" itself, so stepping up from the root stays there. The empty result that
// a single relative name would give is also mapped to "/".
std::string parent(const std::string& dir) {
    std::string p = std::filesystem::path(dir).parent_path().string();
    return p.empty() ? "/" : p;
}

// path_build cuts to the size it is given, so a path of more than 511 characters would come back
// shortened.
std::string built(const PathSpec* p) {
    char out[512];
    path_build(p, out, sizeof out);
    return out;
}

// --- placeholders -------------------------------------------------------------

struct ExpandCase {
    const char* text;
    // Size of the output including the terminator: with 5, "{FLAPP}/abc" leaves the four
    // characters "/fl/", and with 1 just the empty string.
    int size;
    const char* want;
};

TEST(PathExpand, ReplacesPlaceholdersByVariables) {
    ScopedEnv app("FLAPP", "/fl/app");
    ScopedEnv dom("FLDOMAIN", "SHARED");
    ScopedEnv nope("TESMORA_NOPE", std::nullopt);
    // An unset variable and an empty name both expand to nothing. A brace that is never closed
    // takes the rest of the text as the name, so "a{FLAPP" gives "a/fl/app".
    const ExpandCase cases[] = {
        {"{FLAPP}/x", 64, "/fl/app/x"},
        {"{TESMORA_NOPE}/a", 64, "/a"},
        {"{}/a", 64, "/a"},
        {"a{FLAPP", 64, "a/fl/app"},
        {"plain text", 64, "plain text"},
        {"{FLAPP}{FLDOMAIN}", 64, "/fl/appSHARED"},
        {"{FLAPP}/abc", 5, "/fl/"},
        {"{FLAPP}", 1, ""},
        {"", 8, ""},
    };
    for (const auto& c : cases) {
        char out[80];
        // The filler makes a write behind the given size visible. The buffer is larger than the
        // largest size in the table, so out[c.size] is a valid element in every case.
        std::memset(out, 'Z', sizeof out);
        path_expand(c.text, out, c.size);
        EXPECT_STREQ(out, c.want) << c.text;
        EXPECT_EQ(out[c.size], 'Z') << "wrote past the output: " << c.text;
    }
}

TEST(PathExpand, UsesAtMost128CharactersOfAName) {
    std::string name(128, 'V');
    ScopedEnv v(name.c_str(), "value");
    // The name in braces has 130 characters. The first 128 select the variable, and "XY" is
    // dropped but still read up to the brace, so "/z" follows the value directly.
    std::string text = "{" + name + "XY}/z";
    char out[64];
    path_expand(text.c_str(), out, sizeof out);
    EXPECT_STREQ(out, "value/z");
}

// --- parsing ------------------------------------------------------------------

struct ParseCase {
    const char* text;
    const char* node;
    const char* device;
    const char* directory;
    const char* name;
    const char* pattern;
};

TEST(PathParse, SplitsNodeDeviceDirectoryAndName) {
    // Backslashes become slashes, and a node can stand before a double backslash group, before "!"
    // or "::", or behind "@"; several "!" parts are joined by dots. A name with a wildcard is
    // copied to pattern as well. In brackets a plain first part makes the directory absolute, a
    // leading dot makes it relative and each "-" is one step up: "[-.A]F" gives "../A". A ">"
    // closes a bracket as "]" does.
    const ParseCase cases[] = {
        {"/x/y.ct", "", "", "/x", "y.ct", ""},
        {"y.ct", "", "", "", "y.ct", ""},
        {"/y.ct", "", "", "/", "y.ct", ""},
        {"ct/object.ct", "", "", "ct", "object.ct", ""},
        {"E:/x/y.ct", "", "E", "/x", "y.ct", ""},
        {"a\\b\\c.txt", "", "", "a/b", "c.txt", ""},
        {"\\\\srv\\share\\f.txt", "srv", "", "/share", "f.txt", ""},
        {"\\\\srv\\C:\\d\\f.txt", "srv", "C", "/d", "f.txt", ""},
        {"a!b!c!/d/f", "a.b.c", "", "/d", "f", ""},
        {"/d/f@host", "host", "", "/d", "f", ""},
        {"/d/*.txt", "", "", "/d", "*.txt", "*.txt"},
        {"/d/f?.txt", "", "", "/d", "f?.txt", "f?.txt"},
        // bracketed directories
        {"NODE::DEV:[A.B]F.TXT", "NODE", "DEV", "/A/B", "F.TXT", ""},
        {"DEV:[A]F", "", "DEV", "/A", "F", ""},
        {"[A.B]", "", "", "/A/B", "", ""},
        {"[.A]F", "", "", "A", "F", ""},
        {"[-.A]F", "", "", "../A", "F", ""},
        {"[--]F", "", "", "../..", "F", ""},
        {"[A..B]F", "", "", "/A/B", "F", ""},
        {"[A.B>F", "", "", "/A/B", "F", ""},
        {"[]F", "", "", "", "F", ""},
    };
    for (const auto& c : cases) {
        // A null first argument asks for a new record; passing a record refills that one.
        PathPtr p(path_parse(nullptr, c.text));
        ASSERT_TRUE(p) << c.text;
        EXPECT_STREQ(p->node, c.node) << c.text;
        EXPECT_STREQ(p->device, c.device) << c.text;
        EXPECT_STREQ(p->directory, c.directory) << c.text;
        EXPECT_STREQ(p->name, c.name) << c.text;
        EXPECT_STREQ(p->pattern, c.pattern) << c.text;
        EXPECT_EQ(p->valid, PATH_VALID);
    }
}

TEST(PathParse, ExpandsPlaceholders) {
    ScopedEnv dom("FLDOMAIN", "SHARED");
    PathPtr p(path_parse(nullptr, "{FLDOMAIN}/ct/tesmora.ct"));
    ASSERT_TRUE(p);
    EXPECT_STREQ(p->directory, "SHARED/ct");
    EXPECT_STREQ(p->name, "tesmora.ct");
}

TEST(PathParse, CutsOverlongPartsToTheirFields) {
    std::string node(100, 'n');
    std::string dev(100, 'd');
    std::string dir(300, 'x');
    std::string name(200, 'f');
    PathPtr p(path_parse(nullptr, ("\\\\" + node + "\\" + dev + ":/" + dir + "/" + name).c_str()));
    ASSERT_TRUE(p);
    EXPECT_EQ(std::string(p->node), node.substr(0, 63));
    EXPECT_EQ(std::string(p->device), dev.substr(0, 63));
    // The slash and 300 letters make 301 characters, of which the field keeps 255. Each part is
    // cut for itself, so the excess of one does not turn up in the next.
    EXPECT_EQ(std::strlen(p->directory), 255u);
    EXPECT_EQ(std::string(p->name), name.substr(0, 127));
}

TEST(PathParse, ReusesOnlyAValidRecord) {
    PathPtr p(path_parse(nullptr, "/a/b/c"));
    ASSERT_TRUE(p);
    // The text has no directory, so "/a/b" from the first parse must be cleared and not survive in
    // the reused record.
    EXPECT_EQ(path_parse(p.get(), "E:d"), p.get());
    EXPECT_STREQ(p->directory, "");
    EXPECT_STREQ(p->device, "E");
    EXPECT_STREQ(p->name, "d");
    // A record without the PATH_VALID mark is refused with null by both functions. The mark is put
    // back at the end, before PathPtr passes the record to path_free.
    p->valid = 0;
    EXPECT_EQ(path_parse(p.get(), "x"), nullptr);
    EXPECT_EQ(path_set_dir(p.get(), "/x"), nullptr);
    p->valid = PATH_VALID;
}

// --- directories --------------------------------------------------------------

TEST(PathSetDir, ReadsTheWholeTextAsDirectory) {
    ScopedEnv app("FLAPP", "/fl/app");
    struct Case {
        const char* dir;
        std::string want;
    };
    // The last part is not split off as a name, so "/a/b/c.d" stays whole, where path_parse would
    // take "c.d" as the name. "." and "[]" are replaced by the working directory, and a device
    // does not become part of the directory.
    const Case cases[] = {
        {".", cwd()},
        {"[]", cwd()},
        {"..", parent(cwd())},
        {"[-]", parent(cwd())},
        {"{FLAPP}", "/fl/app"},
        {"/a/b/c.d", "/a/b/c.d"},
        {"[A.B]", "/A/B"},
        {"E:/w", "/w"},
    };
    for (const auto& c : cases) {
        PathPtr p(path_set_dir(nullptr, c.dir));
        ASSERT_TRUE(p) << c.dir;
        EXPECT_EQ(p->directory, c.want) << c.dir;
        EXPECT_STREQ(p->name, "") << c.dir;
    }
}

TEST(PathAddDir, AppendsAndStepsUp) {
    ScopedEnv dom("FLDOMAIN", "SHARED");
    struct Case {
        const char* start;
        const char* part;
        const char* want;
    };
    // Going up stops at the root. A relative directory can run empty, as "a" does, and from there
    // ".." is written out. A last part that is itself ".." cannot be taken off, so "x/.." becomes
    // "x/../..". A slash at the end is not a part of its own: "/a/b/" goes up to "/a".
    const Case cases[] = {
        {"/a/b", "..", "/a"},    {"/a", "..", "/"},       {"/", "..", "/"},
        {"/a/b", "[-]", "/a"},   {"/a/b/", "..", "/a"},   {"a/b", "..", "a"},
        {"a", "..", ""},         {"", "..", ".."},        {"../x", "..", ".."},
        {"x/..", "..", "x/../.."},  {"/a", ".", "/a"},       {"/a", "[]", "/a"},
        {"/a", "b", "/a/b"},     {"/a/", "b", "/a/b"},    {"", "b", "b"},
        {"/", "b", "/b"},        {"/a", "{FLDOMAIN}", "/a/SHARED"},
        {"/a", "b\\c", "/a/b/c"},
    };
    for (const auto& c : cases) {
        PathPtr p(path_set_dir(nullptr, c.start));
        ASSERT_TRUE(p);
        // An empty text leaves the directory empty, unlike ".", so the rows that start with ""
        // really begin with nothing.
        if (c.start[0] == '\0') {
            EXPECT_STREQ(p->directory, "");
        }
        path_add_dir(p.get(), c.part);
        EXPECT_STREQ(p->directory, c.want) << c.start << " + " << c.part;
    }
}

TEST(PathAddDir, NeverGrowsPastTheField) {
    // 251 characters are in the field already. A slash and 16 letters would make 268, so the added
    // part is cut to fill 255.
    PathPtr p(path_set_dir(nullptr, ("/" + std::string(250, 'a')).c_str()));
    ASSERT_TRUE(p);
    // A marker that a write running from the directory into the name would destroy.
    p->name[0] = 'N';
    p->name[1] = '\0';
    path_add_dir(p.get(), "bbbbbbbbbbbbbbbb");
    EXPECT_EQ(std::strlen(p->directory), 255u);
    EXPECT_STREQ(p->name, "N");
}

// --- names --------------------------------------------------------------------

TEST(PathSetExt, ReplacesOrAppends) {
    struct Case {
        const char* text;
        const char* ext;
        const char* name;
        const char* pattern;
    };
    // Just the last extension is replaced, so "a.b.c" becomes "a.b.txt", and the dot may be given
    // or left out. An empty extension keeps the dot: "x.ct" becomes "x.". When the name holds a
    // wildcard, pattern has to follow it.
    const Case cases[] = {
        {"master", ".txt", "master.txt", ""},
        {"tesmora.txt", ".txt", "tesmora.txt", ""},
        {"a.b.c", "txt", "a.b.txt", ""},
        {"/d/*.log", "txt", "*.txt", "*.txt"},
        {"x.ct", "", "x.", ""},
    };
    for (const auto& c : cases) {
        PathPtr p(path_parse(nullptr, c.text));
        ASSERT_TRUE(p);
        path_set_ext(p.get(), c.ext);
        EXPECT_STREQ(p->name, c.name) << c.text;
        EXPECT_STREQ(p->pattern, c.pattern) << c.text;
    }
}

TEST(PathSetName, ExpandsAndCuts) {
    ScopedEnv dom("FLDOMAIN", "SHARED");
    PathPtr p(path_new());
    ASSERT_TRUE(p);
    path_set_name(p.get(), "{FLDOMAIN}.txt");
    EXPECT_STREQ(p->name, "SHARED.txt");
    // Replaces the name set before and is cut to the 127 characters that the field holds.
    path_set_name(p.get(), std::string(300, 'n').c_str());
    EXPECT_EQ(std::strlen(p->name), 127u);
}

TEST(PathJoin, CombinesWithTheBase) {
    struct Case {
        const char* base;
        const char* rel;
        const char* device;
        const char* directory;
        const char* name;
    };
    // A relative directory is appended when the base is absolute. A relative base is dropped
    // instead, so "a/f" with "g" leaves no directory. An absolute second path takes over, a device
    // given there wins, and the name comes from the second path even when it is empty.
    const Case cases[] = {
        {"/a/b/f", "c/g", "", "/a/b/c", "g"},
        {"/a/f", "/x/g", "", "/x", "g"},
        {"a/f", "c/g", "", "c", "g"},
        {"a/f", "g", "", "", "g"},
        {"/a/f", "g", "", "/a", "g"},
        {"/a/f", "", "", "/a", ""},
        {"/f", "c/g", "", "/c", "g"},
        {"E:/a/f", "g", "E", "/a", "g"},
        {"E:/a/f", "F:/b/g", "F", "/b", "g"},
    };
    for (const auto& c : cases) {
        PathPtr base(path_parse(nullptr, c.base));
        PathPtr rel(path_parse(nullptr, c.rel));
        ASSERT_TRUE(base && rel);
        path_join(base.get(), rel.get());
        EXPECT_STREQ(base->device, c.device) << c.base << " + " << c.rel;
        EXPECT_STREQ(base->directory, c.directory) << c.base << " + " << c.rel;
        EXPECT_STREQ(base->name, c.name) << c.base << " + " << c.rel;
    }
}

TEST(PathJoin, TakesNodeAndPatternOfTheRelativePart) {
    PathPtr base(path_parse(nullptr, "/a/x*@host"));
    PathPtr rel(path_parse(nullptr, "b/y@other"));
    ASSERT_TRUE(base && rel);
    // Makes sure that there is a pattern to lose; otherwise the empty pattern after the join would
    // prove nothing.
    EXPECT_STREQ(base->pattern, "x*");
    path_join(base.get(), rel.get());
    EXPECT_STREQ(base->node, "other");
    EXPECT_STREQ(base->pattern, "");
}

// --- native form --------------------------------------------------------------

TEST(PathBuild, GivesThePosixForm) {
    struct Case {
        const char* device;
        const char* directory;
        const char* name;
        unsigned size;
        const char* want;
    };
    // Repeated slashes shrink to one and the device is left out. A slash is put between directory
    // and name when both are there, and none is added for an empty name. The size counts the
    // terminator, so 4 leaves "/a/".
    const Case cases[] = {
        {"", "/a//b///", "f", 64, "/a/b/f"},
        {"Drive", "/a", "f", 64, "/a/f"},
        {"", "", "f", 64, "f"},
        {"", "/", "f", 64, "/f"},
        {"", "/a/", "", 64, "/a/"},
        {"", "/a", "", 64, "/a"},
        {"", "a/b", "f", 64, "a/b/f"},
        {"", "/a/b", "f", 4, "/a/"},
        {"", "/a/b", "f", 1, ""},
    };
    for (const auto& c : cases) {
        PathPtr p(path_new());
        ASSERT_TRUE(p);
        // The fields are filled by hand so that the slashes reach path_build exactly as written,
        // with no parsing in between.
        std::strcpy(p->device, c.device);
        std::strcpy(p->directory, c.directory);
        std::strcpy(p->name, c.name);
        char out[64];
        std::memset(out, 'Z', sizeof out);
        EXPECT_EQ(path_build(p.get(), out, c.size), out);
        EXPECT_STREQ(out, c.want) << c.directory << " " << c.name;
        // For a size of 64 the index would lie behind the end of the buffer.
        if (c.size < sizeof out) {
            EXPECT_EQ(out[c.size], 'Z');
        }
    }
}

TEST(PathBuild, AllocatesWithoutAnOutput) {
    PathPtr p(path_parse(nullptr, "/some/dir/name.txt"));
    ASSERT_TRUE(p);
    // With a null output the function allocates the text itself and the size of 0 is not applied.
    // The caller owns the result and releases it with std::free, as PathPtr covers just the
    // record.
    char* out = path_build(p.get(), nullptr, 0);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, "/some/dir/name.txt");
    std::free(out);
}

// --- the file system ----------------------------------------------------------

TEST(PathExists, ClassifiesEntries) {
    TempDir dir;
    dir.write("plain.txt", "x");
    dir.write(".hidden", "x");
    auto ro = dir.write("readonly.txt", "x");
    chmod(ro.c_str(), 0444);
    std::filesystem::create_directories(dir.path() / "sub");
    struct Case {
        const char* name;
        int want;
    };
    // 3 is a file that can be written, 1 a read-only one, 0 a directory or a file whose name
    // starts with a dot, and -1 means nothing is there. A caller that tests for existence must
    // therefore compare with -1 and not with 0.
    const Case cases[] = {
        {"plain.txt", 3}, {".hidden", 0}, {"readonly.txt", 1}, {"sub", 0}, {"missing", -1},
    };
    for (const auto& c : cases) {
        PathPtr p(path_parse(nullptr, (dir.str() + "/" + c.name).c_str()));
        ASSERT_TRUE(p);
        EXPECT_EQ(path_exists(p.get()), c.want) << c.name;
    }
    // With an empty name the record stands for the directory itself.
    PathPtr d(path_set_dir(nullptr, dir.str().c_str()));
    EXPECT_EQ(path_exists(d.get()), 0);
}

TEST(PathFind, SearchesTheListInOrder) {
    TempDir dir;
    const std::string x = dir.str() + "/x";
    const std::string y = dir.str() + "/y";
    const std::string pq = dir.str() + "/p;q";
    std::filesystem::create_directories(x);
    dir.write("y/f.txt", "y");
    dir.write("x/both.txt", "x");
    dir.write("y/both.txt", "y");
    dir.write("p;q/f.txt", "pq");
    dir.write("here/f.txt", "here");
    // Must come before the table below, whose calls of cwd() are evaluated when the table is
    // built. It also gives the empty list entry an f.txt to find.
    CurrentDir in(dir.path() / "here");
    struct Case {
        std::string list;
        const char* name;
        std::string want_dir;  // empty: nothing found
    };
    // Entries are tried from left to right and the first that has the file wins, as the two
    // "both.txt" rows show. Blanks behind the last entry are ignored, and an empty list means the
    // working directory.
    const Case cases[] = {
        {x + ";" + y, "f.txt", y},
        {x + "," + y, "f.txt", y},
        {x + ";" + y + "   ", "f.txt", y},
        {x + ";" + y, "both.txt", x},
        {y + ";" + x, "both.txt", y},
        {x + ",," + y, "f.txt", cwd()},  // the empty entry is the current directory
        {x + "," + dir.str() + "/none", "f.txt", ""},
        {"", "f.txt", cwd()},
        {x, "nothing.txt", ""},
        // a "," ends an entry before any ";" does
        {pq + "," + x, "f.txt", pq},
    };
    for (const auto& c : cases) {
        PathPtr found(path_find(c.list.c_str(), c.name));
        // An empty directory in the table marks a search that must return null; reading the
        // record's fields would then be an error, so the case ends here.
        if (c.want_dir.empty()) {
            EXPECT_FALSE(found) << c.list;
            continue;
        }
        ASSERT_TRUE(found) << c.list;
        EXPECT_EQ(found->directory, c.want_dir) << c.list;
        EXPECT_STREQ(found->name, c.name);
    }
}

TEST(PathFind, FindsRelativeNamesBelowEachEntry) {
    TempDir dir;
    dir.write("b/msg/en/master.txt", "m");
    std::string list = dir.str() + "/a;" + dir.str() + "/b";
    // The name brings directories of its own, which are joined onto the entry. The first entry
    // does not exist and is passed over.
    PathPtr found(path_find(list.c_str(), "msg/en/master.txt"));
    ASSERT_TRUE(found);
    EXPECT_EQ(built(found.get()), dir.str() + "/b/msg/en/master.txt");
}

TEST(PathOpen, OpensTheBuiltPath) {
    TempDir dir;
    dir.write("f.txt", "content");
    PathPtr p(path_parse(nullptr, (dir.str() + "//f.txt").c_str()));
    std::FILE* f = path_open(p.get(), "r");
    ASSERT_NE(f, nullptr);
    char buf[16] = {};
    // Reads one byte less than the buffer holds, so the zero from the initialisation still ends
    // the text. "content" has 7 bytes.
    EXPECT_EQ(std::fread(buf, 1, sizeof buf - 1, f), 7u);
    std::fclose(f);
    EXPECT_STREQ(buf, "content");
}

TEST(PathResolve, JoinsRelativeNamesOntoTheDirectory) {
    ScopedEnv app("FLAPP", "/fl/app");
    ScopedEnv dom("FLDOMAIN", "SHARED");
    struct Case {
        const char* dir;
        const char* name;
        std::string want;
    };
    // An absolute name ignores the directory, and its device is dropped. A null directory means
    // the working directory, and a relative one is completed with it, so the result is absolute in
    // all rows.
    const Case cases[] = {
        {"{FLAPP}", "{FLDOMAIN}/ct/tesmora.ct", "/fl/app/SHARED/ct/tesmora.ct"},
        {"{FLAPP}", "ct/object.ct", "/fl/app/ct/object.ct"},
        {"{FLAPP}", "/x/y.ct", "/x/y.ct"},
        {"{FLAPP}", "E:/x/y.ct", "/x/y.ct"},
        {nullptr, "ct/object.ct", cwd() + "/ct/object.ct"},
        {"rel", "f.ct", cwd() + "/rel/f.ct"},
        {".", "f.ct", cwd() + "/f.ct"},
        {"/fl//app/", "f.ct", "/fl/app/f.ct"},
    };
    for (const auto& c : cases) {
        char out[128];
        path_resolve(out, c.dir, c.name);
        EXPECT_EQ(std::string(out), c.want) << (c.dir ? c.dir : "(null)") << " " << c.name;
    }
}

TEST(PathResolve, CutsTheResultTo127Characters) {
    char out[130];
    std::memset(out, 'Z', sizeof out);
    std::string dir = "/" + std::string(200, 'd');
    // No size is passed, so the caller must supply at least 128 bytes: up to 127 characters and
    // the terminator. The filler at index 128 shows that nothing is written beyond that.
    path_resolve(out, dir.c_str(), "name.ct");
    EXPECT_EQ(std::strlen(out), 127u);
    EXPECT_EQ(out[128], 'Z');
}

}  // namespace
