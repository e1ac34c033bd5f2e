#include "describe/toml_split.h"

#include <unistd.h>

#include <cerrno>

#include "runtime/path.h"

namespace {

std::string_view trim_left(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    return s.substr(i);
}

// `line` (trimmed on the left) is the header `header` alone, with at most a
// comment after it.
bool is_header(std::string_view line, std::string_view header) {
    if (line.substr(0, header.size()) != header) return false;
    for (char c : line.substr(header.size())) {
        if (c == '#') return true;
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
    }
    return true;
}

bool parses(std::string_view text, const std::string& file) {
    try {
        (void)toml::parse(text, file);
        return true;
    } catch (const toml::parse_error&) {
        return false;
    }
}

}  // namespace

TomlSplit::~TomlSplit() {
    if (fd_ >= 0) ::close(fd_);
}

TomlSplit::TomlSplit(TomlSplit&& o) noexcept
    : file_(std::move(o.file_)), parent_(std::move(o.parent_)), child_(std::move(o.child_)), fd_(o.fd_),
      rest_(std::move(o.rest_)), sections_(std::move(o.sections_)), parent_lines_(std::move(o.parent_lines_)) {
    o.fd_ = -1;
}

std::optional<TomlSplit> TomlSplit::read(const std::string& file, std::string_view parent, std::string_view child) {
    TomlSplit s;
    s.file_ = file;
    s.parent_ = parent;
    s.child_ = child;
    OpenedFile f = path_open_file(file.c_str());
    if (f.fd < 0) return std::nullopt;
    s.fd_ = f.fd;
    const std::string section_header = "[[" + s.parent_ + "." + s.child_ + "]]";
    const std::string inner_array = "[[" + s.parent_ + "." + s.child_ + ".";
    const std::string inner_table = "[" + s.parent_ + "." + s.child_ + ".";
    const std::string parent_header = "[[" + s.parent_ + "]]";

    bool in_section = false;
    size_t piece_start = 0;  // where in rest_ the piece since the last section began
    uint64_t offset = 0;     // of the line in the file
    uint32_t line_no = 0;
    bool sound = true;
    auto close_section = [&](uint64_t end) {
        s.sections_.back().length = end - s.sections_.back().offset;
        in_section = false;
        piece_start = s.rest_.size();
    };
    auto on_line = [&](std::string_view line) {
        ++line_no;
        const std::string_view t = trim_left(line);
        const bool newline = !line.empty() && line.back() == '\n';
        if (!t.empty() && t[0] == '[') {
            if (is_header(t, section_header)) {
                if (in_section) {
                    close_section(offset);
                } else if (piece_start < s.rest_.size() &&
                           !parses(std::string_view(s.rest_).substr(piece_start), file)) {
                    sound = false;
                }
                if (s.parent_lines_.empty()) sound = false;
                s.sections_.push_back(TomlSection{offset, 0, line_no, static_cast<uint32_t>(s.parent_lines_.size() - 1)});
                in_section = true;
            } else if (in_section && (t.substr(0, inner_array.size()) == inner_array ||
                                      t.substr(0, inner_table.size()) == inner_table)) {
                // a sub-table of the section's table
            } else {
                if (in_section) close_section(offset);
                if (is_header(t, parent_header)) s.parent_lines_.push_back(line_no);
            }
        }
        if (!in_section) s.rest_.append(line);
        else if (newline) s.rest_.push_back('\n');
        offset += line.size();
    };

    std::string pending;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(s.fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        std::string_view chunk(buf, static_cast<size_t>(n));
        while (!chunk.empty() && sound) {
            const size_t nl = chunk.find('\n');
            if (nl == std::string_view::npos) {
                pending.append(chunk);
                break;
            }
            if (pending.empty()) {
                on_line(chunk.substr(0, nl + 1));
            } else {
                pending.append(chunk.substr(0, nl + 1));
                on_line(pending);
                pending.clear();
            }
            chunk.remove_prefix(nl + 1);
        }
        if (!sound) return std::nullopt;
    }
    if (!pending.empty()) on_line(pending);
    if (in_section) close_section(offset);
    if (!sound) return std::nullopt;
    return s;
}

std::optional<toml::table> TomlSplit::parse_rest() const {
    try {
        return toml::parse(rest_, file_);
    } catch (const toml::parse_error&) {
        return std::nullopt;
    }
}

bool TomlSplit::rest_matches(const toml::table& rest) const {
    const toml::node* p = rest.get(parent_);
    if (p == nullptr) return parent_lines_.empty();
    const toml::array* a = p->as_array();
    if (a == nullptr || a->size() != parent_lines_.size()) return false;
    std::vector<bool> has_sections(a->size(), false);
    for (const TomlSection& sec : sections_) has_sections[sec.parent] = true;
    for (size_t k = 0; k < a->size(); ++k) {
        const toml::table* t = a->get(k)->as_table();
        if (t == nullptr || t->source().begin.line != parent_lines_[k]) return false;
        if (has_sections[k] && t->get(child_) != nullptr) return false;
    }
    return true;
}

std::optional<toml::table> TomlSplit::parse_section(size_t k, const toml::table** out) const {
    const TomlSection& sec = sections_.at(k);
    std::string text(sec.length, '\0');
    size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::pread(fd_, text.data() + got, text.size() - got, static_cast<off_t>(sec.offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        got += static_cast<size_t>(n);
    }
    std::optional<toml::table> root;
    try {
        root = toml::parse(text, file_);
    } catch (const toml::parse_error&) {
        return std::nullopt;
    }
    // [[P.C]] alone makes P a table holding the array C of one table.
    const toml::table* p = root->size() == 1 && root->get(parent_) ? root->get(parent_)->as_table() : nullptr;
    const toml::array* c = p && p->size() == 1 && p->get(child_) ? p->get(child_)->as_array() : nullptr;
    if (c == nullptr || c->size() != 1 || !c->get(0)->is_table()) return std::nullopt;
    *out = c->get(0)->as_table();
    return root;
}
