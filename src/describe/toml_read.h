#pragma once

// Reading a TOML description field by field. Every problem becomes one line,
// "FILE:LINE:COL: FIELD: PROBLEM" or "FILE:LINE:COL: FIELD = VALUE: PROBLEM",
// and reading goes on, so that one run reports them all.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <toml++/toml.h>

// The fields every communication task's table has (simulated partners,
// Modbus tasks).
struct CommTaskFields {
    std::string task_name;
    std::string description;
    uint8_t station = 0;
    std::string mailbox;
    std::string reply_mailbox;
};

class TomlReader {
public:
    TomlReader(std::string file, std::vector<std::string>& errors) : file_(std::move(file)), errors_(errors) {}

    // Reads and parses a description file; nullopt with the problem in
    // `errors` when it cannot be read (anything but a regular file is
    // refused, never waited for) or is not TOML.
    static std::optional<toml::table> parse_file(const std::string& file, std::vector<std::string>& errors);
    // Whether something stands at an optional description file (a dangling
    // link or a loop does): one that is there must be read, and *why says
    // so when it cannot be.
    static bool present(const std::string& file, std::string* why);
    // "FILE:LINE:COL" of a node, or FILE alone for a node with no place;
    // `line_base` is added to its line (a node of a piece parsed alone).
    static std::string where(const std::string& file, const toml::node* n, uint32_t line_base = 0);
    // A value as it would be written: strings quoted, tables as {...}.
    static std::string show(const toml::node& n);
    // The node's TOML type: "string", "integer", ...
    static std::string kind_of(const toml::node& n);
    static std::string join(const std::string& path, const std::string& key) {
        return path.empty() ? key : path + "." + key;
    }

protected:
    std::string where(const toml::node* n) const { return where(file_, n, line_base_); }
    void error(const toml::node* n, const std::string& field, const std::string& problem);
    void error_value(const toml::node& n, const std::string& field, const std::string& problem);

    // Every key of t not in allowed is reported as unknown.
    void check_keys(const toml::table& t, const std::string& path, std::initializer_list<const char*> allowed);
    // An array of tables, or nullptr with the problem reported.
    const toml::array* tables(const toml::node& n, const std::string& field);
    // A string field; nullopt when absent (reported if required) or not a string.
    std::optional<std::string> string(const toml::table& t, const std::string& path, const char* key,
                                      bool required);
    // An integer field within lo..hi; nullopt when absent (reported if
    // required), not an integer or out of range.
    std::optional<int64_t> integer(const toml::table& t, const std::string& path, const char* key, bool required,
                                   int64_t lo, int64_t hi);
    std::optional<int64_t> integer(const toml::node& n, const std::string& field, int64_t lo, int64_t hi);
    // task (1 to 31 letters, digits, _$@), description, station, mailbox and
    // reply_mailbox (required when default_reply is empty, else defaulting to
    // it) of a communication task's table; `who` names the task in messages.
    CommTaskFields comm_task(const toml::table& t, const std::string& path, const std::string& default_reply,
                             const std::string& default_description, const std::string& who);
    // Reads each table of the array `n` with `read`, then reports a task
    // name or mailbox that an earlier entry has already (checked on the
    // entries as written, so that a second problem shows even when the first
    // entry has others); `kind` names the tasks in messages ("partner").
    void comm_tasks(const toml::node& n, const std::string& path, const std::string& kind,
                    const std::function<void(const toml::table&, const std::string&)>& read);

    std::string file_;
    std::vector<std::string>& errors_;
    uint32_t line_base_ = 0;  // lines before the piece being read
};
