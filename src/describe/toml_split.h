#pragma once

// A TOML description read in pieces, so that a large one is never held as
// one tree: the sections headed [[PARENT.CHILD]] (with their sub-tables
// [[PARENT.CHILD.x]] and [PARENT.CHILD.x]) are cut out and each parsed on
// its own when it is wanted; the rest of the document is parsed whole, the
// lines of the sections left blank in it so that every line keeps its
// number.
//
// The pieces mean what the whole document means only when every cut lies
// between two top-level statements. A cut inside a multi-line string or
// array leaves the piece before it unterminated, so each piece that ends at
// a cut is parsed on its own and a piece that fails makes the split unsound:
// the caller then parses the whole document as before.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

struct TomlSection {
    uint64_t offset = 0;      // bytes into the file
    uint64_t length = 0;
    uint32_t first_line = 0;  // its header's line, from 1
    uint32_t parent = 0;      // which [[PARENT]] table, from 0
};

class TomlSplit {
public:
    // Reads `file` once; nullopt when it cannot be read or not be split
    // soundly (the whole-document parse then tells what is wrong, if
    // anything).
    static std::optional<TomlSplit> read(const std::string& file, std::string_view parent, std::string_view child);
    ~TomlSplit();
    TomlSplit(TomlSplit&& o) noexcept;
    TomlSplit& operator=(TomlSplit&&) = delete;
    TomlSplit(const TomlSplit&) = delete;

    // The document without the sections; nullopt when it is not TOML.
    std::optional<toml::table> parse_rest() const;
    // Whether the rest's PARENT array holds exactly the tables whose header
    // lines the split counted, none of those with sections having CHILD
    // entries of its own.
    bool rest_matches(const toml::table& rest) const;
    // Section `k` parsed alone (its lines counted from 1), the CHILD table
    // it holds in *out; nullopt when it cannot be read or is not one
    // [[PARENT.CHILD]] table.
    std::optional<toml::table> parse_section(size_t k, const toml::table** out) const;

    const std::vector<TomlSection>& sections() const { return sections_; }

private:
    TomlSplit() = default;

    std::string file_;
    std::string parent_, child_;
    int fd_ = -1;
    std::string rest_;
    std::vector<TomlSection> sections_;
    std::vector<uint32_t> parent_lines_;  // the [[PARENT]] headers' lines
};
