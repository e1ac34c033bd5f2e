#include "describe/toml_read.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "runtime/path.h"

std::optional<toml::table> TomlReader::parse_file(const std::string& file, std::vector<std::string>& errors) {
    OpenedFile f = path_open_file(file.c_str());
    if (f.fd < 0) {
        errors.push_back("cannot read " + file + ": " + f.why);
        return std::nullopt;
    }
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(f.fd, buf, sizeof buf);
        // A signal can interrupt the read before any data arrives; that is no failure, so the read
        // is repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // The message is built before the close, which may itself change errno.
            errors.push_back("cannot read " + file + ": " + std::strerror(errno));
            ::close(f.fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(f.fd);
    try {
        // The file name goes along only to label positions. A syntax error stops the parser, so it
        // yields a single message, unlike the field checks.
        return toml::parse(text, file);
    } catch (const toml::parse_error& e) {
        const toml::source_position& p = e.source().begin;
        errors.push_back(file + ":" + std::to_string(p.line) + ":" + std::to_string(p.column) +
                         ": TOML syntax error: " + std::string(e.description()));
        return std::nullopt;
    }
}

bool TomlReader::present(const std::string& file, std::string* why) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Looks at the entry itself without following a link, which is why a dangling link counts as
    // present.
    const fs::file_status there = fs::symlink_status(file, ec);
    if (ec) {
        // Only a missing entry means absent. Another failure, such as a directory that may not be
        // searched, returns true with the reason, so the caller does not silently skip the file.
        if (ec == std::errc::no_such_file_or_directory) return false;
        if (why) *why = ec.message();
        return true;
    }
    if (there.type() == fs::file_type::not_found) return false;
    // A trial open, closed at once, that only finds out whether reading could start. On success
    // *why is left untouched, so the caller should pass it in empty.
    OpenedFile f = path_open_file(file.c_str());
    if (f.fd >= 0) ::close(f.fd);
    else if (why) *why = f.why;
    return true;
}

std::string TomlReader::where(const std::string& file, const toml::node* n, uint32_t line_base) {
    if (!n) return file;
    const toml::source_position& p = n->source().begin;
    if (p.line == 0) return file;
    return file + ":" + std::to_string(p.line + line_base) + ":" + std::to_string(p.column);
}

std::string TomlReader::show(const toml::node& n) {
    if (auto s = n.as_string()) {
        // Control characters escaped as TOML writes them; a value too long to
        // read in a message cut, with its length.
        constexpr size_t SHOWN_MAX = 256, SHOWN_CUT = 40;
        const std::string& v = s->get();
        std::string o = "\"";
        // Up to 256 bytes are shown whole. A string of 300 shows its first 40, then "..." and (300
        // characters); the count is in bytes.
        for (size_t i = 0; i < v.size() && (v.size() <= SHOWN_MAX || i < SHOWN_CUT); ++i) {
            const unsigned char c = static_cast<unsigned char>(v[i]);
            if (c < 0x20 || c == 0x7F) o += fmt::format("\\u{:04X}", c);
            else o += static_cast<char>(c);
        }
        if (v.size() > SHOWN_MAX) return o + "...\" (" + std::to_string(v.size()) + " characters)";
        return o + "\"";
    }
    // Strings have returned by now. Kinds without a branch of their own, such as dates and times,
    // show only their type name.
    std::ostringstream o;
    if (auto a = n.as_array()) o << *a;
    else if (n.is_table()) o << "{...}";
    else if (auto i = n.as_integer()) o << i->get();
    else if (auto f = n.as_floating_point()) o << f->get();
    else if (auto b = n.as_boolean()) o << (b->get() ? "true" : "false");
    else o << n.type();
    return o.str();
}

std::string TomlReader::kind_of(const toml::node& n) {
    std::ostringstream o;
    o << n.type();
    return o.str();
}

// n may be null, and the message then carries the file name alone. error_value needs a real node
// because it prints the value.
void TomlReader::error(const toml::node* n, const std::string& field, const std::string& problem) {
    errors_.push_back(where(n) + ": " + field + ": " + problem);
}

void TomlReader::error_value(const toml::node& n, const std::string& field, const std::string& problem) {
    errors_.push_back(where(&n) + ": " + field + " = " + show(n) + ": " + problem);
}

void TomlReader::check_keys(const toml::table& t, const std::string& path,
                            std::initializer_list<const char*> allowed) {
    // Checks this one level only; nested tables need their own call. The position reported is that
    // of the key's value.
    for (auto&& [k, v] : t) {
        std::string key(k.str());
        if (std::none_of(allowed.begin(), allowed.end(), [&](const char* a) { return key == a; }))
            error(&v, join(path, key), "unknown key");
    }
}

const toml::array* TomlReader::tables(const toml::node& n, const std::string& field) {
    const toml::array* a = n.as_array();
    // An empty array also fails this test, so a field written as [] is reported. Callers may treat
    // each element as a table without checking again.
    if (!a || !a->is_array_of_tables()) {
        error_value(n, field, "must be an array of tables ([[" + field + "]])");
        return nullptr;
    }
    return a;
}

