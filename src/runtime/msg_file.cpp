// Message files: the table of message texts, the file format, where the files
// are found, and the console code-page set-up.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "runtime/msg.h"
#include "runtime/path.h"
#include "runtime/state.h"

namespace {

constexpr size_t LINE_MAX_CHARS = 511;
constexpr size_t NAME_PATH_SIZE = 512;

const char* env(const char* name) {
    const char* v = std::getenv(name);
    return v;
}

// Directory list the message files are searched in.
std::string base_dirs() {
    if (const char* v = env("FLPATH")) return v;
    if (const char* v = env("FLINK")) return v;
    return "..";
}

// A file that is there but is no regular file is noted: the start-up ends on it.
std::FILE* open_file(const char* path) {
    OpenedFile how;
    std::FILE* f = path_open_stream(path, FileUse::read, &how);
    if (!f) task_note_refused(path, how);
    return f;
}

// Two-letter language code from install/fllang.lst of the platform directory.
std::string language_code() {
    const char* dir = env("FLPATH");
    if (dir == nullptr) dir = env("FLINK");
    if (dir == nullptr) return "EN";
    std::string path = std::string(dir) + "/install/fllang.lst";
    std::FILE* f = open_file(path.c_str());
    if (f == nullptr) return "EN";
    std::string code;
    for (int c; code.size() < 2 && (c = std::fgetc(f)) != EOF;) {
        if (c == '\n' || c == '\r') break;
        code += static_cast<char>(c);
    }
    std::fclose(f);
    return code.empty() ? "EN" : code;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Finds and opens the message file of `name`; null when there is none.
std::FILE* open_message_file(const char* name) {
    std::string rel = "msg/" + language_code() + "/" + name;
    if (std::strchr(name, '.') == nullptr) rel += ".txt";
    rel = lower(rel);
    if (PathSpec* found = path_find(base_dirs().c_str(), rel.c_str())) {
        char native[NAME_PATH_SIZE];
        path_build(found, native, sizeof native);
        path_free(found);
        if (std::FILE* f = open_file(native)) return f;
    }
    // Not below any base directory: the name itself is the path.
    PathSpec* own = path_parse(nullptr, name);
    if (own == nullptr) return nullptr;
    path_set_ext(own, "txt");
    char native[NAME_PATH_SIZE];
    path_build(own, native, sizeof native);
    std::FILE* f = open_file(native);
    if (f == nullptr) {
        // File names are matched without regard to case where the platform
        // came from; here a lower-case file is the second choice.
        std::string lname = lower(own->name);
        path_set_name(own, lname.c_str());
        path_build(own, native, sizeof native);
        f = open_file(native);
    }
    path_free(own);
    return f;
}

// Reads one line of at most 511 characters; the rest of a longer line is
// dropped so that it cannot pose as a line of its own. False at end of file.
bool read_line(std::FILE* f, std::string& line) {
    line.clear();
    int c = 0;
    bool any = false;
    while ((c = std::fgetc(f)) != EOF) {
        any = true;
        if (c == '\n') break;
        if (line.size() < LINE_MAX_CHARS) line += static_cast<char>(c);
    }
    // A file written with CR LF line ends reads the same as one with LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return any;
}

std::string unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\\' && i + 1 < text.size()) {
            char e = 0;
            switch (text[i + 1]) {
                case '\\': e = '\\'; break;
                case 'a': e = '\a'; break;
                case 'b': e = '\b'; break;
                case 'n': e = '\n'; break;
                case 'r': e = '\r'; break;
                case 't': e = '\t'; break;
                default: break;
            }
            if (e != 0) {
                out += e;
                ++i;
                continue;
            }
        }
        out += c;
    }
    return out;
}

// Splits a line into key and text; false for comments, blank lines and keys
// without a text.
bool parse_line(std::string line, std::string& key, std::string& text) {
    for (char& c : line)
        if (c == '\t') c = ' ';
    if (line.empty() || line[0] == '*' || line[0] == '#') return false;
    size_t k = line.find_first_not_of(' ');
    if (k == std::string::npos) return false;
    size_t k_end = line.find_first_of(" |", k);
    if (k_end == std::string::npos) return false;
    size_t t = line.find_first_not_of(" |", k_end);
    if (t == std::string::npos) return false;
    key = line.substr(k, k_end - k);
    std::string_view rest = std::string_view(line).substr(t);
    std::string_view raw;
    size_t close = rest.size() > 1 ? rest.find('"', 1) : std::string_view::npos;
    if (rest.front() == '"' && close != std::string_view::npos) {
        raw = rest.substr(1, close - 1);
    } else {
        if (rest.front() == '"') rest.remove_prefix(1);
        size_t last = rest.find_last_not_of(' ');
        raw = last == std::string_view::npos ? std::string_view{} : rest.substr(0, last + 1);
    }
    text = unescape(raw);
    return true;
}

// Adds or replaces one entry; 1 when a key was added, 0 when replaced, -1
// when memory ran out.
int insert(const std::string& key, const std::string& text) {
    MsgTable& table = task_state().messages;
    auto it = table.find(key);
    if (it != table.end()) {
        try {
            it->second = text;
        } catch (const std::bad_alloc&) {
            it->second = "Error";
            return -1;
        }
        return 0;
    }
    try {
        table.emplace(key, text);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return 1;
}

void set_up_code_pages() {
    CodePages& pages = task_state().code_pages;
    if (pages.checked) return;
    pages.checked = true;
    const char* v = env("FLCODEPAGE");
    int page = v ? std::atoi(v) : 0;
    if (page == 932 || page == 936 || page == 949 || page == 950) return;
    pages.output = 1252;
    pages.input = 1252;
    pages.set = true;
}

}  // namespace

int msg_load(const char* name) {
    if (name == nullptr) return -1;
    std::FILE* f = open_message_file(name);
    if (f == nullptr) return -1;
    int added = 0;
    std::string line, key, text;
    while (read_line(f, line)) {
        if (!parse_line(line, key, text)) continue;
        int r = insert(key, text);
        if (r < 0) {
            std::fclose(f);
            return -1;
        }
        added += r;
    }
    std::fclose(f);
    return added;
}

int msg_load_all(const char* task_name) {
    set_up_code_pages();
    task_state().messages.clear();
    int master = msg_load("master");
    int own = msg_load(task_name);
    if (own < 0) return -1;
    return own + (master > 0 ? master : 0);
}

const char* msg_text(const char* key) {
    if (key == nullptr) return "";
    const MsgTable& table = task_state().messages;
    auto it = table.find(key);
    return it == table.end() ? key : it->second.c_str();
}

const CodePages& msg_code_pages() { return task_state().code_pages; }
