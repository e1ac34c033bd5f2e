// Placeholders and paths. Every text field of a PathSpec is cut to its size;
// nothing is ever written past a field.
#include "runtime/path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "kernel/secret_file.h"

namespace {

constexpr size_t EXPAND_SIZE = 512;
constexpr size_t PLACEHOLDER_MAX = 128;
constexpr size_t LIST_MAX = 511;
constexpr size_t OPEN_PATH_SIZE = 512;

// Copies src into a field of `size` bytes, cut to size - 1 characters.
template <size_t N>
void set_field(char (&field)[N], std::string_view src) {
    // memcpy needs `src` to lie outside the field; replace_ext therefore works on a copy.
    size_t n = src.size() < N - 1 ? src.size() : N - 1;
    std::memcpy(field, src.data(), n);
    field[n] = '\0';
}

bool has_char(std::string_view s, char c) { return s.find(c) != std::string_view::npos; }

bool is_wild(std::string_view s) { return has_char(s, '*') || has_char(s, '?'); }

// Text without a '{' comes back at full length; text with one goes through the buffer and is cut
// to 511 characters. Null gives an empty string.
std::string expanded(const char* text) {
    if (text == nullptr) return {};
    if (std::strchr(text, '{') == nullptr) return text;
    char buf[EXPAND_SIZE];
    path_expand(text, buf, sizeof buf);
    return buf;
}

void clear_fields(PathSpec* p) {
    p->node[0] = p->device[0] = p->directory[0] = p->name[0] = p->pattern[0] = '\0';
}

// A record handed in must be valid; null makes a new one.
PathSpec* take_record(PathSpec* p) {
    if (p == nullptr) return path_new();
    if (p->valid != PATH_VALID) return nullptr;
    // Without this, a part that the new text does not name would keep its old value. It happens
    // before the text is read, so the text must not point into the record's own fields.
    clear_fields(p);
    return p;
}

// Bracketed notation: NODE::DEV:[A.B]NAME. "[A.B]" is rooted ("/A/B"), a
// leading "." inside the brackets keeps the list relative ("[.A]" is "A"),
// each "-" at the start of a level steps up one ("[-.A]" is "../A").
// Sets node and device; gives the directory and the text after the brackets.
void parse_bracketed(PathSpec* p, std::string_view text, std::string& dir, std::string& name) {
    // The caller has seen a '[' in the text; without one the second substr would throw.
    // "N::D:[A.B]F" gives node "N", device "D", directory "/A/B" and name "F".
    size_t open = text.find('[');
    std::string_view head = text.substr(0, open);
    std::string_view rest = text.substr(open);
    // Looked for before the single ':', which would otherwise match the first half of the "::" and
    // take the node for a device.
    size_t dc = head.find("::");
    if (dc != std::string_view::npos) {
        set_field(p->node, head.substr(0, dc));
        head.remove_prefix(dc + 2);
    }
    size_t colon = head.find(':');
    if (colon != std::string_view::npos) {
        set_field(p->device, head.substr(0, colon));
        head.remove_prefix(colon + 1);
    }
    // Text before the brackets that names no node or device is kept as a
    // leading directory part.
    std::string raw(head);
    size_t i = 1;  // past the opener
    bool relative = i < rest.size() && (rest[i] == '.' || rest[i] == '-');
    if (!relative && i < rest.size() && rest[i] != ']' && rest[i] != '>') raw += '/';
    bool level_start = true;
    for (; i < rest.size(); ++i) {
        char c = rest[i];
        if (c == ']' || c == '>') {
            ++i;
            break;
        }
        if (c == '[' || c == '<') continue;
        if (c == '.') {
            if (!raw.empty()) raw += '/';
            level_start = true;
            continue;
        }
        // level_start stays true after a '-', so a run steps up several levels: "[--.A]" is
        // "../../A". Inside a level the '-' is an ordinary character: "[A-B]" is "/A-B".
        if (c == '-' && level_start) {
            if (!raw.empty() && raw.back() != '/') raw += '/';
            raw += "..";
            continue;
        }
        level_start = false;
        raw += c;
    }
    name = i < rest.size() ? std::string(rest.substr(i)) : std::string();
    dir.clear();
    for (char c : raw) {
        if (c == '\\') c = '/';
        if (c == '/' && !dir.empty() && dir.back() == '/') continue;
        dir += c;
    }
    if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (!relative && dir.empty() && !raw.empty()) dir = "/";
}

// Node and device prefixes of the plain notation; returns the rest.
std::string_view parse_prefixes(PathSpec* p, std::string_view t) {
    if (t.size() >= 2 && t[0] == '\\' && t[1] == '\\') {
        t.remove_prefix(2);
        size_t end = t.find_first_of("\\/");
        set_field(p->node, t.substr(0, end));
        t = end == std::string_view::npos ? std::string_view{} : t.substr(end);
        // In "\\srv\c:\x" the node "srv" leaves "\c:\x"; dropping the separator makes the device
        // "c" and not "\c".
        if (has_char(t, ':') && !t.empty()) t.remove_prefix(1);
    } else if (size_t bang = t.rfind('!'); bang != std::string_view::npos) {
        // "a!b!c/d" is node "a.b" and path "c/d": the last '!' ends the node, and those before it
        // become dots.
        std::string node(t.substr(0, bang));
        for (char& c : node)
            if (c == '!') c = '.';
        set_field(p->node, node);
        t.remove_prefix(bang + 1);
    }
    // The first ':' ends the device whatever stands before it, so "a:b/c" is device "a" and path
    // "b/c".
    if (size_t colon = t.find(':'); colon != std::string_view::npos) {
        set_field(p->device, t.substr(0, colon));
        t.remove_prefix(colon + 1);
    }
    return t;
}

// A "@" in the last part names the node: what follows it.
template <size_t N>
void split_at_sign(PathSpec* p, char (&field)[N]) {
    // "f@host" becomes name "f" and node "host"; this node replaces one that a prefix has set.
    char* at = std::strchr(field, '@');
    if (at == nullptr) return;
    set_field(p->node, at + 1);
    *at = '\0';
}

// Placeholders are replaced first, so their values may bring in brackets, prefixes or separators.
// A '[' anywhere then selects the bracketed notation. With split_name the last part becomes the
// name: "D:/a/b.txt" is device "D", directory "/a", name "b.txt". Without it the whole path is the
// directory.
void parse_into(PathSpec* p, const char* text, bool split_name) {
    std::string full = expanded(text);
    std::string dir;
    if (has_char(full, '[')) {
        std::string name;
        parse_bracketed(p, full, dir, name);
        if (split_name) {
            set_field(p->name, name);
        } else if (!name.empty()) {
            // With no name wanted, the text behind the brackets is one more directory level:
            // "[A]B" is "/A/B".
            if (!dir.empty() && dir.back() != '/') dir += '/';
            dir += name;
        }
        set_field(p->directory, dir);
    } else {
        dir = parse_prefixes(p, full);
        for (char& c : dir)
            if (c == '\\') c = '/';
        if (split_name) {
            size_t slash = dir.rfind('/');
            if (slash == std::string::npos) {
                set_field(p->name, dir);
                p->directory[0] = '\0';
            } else {
                set_field(p->name, std::string_view(dir).substr(slash + 1));
                // The root keeps its '/': an empty directory for "/f" would turn it into a
                // relative path.
                set_field(p->directory, slash == 0 ? std::string_view("/")
                                                   : std::string_view(dir).substr(0, slash));
            }
        } else {
            set_field(p->directory, dir);
        }
    }
    if (split_name) {
        split_at_sign(p, p->name);
        // Comes after the split at '@', so the pattern does not take in a node.
        if (is_wild(p->name)) set_field(p->pattern, p->name);
    } else {
        split_at_sign(p, p->directory);
    }
}

// "[-]" and "[]" are the bracketed spellings of ".." and ".".
bool is_up(std::string_view s) { return s == ".." || s == "[-]"; }
bool is_here(std::string_view s) { return s == "." || s == "[]"; }

// Replaces the extension of a field, or appends one.
template <size_t N>
void replace_ext(char (&field)[N], std::string_view ext) {
    std::string s = field;
    // The last '.' counts: "a.b.c" with "txt" becomes "a.b.txt", and a name without a dot gets
    // one.
    size_t dot = s.rfind('.');
    if (dot != std::string::npos) s.erase(dot);
    s += '.';
    s += ext;
    set_field(field, s);
}

}  // namespace