// An empty result means either absent or of the wrong type. A wrong type is reported even for an
// optional field, so a caller that must tell the two apart has to look the key up itself.
std::optional<std::string> TomlReader::string(const toml::table& t, const std::string& path, const char* key,
                                              bool required) {
    const toml::node* n = t.get(key);
    if (!n) {
        // There is no node to point at, so the position is that of the enclosing table.
        if (required) error(&t, join(path, key), "missing");
        return std::nullopt;
    }
    if (auto s = n->as_string()) return s->get();
    error_value(*n, join(path, key), "must be a string, not " + kind_of(*n));
    return std::nullopt;
}

std::optional<int64_t> TomlReader::integer(const toml::table& t, const std::string& path, const char* key,
                                           bool required, int64_t lo, int64_t hi) {
    const toml::node* n = t.get(key);
    if (!n) {
        if (required) error(&t, join(path, key), "missing");
        return std::nullopt;
    }
    return integer(*n, join(path, key), lo, hi);
}

std::optional<int64_t> TomlReader::integer(const toml::node& n, const std::string& field, int64_t lo, int64_t hi) {
    // No conversion takes place: 5.0 is a floating-point value and is refused. Both bounds checked
    // below are inclusive.
    auto i = n.as_integer();
    if (!i) {
        error_value(n, field, "must be an integer, not " + kind_of(n));
        return std::nullopt;
    }
    if (i->get() < lo || i->get() > hi) {
        error_value(n, field, fmt::format("out of range {} to {}", lo, hi));
        return std::nullopt;
    }
    return i->get();
}

namespace {
// Names other tasks of every application register with: the block data
// translation task and the console (which writes tags as a task).
constexpr const char* TAKEN_TASK_NAMES[] = {"TESMORA", "CONSOLE"};
}  // namespace

// The fields are returned even when some were refused. A bad task name leaves task_name empty, and
// the errors are the only sign of failure.
CommTaskFields TomlReader::comm_task(const toml::table& t, const std::string& path, const std::string& default_reply,
                                     const std::string& default_description, const std::string& who) {
    CommTaskFields c;
    if (auto s = string(t, path, "task", true)) {
        // isalnum is undefined for negative values other than EOF, hence the cast to unsigned char
        // in the test.
        if (s->empty() || s->size() > 31 || !std::all_of(s->begin(), s->end(), [](char ch) {
                return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '$' || ch == '@';
            }))
            error_value(*t.get("task"), path + ".task", "must be 1 to 31 letters, digits, '_', '$' or '@'");
        else if (std::find(std::begin(TAKEN_TASK_NAMES), std::end(TAKEN_TASK_NAMES), *s) != std::end(TAKEN_TASK_NAMES))
            error_value(*t.get("task"), path + ".task", "is the name of another task of every application");
        else
            c.task_name = *s;
    }
    // A description of the wrong type also gets the default, but has been reported by then.
    c.description = string(t, path, "description", false).value_or(default_description);
    // The range 0 to 255 makes the narrowing lossless. An absent or refused station becomes 0.
    c.station = static_cast<uint8_t>(integer(t, path, "station", false, 0, 255).value_or(0));
    if (auto s = string(t, path, "mailbox", true)) {
        if (s->empty()) error_value(*t.get("mailbox"), path + ".mailbox", "must name a mailbox tag");
        c.mailbox = *s;
    }
    // The field is required exactly when there is no default to fall back on.
    if (auto s = string(t, path, "reply_mailbox", default_reply.empty())) {
        if (s->empty()) error_value(*t.get("reply_mailbox"), path + ".reply_mailbox", "must name a mailbox tag");
        c.reply_mailbox = *s;
    } else if (!t.get("reply_mailbox")) {
        // The default applies only if the key is absent. A value of the wrong type leaves the
        // field empty, so it causes no further message in the comparison below.
        c.reply_mailbox = default_reply;
    }
    // Runs after the default is filled in, so it also catches a mailbox equal to default_reply
    // when reply_mailbox is not written. Empty names are left out, as they have been reported
    // already.
    if (!c.mailbox.empty() && c.mailbox == c.reply_mailbox)
        error_value(*t.get("mailbox"), path + ".mailbox",
                    "the " + who + " cannot serve the mailbox its replies go to (" + c.reply_mailbox + ")");
    return c;
}

void TomlReader::comm_tasks(const toml::node& n, const std::string& path, const std::string& kind,
                            const std::function<void(const toml::table&, const std::string&)>& read) {
    const toml::array* a = tables(n, path);
    if (!a) return;
    std::set<std::string> names, mailboxes;
    for (size_t i = 0; i < a->size(); ++i) {
        // The dereference relies on tables() having accepted the array, which guarantees that each
        // element is a table.
        const toml::table& t = *a->get(i)->as_table();
        const std::string p = path + "[" + std::to_string(i) + "]";
        // Runs before the duplicate checks, so an entry's own problems are listed ahead of its
        // clashes with earlier ones.
        read(t, p);
        const toml::node* name = t.get("task");
        // insert reports false when the name is already in the set, so the later entry gets the
        // message: task names A, B, A give one error, at index 2. Values that are not strings are
        // passed over.
        if (name && name->is_string() && !names.insert(name->as_string()->get()).second)
            error_value(*name, p + ".task", "a second " + kind + " with this task name");
        // Mailboxes have a set of their own, so a mailbox may share its text with a task name.
        const toml::node* mbx = t.get("mailbox");
        if (mbx && mbx->is_string() && !mailboxes.insert(mbx->as_string()->get()).second)
            error_value(*mbx, p + ".mailbox", "already the mailbox of another " + kind);
    }
}