// Replaces each "{NAME}" by that environment variable. An unset variable or "{}" adds nothing, a
// '{' that is never closed takes the rest of the text as its name, and values are not expanded
// again. `size` counts the terminator: with V set to "ab", "x{V}y" in a buffer of 4 gives "xab".
void path_expand(const char* text, char* out, int size) {
    if (out == nullptr || size <= 0) return;
    std::string result;
    if (text != nullptr) {
        for (const char* c = text; *c != '\0';) {
            if (*c != '{') {
                result += *c++;
                continue;
            }
            ++c;
            const char* end = std::strchr(c, '}');
            size_t len = end ? static_cast<size_t>(end - c) : std::strlen(c);
            // A longer name is cut for the lookup, but the step below still skips all of it.
            std::string name(c, len < PLACEHOLDER_MAX ? len : PLACEHOLDER_MAX);
            c += len;
            if (*c == '}') ++c;
            if (name.empty()) continue;
            if (const char* value = std::getenv(name.c_str())) result += value;
        }
    }
    size_t n = result.size() < static_cast<size_t>(size) - 1 ? result.size()
                                                             : static_cast<size_t>(size) - 1;
    // Nothing is written before the whole text is read, so `text` and `out` may be the same
    // buffer.
    std::memcpy(out, result.data(), n);
    out[n] = '\0';
}

PathSpec* path_new() {
    auto* p = new (std::nothrow) PathSpec{};
    if (p) p->valid = PATH_VALID;
    return p;
}

// Ends with delete, so the record must have come from path_new or from a call that makes one for a
// null record.
void path_free(PathSpec* p) {
    if (p == nullptr) return;
    p->valid = 0;
    delete p;
}

// A null record makes a new one, which the caller frees; a valid one is reused and returned. An
// invalid one gives null and still belongs to the caller.
PathSpec* path_parse(PathSpec* p, const char* text) {
    p = take_record(p);
    if (p == nullptr) return nullptr;
    parse_into(p, text, true);
    return p;
}

PathSpec* path_set_dir(PathSpec* p, const char* dir) {
    std::string_view d = dir ? dir : "";
    // "." and ".." are turned into the working directory and its parent, so the result is a rooted
    // path when getcwd succeeds.
    if (is_here(d)) return path_current_dir(p);
    if (is_up(d)) {
        p = path_current_dir(p);
        if (p) path_add_dir(p, "..");
        return p;
    }
    p = take_record(p);
    if (p == nullptr) return nullptr;
    parse_into(p, dir, false);
    return p;
}

// Steps up by text alone, without looking at the file system: "/a/b" and ".." give "/a". A part
// such as "../x" is appended as it stands, and doubled separators are left for path_build to
// collapse.
void path_add_dir(PathSpec* p, const char* part) {
    if (p == nullptr || p->valid != PATH_VALID) return;
    std::string add = expanded(part);
    if (is_here(add)) return;
    std::string dir = p->directory;
    if (is_up(add)) {
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        size_t slash = dir.rfind('/');
        std::string_view last =
            slash == std::string::npos ? std::string_view(dir) : std::string_view(dir).substr(slash + 1);
        if (dir.empty() || dir == "/") {
            // The root has no parent; an empty (current) directory steps up.
            if (dir.empty()) dir = "..";
        } else if (last == "..") {
            // A ".." at the end cannot be cancelled by another one, since that would step down
            // again; "../.." goes one level further up.
            dir += "/..";
        } else if (slash == std::string::npos) {
            dir.clear();
        } else {
            // "/a" goes back to "/" and not to an empty, relative directory.
            dir.erase(slash == 0 ? 1 : slash);
        }
    } else {
        for (char& c : add)
            if (c == '\\') c = '/';
        if (!dir.empty() && dir.back() != '/') dir += '/';
        dir += add;
    }
    set_field(p->directory, dir);
}

void path_set_name(PathSpec* p, const char* name) {
    if (p == nullptr || p->valid != PATH_VALID) return;
    set_field(p->name, expanded(name));
}

void path_set_ext(PathSpec* p, const char* ext) {
    if (p == nullptr || p->valid != PATH_VALID) return;
    std::string_view e = ext ? ext : "";
    if (!e.empty() && e.front() == '.') e.remove_prefix(1);
    replace_ext(p->name, e);
    // The pattern follows the name, so "*.dat" becomes "*.txt" in both.
    if (p->pattern[0] != '\0') replace_ext(p->pattern, e);
}

PathSpec* path_current_dir(PathSpec* p) {
    if (p == nullptr) {
        p = path_new();
        if (p == nullptr) return nullptr;
    } else if (p->valid != PATH_VALID) {
        return nullptr;
    }
    p->node[0] = p->name[0] = p->pattern[0] = p->device[0] = '\0';
    char cwd[4096];
    // A failed getcwd leaves a valid record with an empty directory; null is returned just for a
    // bad record or no memory.
    if (getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
    set_field(p->directory, cwd);
    return p;
}

// Lays `rel` over `base`. Node and device replace those of `base` when they are set; name and
// pattern are taken over even when empty.
void path_join(PathSpec* base, const PathSpec* rel) {
    if (base == nullptr || rel == nullptr) return;
    if (rel->node[0] != '\0') set_field(base->node, rel->node);
    if (rel->device[0] != '\0') set_field(base->device, rel->device);
    if (rel->directory[0] == '/' || base->directory[0] != '/') {
        set_field(base->directory, rel->directory);
    } else if (rel->directory[0] != '\0') {
        std::string dir = base->directory;
        // The directory is rooted here and so not empty. The test keeps a base of "/" from giving
        // "//b" for "b".
        if (dir.back() != '/') dir += '/';
        dir += rel->directory;
        set_field(base->directory, dir);
    }
    set_field(base->name, rel->name);
    set_field(base->pattern, rel->pattern);
}

// The native form here is POSIX: "/" separators, runs collapsed, and no
// device prefix (a device has no meaning on this system and is dropped).
char* path_build(const PathSpec* p, char* out, unsigned size) {
    // A null `out` asks for a buffer from malloc, which the caller releases with free. A buffer
    // handed in gets at most size - 1 characters and a terminator.
    if (p == nullptr) return nullptr;
    std::string native;
    for (const char* c = p->directory; *c != '\0'; ++c) {
        if (*c == '/' && !native.empty() && native.back() == '/') continue;
        native += *c;
    }
    // An empty directory gets no '/', which would turn a relative name into a rooted one.
    if (!native.empty() && native.back() != '/' && p->name[0] != '\0') native += '/';
    native += p->name;
    if (out == nullptr) {
        size = static_cast<unsigned>(std::strlen(p->directory) + std::strlen(p->name) + 8);
        out = static_cast<char*>(std::malloc(size));
        if (out == nullptr) return nullptr;
    }
    // size is unsigned: with 0, size - 1 below would wrap round and let the copy run past the
    // buffer.
    if (size == 0) return out;
    size_t n = native.size() < size - 1 ? native.size() : size - 1;
    std::memcpy(out, native.data(), n);
    out[n] = '\0';
    return out;
}

// Returns -1 when nothing is found, 0 for a directory or a last part that starts with '.', 1 for a
// file without a write bit and 3 for the others: mode 0444 gives 1, 0644 gives 3. The bits are
// those of the file, not the rights of the caller.
int path_exists(const PathSpec* p) {
    if (p == nullptr) return -1;
    char native[OPEN_PATH_SIZE];
    path_build(p, native, sizeof native);
    if (native[0] == '\0') return -1;
    struct stat st {};
    if (stat(native, &st) != 0) return -1;
    std::string_view path = native;
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    size_t slash = path.rfind('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (S_ISDIR(st.st_mode) || (!last.empty() && last.front() == '.')) return 0;
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return 1;
    return 3;
}

// `out` must have room for 128 bytes; the array size in the parameter is not enforced. A name that
// is rooted or has a device ignores `dir`. Otherwise "/w" and "a/f.txt" give "/w/a/f.txt", and a
// null `dir` means the working directory.
void path_resolve(char out[128], const char* dir, const char* name) {
    constexpr unsigned OUT_SIZE = 128;
    PathSpec* file = path_parse(nullptr, name);
    // With a null record path_parse fails for lack of memory; the name is then handed back
    // unresolved.
    if (file == nullptr) {
        std::string_view n = name ? name : "";
        size_t len = n.size() < OUT_SIZE - 1 ? n.size() : OUT_SIZE - 1;
        std::memcpy(out, n.data(), len);
        out[len] = '\0';
        return;
    }
    if (file->directory[0] != '/' && file->device[0] == '\0') {
        PathSpec* base = dir ? path_set_dir(nullptr, dir) : path_current_dir(nullptr);
        // path_join appends only below a rooted directory, so a relative `dir` is first put below
        // the working directory: "a" in "/w" becomes "/w/a".
        if (base != nullptr && dir != nullptr && base->directory[0] != '/') {
            PathSpec* cwd = path_current_dir(nullptr);
            if (cwd != nullptr) {
                path_join(cwd, base);
                path_free(base);
                base = cwd;
            } else {
                path_free(base);
                base = nullptr;
            }
        }
        if (base == nullptr) {
            path_free(file);
            std::string_view n = name ? name : "";
            size_t len = n.size() < OUT_SIZE - 1 ? n.size() : OUT_SIZE - 1;
            std::memcpy(out, n.data(), len);
            out[len] = '\0';
            return;
        }
        path_join(base, file);
        path_free(file);
        // The joined record takes the place of the parsed one, so the single path_free at the end
        // is enough.
        file = base;
    }
    path_build(file, out, OUT_SIZE);
    path_free(file);
}

// Tries the directories from left to right and returns the first place where something exists, a
// directory included; the caller frees that record. "a,b;c" is searched as a, b and c. An empty
// entry means the working directory, and so does an empty list.
PathSpec* path_find(const char* dirs, const char* name) {
    std::string list = dirs ? dirs : "";
    if (list.size() > LIST_MAX) list.resize(LIST_MAX);
    while (!list.empty() && list.back() == ' ') list.pop_back();
    PathSpec* file = path_parse(nullptr, name);
    if (file == nullptr) return nullptr;
    std::string_view rest = list;
    for (bool more = true; more;) {
        size_t end = rest.find(',');
        if (end == std::string_view::npos) end = rest.find(';');
        std::string entry(rest.substr(0, end));
        if (end == std::string_view::npos) {
            // Set before the entry is tried, so that the `continue` below still ends the loop
            // after the last one.
            more = false;
        } else {
            rest.remove_prefix(end + 1);
        }
        PathSpec* dir = entry.empty() ? path_current_dir(nullptr) : path_set_dir(nullptr, entry.c_str());
        if (dir == nullptr) continue;
        path_join(dir, file);
        if (path_exists(dir) != -1) {
            path_free(file);
            return dir;
        }
        path_free(dir);
    }
    path_free(file);
    return nullptr;
}

std::FILE* path_open(const PathSpec* p, const char* mode) {
    if (p == nullptr || mode == nullptr) return nullptr;
    char native[OPEN_PATH_SIZE];
    path_build(p, native, sizeof native);
    // Plain fopen: the kind of file is not looked at, as path_open_stream does.
    return std::fopen(native, mode);
}

OpenedFile path_open_file(const char* path, FileUse use) {
    OpenedFile r;
    // O_NONBLOCK: a FIFO opened without it waits for its other end.
    const int flags = (use == FileUse::write ? O_WRONLY | O_CREAT : O_RDONLY) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    // O_TRUNC is left out on purpose of the order below: the file is emptied by ftruncate once
    // fstat has shown what it is. A null path skips the call and counts as EINVAL.
    int fd = path ? ::open(path, flags, 0666) : -1;
    if (fd < 0) {
        const int e = path ? errno : EINVAL;
        // ENXIO: a FIFO for writing that nobody reads; EISDIR: a directory.
        r.result = e == ENOENT ? FileOpen::missing : (e == ENXIO || e == EISDIR) ? FileOpen::not_file : FileOpen::failed;
        r.why = e == ENXIO ? "it is a FIFO or a device" : e == EISDIR ? "it is a directory" : std::strerror(e);
        return r;
    }
    struct stat st {};
    // Asks the descriptor and not the path, so the answer is about the file that was opened even
    // if the path has changed since.
    if (fstat(fd, &st) != 0) {
        r.result = FileOpen::failed;
        r.why = std::strerror(errno);
    } else if (S_ISDIR(st.st_mode) || (use != FileUse::stream && !S_ISREG(st.st_mode))) {
        // A directory opens without error for reading, so it is caught here and not by EISDIR.
        r.result = FileOpen::not_file;
        r.why = kn_not_file_why(st.st_mode);
    } else if (use == FileUse::write && ftruncate(fd, 0) != 0) {
        r.result = FileOpen::failed;
        r.why = std::strerror(errno);
    } else {
        // A regular file never blocks; a script on a pipe is read with poll.
        if (use != FileUse::stream) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        // The descriptor now belongs to the caller. The failing branches leave r.fd unset and go
        // on to the close below.
        r.fd = fd;
        r.result = FileOpen::ok;
        return r;
    }
    ::close(fd);
    return r;
}

std::FILE* path_open_stream(const char* path, FileUse use, OpenedFile* how) {
    OpenedFile r = path_open_file(path, use);
    std::FILE* f = nullptr;
    if (r.fd >= 0) {
        // "w" does not empty a file through fdopen; path_open_file has done that already.
        f = fdopen(r.fd, use == FileUse::write ? "w" : "r");
        if (!f) {
            r.result = FileOpen::failed;
            // The reason is taken before the close, which may change errno.
            r.why = std::strerror(errno);
            ::close(r.fd);
        }
        // The descriptor belongs to the stream by now or is closed, so `how` must not pass it on
        // to be closed a second time.
        r.fd = -1;
    }
    if (how) *how = std::move(r);
    return f;
}
