/*
 * Runs a small line-based command language against a running kernel and its simulated partners,
 * and takes the command-line options that belong to it. Console::execute splits off the first word
 * and hands the rest to one method, which looks up its tag or data set, does the work and sends
 * result or error lines to sink_. Its bool result tells the caller whether to go on with the next
 * line. cancel, called from another thread, sets a flag under mutex_ that ends waiting commands
 * early. The console registers as a kernel writer only when a set needs it.
 */
#include "host/console.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <sstream>

#include <fmt/format.h>

#include "describe/toml_read.h"
#include "host/output.h"
#include "partner/partner_file.h"
#include "runtime/path.h"

namespace {

using Clock = std::chrono::steady_clock;

// Both are milliseconds, the second being 24 * 60 * 60 * 1000. The usage text and the error
// messages spell these limits out as literals, so change them together.
constexpr uint64_t UNTIL_DEFAULT_MS = 10000;
constexpr uint64_t WAIT_MAX_MS = 86400000;

// Returns a view into the same characters, not a copy. Taking '\r' off as well lets script lines
// that end in CRLF work.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// The first blank-separated word of s; s keeps the trimmed rest.
std::string_view next_word(std::string_view& s) {
    s = trim(s);
    // Quotes mean nothing here, so a text with blanks must be taken from the rest of the line, as
    // set does, and not word by word.
    size_t end = s.find_first_of(" \t");
    std::string_view w = s.substr(0, end);
    s = end == std::string_view::npos ? std::string_view{} : trim(s.substr(end));
    return w;
}

// The whole text must be a number that fits T: "12x", an empty text, and 70000 for uint16_t all
// give nullopt, so callers get their range check from the choice of T. from_chars takes no leading
// plus, hence its removal first.
template <typename T>
std::optional<T> parse_int(std::string_view s) {
    T v{};
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

// An optional sign and digits only: an integer, whatever its size.
bool is_integer_text(std::string_view s) {
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// from_chars also reads "inf" and "nan", so a caller that needs a finite number must check for it.
std::optional<double> parse_double(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

// A text with surrounding double quotes taken off; \" and \\ inside them
// stand for " and \. nullopt for an opening quote without its closing one.
std::optional<std::string> unquote(std::string_view s) {
    if (s.empty() || s.front() != '"') return std::string(s);
    std::string out;
    for (size_t i = 1; i < s.size(); ++i) {
        char c = s[i];
        // Only these two escapes are decoded; a backslash before another character stays, so \n
        // remains two characters. A closing quote must be the last character: "a" b is refused.
        if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\')) {
            out += s[++i];
        } else if (c == '"') {
            if (i + 1 != s.size()) return std::nullopt;
            return out;
        } else {
            out += c;
        }
    }
    return std::nullopt;
}

// Values of different variant types are unequal even if their numbers match. NaN counts as equal
// to NaN, against the usual rule for doubles, so that an until waiting for nan can end. Other
// doubles must match exactly, without a tolerance.
bool values_equal(const KnValue& a, const KnValue& b) {
    if (a.index() != b.index()) return false;
    if (auto* x = std::get_if<double>(&a)) return *x == std::get<double>(b) || (std::isnan(*x) && std::isnan(std::get<double>(b)));
    return a == b;
}

int take_error(std::string* error, const std::string& text) {
    if (error) *error = text;
    return 2;
}

}  // namespace

// ---------------------------------------------------------------------------
// Options
// ---------------------------------------------------------------------------

int host_console_take_options(std::vector<std::string>& args, ConsoleOptions& out, std::string* error) {
    // Arguments not taken here are kept in their order for the next parser. args is replaced only
    // at the end, so an error leaves it as it was, while out may already hold options read before
    // the error.
    std::vector<std::string> rest;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // The "--" itself is passed on too, so that the next parser also sees where options end.
        if (a == "--") {
            rest.insert(rest.end(), args.begin() + static_cast<long>(i), args.end());
            break;
        }
        std::string name = a, value;
        bool has_value = false;
        // Splits at the first '=' only: --script=a=b gives the value a=b.
        if (size_t eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = a.substr(0, eq);
            value = a.substr(eq + 1);
            has_value = true;
        }
        if (name == "--watch-writes" && !has_value) {
            out.watch = true;
            out.watch_writes = true;
            continue;
        }
        if (name == "--watch") {
            out.watch = true;
            // The pattern is optional, so the next argument counts as one unless it is empty or
            // starts with '-'. "--watch --for 5" watches all tags, but "--watch NAME" takes NAME
            // as the pattern even if it was meant as a positional argument.
            if (!has_value && i + 1 < args.size() && !args[i + 1].empty() && args[i + 1][0] != '-') {
                value = args[++i];
                has_value = true;
            }
            if (has_value) {
                if (value.empty()) return take_error(error, "option '--watch' needs a non-empty pattern");
                out.watch_pattern = value;
            }
            continue;
        }
        if (name == "--script" || name == "--for") {
            if (!has_value) {
                // Only a following "--" is refused as a value. A single dash passes, so "--for -5"
                // reaches the range check below and gets its more exact message.
                if (i + 1 >= args.size() || args[i + 1].rfind("--", 0) == 0)
                    return take_error(error, "option '" + name + "' needs a value");
                value = args[++i];
            }
            if (value.empty()) return take_error(error, "option '" + name + "' needs a non-empty value");
            if (name == "--script") {
                out.script = value;
            } else {
                auto s = parse_double(value);
                if (!s || !std::isfinite(*s) || *s <= 0 || *s > 1e9)
                    return take_error(error, "option '--for' needs a number of seconds above 0, not '" + value + "'");
                out.run_for = *s;
            }
            continue;
        }
        rest.push_back(a);
    }
    args = std::move(rest);
    return 0;
}

// help prints the second half of this text: it looks for the line with "Commands" and cuts four
// characters off each longer line after it. Keep that heading, its capital letter and the
// indentation, and do not use the capitalised word earlier.
std::string host_console_usage() {
    return "Console and watch:\n"
           "  --watch [PATTERN]\n"
           "                     print every change of a tag whose name matches PATTERN\n"
           "                     (* and ? as in file names; default *): name, value,\n"
           "                     writer\n"
           "  --watch-writes     the watch also prints writes that changed nothing,\n"
           "                     marked \"unchanged\" (implies --watch)\n"
           "  --script FILE      run the console commands of FILE line by line once the\n"
           "                     task runs, then those on standard input (with line\n"
           "                     editing and history on a terminal)\n"
           "  --for SECONDS      ask the task to stop after that time\n"
           "\n"
           "Commands of the console and of scripts (one a line; # begins a comment):\n"
           "    get NAME                  value of a tag (array elements as NAME[3])\n"
           "    set NAME VALUE            write a tag as task CONSOLE (digital 0/1, analog,\n"
           "                              long, float, message: the rest of the line)\n"
           "    list [PATTERN]            tags whose names match, with value and type\n"
           "    mem DATASET [START COUNT]\n"
           "                              a partner's device memory, in hexadecimal\n"
           "    poke DATASET ADDRESS HEX...\n"
           "                              raw bytes into a partner's memory from ADDRESS,\n"
           "                              whole units, as mem shows them (bit units: 0/1)\n"
           "    receive DATASET           the partner sends its receive message now\n"
           "    fail DATASET STATUS [COUNT]\n"
           "                              the partner answers its next COUNT (default 1)\n"
           "                              read and write requests with error STATUS\n"
           "    until NAME VALUE [MS]     wait until the tag holds VALUE (at most MS,\n"
           "                              default 10000)\n"
           "    until NAME changed [MS]   wait for the tag's next change of value\n"
           "    until NAME written [MS]   wait for the tag's next write of any kind (forced,\n"
           "                              or of the same value); a message tag waits for\n"
           "                              the text \"changed\" or \"written\" in quotes\n"
           "    wait MS                   pause the commands\n"
           "    help                      these commands\n"
           "    quit                      stop the task (it reports its stop, exit status 0)\n";
}

int host_console_check_script(const std::string& path, std::string* error) {
    OpenedFile f = path_open_file(path.c_str(), FileUse::stream);
    if (f.fd < 0) return take_error(error, "cannot read the script '" + path + "': " + f.why);
    // A file that opens but cannot be read (/proc/self/mem); pread takes
    // nothing from a pipe or a terminal (they cannot seek).
    char c;
    // An empty file gives 0 here, not an error, and so passes as a script.
    const bool unreadable = pread(f.fd, &c, 1, 0) < 0 && errno != ESPIPE;
    // Saved before close, which may change errno.
    const int e = errno;
    ::close(f.fd);
    if (unreadable) return take_error(error, "cannot read the script '" + path + "': " + std::strerror(e));
    return 0;
}

// The tag type decides which variant alternative comes back, and Console::set reads it with
// std::get by the same type, so the two switches must agree. Digital and analog share int16_t.
// capacity counts only for message tags. On failure the result is nullopt and the reason goes to
// error, if one is given.
std::optional<KnValue> host_console_parse_value(uint16_t type, std::string_view text, uint16_t capacity,
                                              std::string* error) {
    auto fail = [&](const std::string& e) -> std::optional<KnValue> {
        if (error) *error = e;
        return std::nullopt;
    };
    text = trim(text);
    const std::string shown(text);
    switch (type) {
    case TT_DIGITAL:
        if (text == "0" || text == "1") return KnValue(std::in_place_type<int16_t>, static_cast<int16_t>(text == "1"));
        return fail("a digital tag takes 0 or 1, not '" + shown + "'");
    case TT_ANALOG: {
        auto v = parse_int<int64_t>(text);
        // Read as 64 bits first, so that 40000 is recognised as an integer and gets the range
        // message.
        if (!v) return fail("an analog tag takes an integer, not '" + shown + "'");
        if (*v < -32768 || *v > 32767) return fail("'" + shown + "' is outside the analog range -32768 to 32767");
        return KnValue(std::in_place_type<int16_t>, static_cast<int16_t>(*v));
    }
    case TT_LONG: {
        auto v = parse_int<int64_t>(text);
        if (!v) return fail("a long tag takes an integer, not '" + shown + "'");
        if (*v < INT32_MIN || *v > INT32_MAX)
            return fail("'" + shown + "' is outside the long range -2147483648 to 2147483647");
        return KnValue(std::in_place_type<int32_t>, static_cast<int32_t>(*v));
    }
    case TT_INT64: {
        auto v = parse_int<int64_t>(text);
        if (!v) {
            // Parsing fails both for non-numbers and for numbers too large, and this tells them
            // apart: "12x" is not an integer, while 9223372036854775808 is one outside the range.
            if (!is_integer_text(text)) return fail("an int64 tag takes an integer, not '" + shown + "'");
            return fail("'" + shown + "' is outside the int64 range -9223372036854775808 to 9223372036854775807");
        }
        return KnValue(std::in_place_type<int64_t>, *v);
    }
    case TT_UINT64: {
        // "-1" skips the parse and, being a sign and digits, ends with the range message.
        auto v = text.starts_with('-') ? std::nullopt : parse_int<uint64_t>(text);
        if (!v) {
            if (!is_integer_text(text)) return fail("a uint64 tag takes an integer, not '" + shown + "'");
            return fail("'" + shown + "' is outside the uint64 range 0 to 18446744073709551615");
        }
        return KnValue(std::in_place_type<uint64_t>, *v);
    }
    case TT_FLOAT: {
        auto v = parse_double(text);
        if (!v) return fail("a float tag takes a number, not '" + shown + "'");
        return KnValue(std::in_place_type<double>, *v);
    }
    case TT_MESSAGE: {
        auto s = unquote(text);
        if (!s) return fail("the text " + shown + " has no closing quote");
        if (s->find('\0') != std::string::npos) return fail("a message text cannot hold a NUL character");
        if (s->size() > capacity) {
            // The tag holds bytes; a character of UTF-8 may take several.
            const auto chars = std::count_if(s->begin(), s->end(), [](char c) { return (c & 0xC0) != 0x80; });
            // Equal counts mean pure ASCII, where naming the bytes adds nothing. For "für" there
            // are 3 characters but 4 bytes, so the other message gives both and explains why a
            // text that looks short enough does not fit.
            if (static_cast<size_t>(chars) == s->size())
                return fail(fmt::format("the text has {} characters, the tag holds {} bytes", chars, capacity));
            return fail(fmt::format("the text has {} characters, {} bytes in UTF-8, the tag holds {} bytes", chars,
                                    s->size(), capacity));
        }
        return KnValue(std::in_place_type<std::string>, std::move(*s));
    }
    case TT_MAILBOX: return fail("a mailbox tag holds messages, not a value");
    default: return fail("unknown tag type");
    }
}

// ---------------------------------------------------------------------------
// Console
// ---------------------------------------------------------------------------

Console::Console(KernelDirectory& kernel, PartnerSet* partners, HostLineSink sink, ChangeHub* hub)
    : kernel_(kernel), partners_(partners), sink_(std::move(sink)), hub_(hub) {}

Console::~Console() {
    if (id_ >= 0) kn_exit_task(id_);
}

// The flag is set under the mutex so that a sleeper cannot miss the wake-up between testing it and
// going to sleep. It is never reset, so execute refuses each later line.
void Console::cancel() {
    {
        std::lock_guard lk(mutex_);
        cancelled_ = true;
    }
    cv_.notify_all();
}

bool Console::cancelled() const {
    std::lock_guard lk(mutex_);
    return cancelled_;
}

// True when the full time has passed, false when cancelled, at once if that happened earlier. The
// predicate also keeps a spurious wake-up from ending the sleep too soon.
bool Console::sleep_ms(uint64_t ms) {
    std::unique_lock lk(mutex_);
    return !cv_.wait_for(lk, std::chrono::milliseconds(ms), [this] { return cancelled_; });
}

void Console::error(const std::string& text) { sink_("error: " + text); }

int16_t Console::task_id() {
    // Registered on the first write only: a console that only reads leaves
    // the kernel's task table alone.
    if (id_ < 0) id_ = kernel_.register_writer(HOST_CONSOLE_TASK, "console of the front end");
    // After a refused registration id_ is still negative, so the next set tries again.
    return id_;
}

std::optional<TagRef> Console::resolve(std::string_view name) {
    if (name.empty()) {
        error("a tag name is missing");
        return std::nullopt;
    }
    auto ref = kernel_.find_tag(name);
    if (!ref) {
        // Looks the name up once more without its index, only to choose the message: for NAME[99]
        // the user learns whether the array is unknown or just the element. Without a bracket,
        // substr takes the whole name.
        size_t bracket = name.find('[');
        auto base = kernel_.find_tag(name.substr(0, bracket));
        if (bracket != std::string_view::npos && base)
            error("'" + std::string(name) + "': no such element of " + std::string(name.substr(0, bracket)));
        else
            error("no tag named '" + std::string(name) + "'");
        return std::nullopt;
    }
    // find_tag may answer the bare name of an array with one of its elements, whose full name then
    // differs from the one asked for. Refusing that keeps set from writing an element the user did
    // not name.
    if (name.find('[') == std::string_view::npos && kernel_.tag_name(*ref) != name) {
        error("'" + std::string(name) + "' is an array: name an element, such as " + kernel_.tag_name(*ref) +
              " (list " + std::string(name) + "[*] shows them all)");
        return std::nullopt;
    }
    return ref;
}

// True means go on, even after a failed or unknown command: errors are reported and do not end a
// script. False comes after quit or a cancel. Only wait and until pass on a result of their own,
// since a cancel can reach them halfway. Blank lines and lines that begin with # do nothing.
bool Console::execute(std::string_view line) {
    if (cancelled()) return false;
    std::string_view rest = trim(line);
    if (rest.empty() || rest.front() == '#') return true;
    std::string_view cmd = next_word(rest);
    if (cmd == "get") get(rest);
    else if (cmd == "set") set(rest);
    else if (cmd == "list") list(rest);
    else if (cmd == "mem") mem(rest);
    else if (cmd == "poke") poke(rest);
    else if (cmd == "receive") receive(rest);
    else if (cmd == "fail") fail(rest);
    else if (cmd == "wait") return wait(rest);
    else if (cmd == "until") return until(rest);
    else if (cmd == "help") help();
    else if (cmd == "quit") {
        if (!rest.empty()) {
            error("quit takes no arguments");
            return true;
        }
        kernel_.request_stop();
        return false;
    } else {
        error("unknown command '" + std::string(cmd) + "' (help lists the commands)");
    }
    return true;
}

void Console::get(std::string_view args) {
    std::string_view name = next_word(args);
    if (!args.empty()) {
        error("get takes one tag name");
        return;
    }
    auto ref = resolve(name);
    if (!ref) return;
    // A mailbox holds messages rather than a value, so it skips peek and is described through the
    // kernel below.
    if (kernel_.tag_type(*ref) != TT_MAILBOX) {
        // A value the kernel cannot give (damaged in a shared kernel) is no value.
        auto v = kernel_.peek(*ref);
        if (!v) return error("cannot read " + kernel_.tag_name(*ref));
        return sink_(kernel_.tag_name(*ref) + " = " + host_value_text(*v));
    }
    sink_(kernel_.tag_name(*ref) + " = " + host_value_text(kernel_, *ref));
}

void Console::set(std::string_view args) {
    std::string_view name = next_word(args);
    auto ref = resolve(name);
    if (!ref) return;
    const uint16_t type = kernel_.tag_type(*ref);
    if (args.empty() && type != TT_MESSAGE) {
        error("set " + std::string(name) + " needs a value");
        return;
    }
    // Needed because the parser would accept the missing text as an empty one, and a bare "set
    // NAME" would clear the message.
    if (args.empty()) {
        error("set " + std::string(name) + " needs a text (\"\" for an empty one)");
        return;
    }
    std::string why;
    auto value = host_console_parse_value(type, args, kernel_.text_capacity(*ref), &why);
    if (!value) {
        error(kernel_.tag_name(*ref) + ": " + why);
        return;
    }
    // Comes after the parse, so that a mistyped value does not register the console as a task.
    int16_t id = task_id();
    if (id < 0) {
        error("the kernel refused the console's registration; nothing written");
        return;
    }
    uint8_t slot[TAG_VALUE_BYTES]{};
    std::string text;
    switch (type) {
    case TT_DIGITAL:
    case TT_ANALOG: val_set_i16(slot, std::get<int16_t>(*value)); break;
    case TT_LONG: val_set_i32(slot, std::get<int32_t>(*value)); break;
    case TT_INT64: val_set_i64(slot, std::get<int64_t>(*value)); break;
    case TT_UINT64: val_set_u64(slot, std::get<uint64_t>(*value)); break;
    case TT_FLOAT: val_set_f64(slot, std::get<double>(*value)); break;
    case TT_MESSAGE:
        // text is declared outside the switch because val_set_text is given the address of its
        // bytes, which must still exist when kn_write_tags runs. The cast loses nothing: the
        // parser has held the size to the tag's 16-bit capacity.
        text = std::get<std::string>(*value);
        val_set_text(slot, text.data(), 0, static_cast<uint16_t>(text.size()));
        break;
    default: break;
    }
    if (kn_write_tags(id, &*ref, 1, slot) != 0) {
        error(fmt::format("the kernel refused the write of {} (error {})", kernel_.tag_name(*ref),
                          kn_last_error(id)));
        return;
    }
    sink_(kernel_.tag_name(*ref) + " = " + host_value_text(*value));
}

void Console::list(std::string_view args) {
    std::string_view pattern = next_word(args);
    if (!args.empty()) {
        error("list takes one pattern");
        return;
    }
    if (pattern.empty()) pattern = "*";
    size_t n = 0;
    for (const auto& [name, ref] : kernel_.list_tags()) {
        if (!host_glob_match(pattern, name)) continue;
        sink_(name + " = " + host_value_text(kernel_, ref) + " (" + host_tag_type_name(ref.type) + ")");
        ++n;
    }
    sink_(fmt::format("list: {} tag{}", n, n == 1 ? "" : "s"));
}

// The first match in partner order wins if a name occurs twice. owner and ds are borrowed from the
// partners and must not be freed or kept; both are null when the result is false, which also
// covers a console without partners. The error is already printed then.
bool Console::data_set(std::string_view name, Partner*& owner, const PartnerDataSet*& ds) {
    owner = nullptr;
    ds = nullptr;
    if (partners_) {
        for (const auto& p : partners_->partners())
            for (const auto& d : p->config().data_sets)
                if (d.name == name && !ds) {
                    owner = p.get();
                    ds = &d;
                }
    }
    if (!ds) error("no partner serves a data set named '" + std::string(name) + "'");
    return ds != nullptr;
}

void Console::show_memory(Partner& owner, const PartnerDataSet& ds, uint16_t start, uint16_t count) {
    auto bytes = owner.memory(ds.name, start, count);
    if (!bytes) {
        // The ends are worked out in 32 bits, so start 65535 with count 2 shows 65536 and not 0.
        // Both callers pass a count above 0, which keeps the "- 1" from wrapping.
        error(fmt::format("{}: units {} to {} are outside the data set (addresses {} to {})", ds.name, start,
                          uint32_t{start} + count - 1, ds.start, uint32_t{ds.start} + ds.unit_count - 1));
        return;
    }
    std::string out = fmt::format("mem {} {} {} =", ds.name, start, count);
    // A unit_size of 0 marks bit units, shown as plain 0 or 1; otherwise each byte is two
    // hexadecimal digits, without grouping into units.
    for (uint8_t b : *bytes) out += ds.unit_size == 0 ? fmt::format(" {}", b) : fmt::format(" {:02X}", b);
    sink_(out);
}

void Console::mem(std::string_view args) {
    std::string_view name = next_word(args);
    std::string_view start_text = next_word(args);
    std::string_view count_text = next_word(args);
    if (name.empty() || !args.empty() || (!start_text.empty() && count_text.empty())) {
        error("mem takes a data set name, and optionally a start address and a unit count");
        return;
    }
    Partner* owner = nullptr;
    const PartnerDataSet* ds = nullptr;
    if (!data_set(name, owner, ds)) return;
    // Without a start and count the whole data set is shown. A start alone has been refused above.
    uint16_t start = ds->start, count = ds->unit_count;
    if (!start_text.empty()) {
        auto s = parse_int<uint16_t>(start_text);
        auto c = parse_int<uint16_t>(count_text);
        if (!s || !c || *c == 0) {
            error("mem: start and count must be numbers 0 to 65535, the count above 0");
            return;
        }
        start = *s;
        count = *c;
    }
    show_memory(*owner, *ds, start, count);
}

// The words are all parsed and counted before the partner is touched, so a typo in the last byte
// leaves its memory unchanged. The line printed on success is read back from the partner and not
// an echo of the input.
void Console::poke(std::string_view args) {
    std::string_view name = next_word(args);
    std::string_view start_text = next_word(args);
    if (name.empty() || start_text.empty() || args.empty()) {
        error("poke takes a data set name, an address and the bytes to write");
        return;
    }
    Partner* owner = nullptr;
    const PartnerDataSet* ds = nullptr;
    if (!data_set(name, owner, ds)) return;
    auto start = parse_int<uint16_t>(start_text);
    if (!start) {
        error("poke: the address must be a number 0 to 65535, not '" + std::string(start_text) + "'");
        return;
    }
    std::vector<uint8_t> bytes;
    while (!args.empty()) {
        std::string_view w = next_word(args);
        uint8_t b = 0;
        // The parse must use up the word, so "0x1F" fails at the x, and the length test refuses
        // "0FF" although its value fits a byte. With bit units the word itself must be 0 or 1, so
        // "01" is refused.
        auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), b, 16);
        const bool bit_ok = ds->unit_size != 0 || w == "0" || w == "1";
        if (ec != std::errc() || p != w.data() + w.size() || w.size() > 2 || !bit_ok) {
            error(ds->unit_size == 0 ? "poke: " + std::string(name) + " has bit units: each is 0 or 1, not '" + std::string(w) + "'"
                                     : "poke: each byte is one or two hexadecimal digits, not '" + std::string(w) + "'");
            return;
        }
        bytes.push_back(b);
    }
    const size_t unit = ds->unit_size == 0 ? 1 : ds->unit_size;
    // With units of 2 bytes, 4 bytes make 2 units and 3 bytes are refused. Bit units take one byte
    // each.
    if (bytes.size() % unit != 0) {
        error(fmt::format("poke: {} has units of {} bytes; {} bytes are not whole units", name, unit, bytes.size()));
        return;
    }
    // Clamped so that the cast cannot wrap: 70000 units would otherwise become 4464. The count
    // serves only the message and the read-back; the partner is given all the bytes.
    const auto count = static_cast<uint16_t>(std::min<size_t>(bytes.size() / unit, 0xFFFF));
    if (owner->poke(name, *start, bytes) != 0) {
        error(fmt::format("{}: units {} to {} are outside the data set (addresses {} to {})", name, *start,
                          uint32_t{*start} + count - 1, ds->start, uint32_t{ds->start} + ds->unit_count - 1));
        return;
    }
    show_memory(*owner, *ds, *start, count);
}

void Console::receive(std::string_view args) {
    std::string_view name = next_word(args);
    if (name.empty() || !args.empty()) {
        error("receive takes a data set name");
        return;
    }
    Partner* owner = nullptr;
    const PartnerDataSet* ds = nullptr;
    if (!data_set(name, owner, ds)) return;
    // An empty string means sent; otherwise it is the reason, printed as it stands.
    if (std::string why = owner->send_receive(name); !why.empty()) {
        error("receive " + std::string(name) + ": " + why);
        return;
    }
    sink_("receive " + std::string(name) + ": sent");
}

void Console::fail(std::string_view args) {
    std::string_view name = next_word(args);
    std::string_view status_text = next_word(args);
    std::string_view count_text = next_word(args);
    if (name.empty() || status_text.empty() || !args.empty()) {
        error("fail takes a data set name, a status and optionally a count of requests");
        return;
    }
    Partner* owner = nullptr;
    const PartnerDataSet* ds = nullptr;
    if (!data_set(name, owner, ds)) return;
    auto status = parse_int<uint16_t>(status_text);
    // The 1 is wrapped in an optional so that both branches have one type and a bad count can be
    // told from an omitted one.
    auto count = count_text.empty() ? std::optional<uint32_t>(1) : parse_int<uint32_t>(count_text);
    if (!status || !count) {
        error("fail: the status must be a number 0 to 65535 and the count a number of requests");
        return;
    }
    if (std::string why = owner->fail_next(name, *status, *count); !why.empty()) {
        error("fail " + std::string(name) + ": " + why);
        return;
    }
    sink_(fmt::format("fail {}: the next {} request{} get{} error {}", name, *count, *count == 1 ? "" : "s",
                      *count == 1 ? "s" : "", *status));
}

// A bad argument is reported and returns true, so the script goes on without a pause. False comes
// only from a cancel during the sleep.
bool Console::wait(std::string_view args) {
    std::string_view ms_text = next_word(args);
    auto ms = parse_int<uint64_t>(ms_text);
    if (!ms || !args.empty() || *ms > WAIT_MAX_MS) {
        error("wait takes a number of milliseconds (at most one day)");
        return true;
    }
    return sleep_ms(*ms);
}

// Tries the forms "changed" and "written" first, then takes the words as a value to poll for.
// Running out of time is reported as an error but still returns true, so later commands run; only
// a cancel returns false.
bool Console::until(std::string_view args) {
    std::string_view name = next_word(args);
    auto ref = resolve(name);
    if (!ref) return true;
    const uint16_t type = kernel_.tag_type(*ref);
    if (type == TT_MAILBOX) {
        error("until waits for values, and a mailbox has none");
        return true;
    }
    // until NAME changed|written [MS]: the next write, not a value.
    {
        // Works on a copy, because args must be whole for the value form if the words do not fit.
        // A quoted "changed" keeps its quotes in word, does not match, and so is waited for as a
        // text.
        std::string_view rest = args;
        std::string_view word = next_word(rest);
        std::string_view ms_text = next_word(rest);
        if ((word == "changed" || word == "written") && rest.empty()) {
            auto ms = ms_text.empty() ? std::optional<uint64_t>(UNTIL_DEFAULT_MS) : parse_int<uint64_t>(ms_text);
            if (!ms || *ms > WAIT_MAX_MS) {
                error("until " + std::string(name) + " " + std::string(word) +
                      " takes a number of milliseconds (at most one day)");
                return true;
            }
            return until_write(*ref, word == "written", *ms);
        }
    }
    std::string_view value_text = args;
    uint64_t limit = UNTIL_DEFAULT_MS;
    // A last word of digits is the time limit, unless it is all the value
    // there is (or the value is a text that does not end with a quote).
    if (size_t blank = args.find_last_of(" \t"); blank != std::string_view::npos) {
        std::string_view last = args.substr(blank + 1);
        std::string_view before = trim(args.substr(0, blank));
        // "until N 5 200" waits up to 200 ms for 5, while "until N 5" has no blank in its
        // arguments and keeps 5 as the value. For a message, pump 3 is a text as a whole, but
        // "pump 3" 500 in quotes gives a limit of 500.
        bool text_ok = type != TT_MESSAGE || (!before.empty() && before.front() == '"' && before.back() == '"');
        if (auto ms = parse_int<uint64_t>(last); ms && text_ok) {
            if (*ms > WAIT_MAX_MS) {
                error("until waits at most one day");
                return true;
            }
            limit = *ms;
            value_text = before;
        }
    }
    if (value_text.empty()) {
        error("until " + std::string(name) + " needs a value");
        return true;
    }
    std::string why;
    // Not the tag's own capacity: the wanted text is only compared, never written. Other types
    // ignore it.
    uint16_t capacity = type == TT_MESSAGE ? 0xFFFF : 0;
    auto want = host_console_parse_value(type, value_text, capacity, &why);
    if (!want) {
        error(kernel_.tag_name(*ref) + ": " + why);
        return true;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(limit);
    for (;;) {
        // The value is tested before the deadline, so a limit of 0 still gets one look. Polling
        // every 5 ms can miss a value that comes and goes in between; the changed and written
        // forms use a listener for that. A failed peek counts as no match yet.
        auto have = kernel_.peek(*ref);
        if (have && values_equal(*have, *want)) {
            sink_(kernel_.tag_name(*ref) + " = " + host_value_text(*have));
            return true;
        }
        if (Clock::now() >= deadline) {
            error(fmt::format("{} is {}, not {}, after {} ms", kernel_.tag_name(*ref), host_value_text(kernel_, *ref),
                              host_value_text(*want), limit));
            return true;
        }
        if (!sleep_ms(5)) return false;
    }
}

bool Console::until_write(TagRef ref, bool any, uint64_t limit) {
    // If no hub was given, one is made on first use and kept for later calls; own_hub_ owns it and
    // hub_ only points to it.
    if (!hub_) {
        own_hub_ = std::make_unique<ChangeHub>(kernel_);
        hub_ = own_hub_.get();
    }
    // Shared with the listener, which a write under way may still call
    // after it is removed.
    struct Seen {
        std::mutex mutex;
        std::condition_variable cv;
        bool hit = false;
    };
    auto seen = std::make_shared<Seen>();
    const uint64_t id = hub_->add([seen, ref, any](TagRef tag, int16_t, bool changed, const KnValue&) {
        // Only writes made after the listener was added count. With any set, each write to the tag
        // is a hit, otherwise only one that changed the value.
        if (tag != ref || !(any || changed)) return;
        {
            std::lock_guard lk(seen->mutex);
            seen->hit = true;
        }
        seen->cv.notify_all();
    });
    const auto deadline = Clock::now() + std::chrono::milliseconds(limit);
    bool hit = false, going = true;
    for (;;) {
        {
            std::unique_lock lk(seen->mutex);
            // Waits in slices of 5 ms because cancel wakes cv_, not this condition variable, so
            // the flag has to be polled. A hit is tested before the deadline and wins over it.
            hit = seen->cv.wait_for(lk, std::chrono::milliseconds(5), [&] { return seen->hit; });
        }
        if (hit || Clock::now() >= deadline) break;
        if (cancelled()) {
            going = false;
            break;
        }
    }
    // The loop is left only by break, so the listener is removed on a hit, a timeout and a cancel
    // alike.
    hub_->remove(id);
    if (!going) return false;
    // Reads the tag now, so a further write since the hit may already show.
    if (hit) sink_(kernel_.tag_name(ref) + " = " + host_value_text(kernel_, ref));
    else error(fmt::format("{} was not {} within {} ms", kernel_.tag_name(ref), any ? "written" : "changed", limit));
    return true;
}

// Takes its lines from the usage text, so the commands are described in one place. The heading
// switches printing on but is not printed itself, and the indent of four characters is cut from
// the lines after it.
void Console::help() {
    std::istringstream in(host_console_usage());
    std::string line;
    bool commands = false;
    while (std::getline(in, line)) {
        if (line.find("Commands") != std::string::npos) commands = true;
        else if (commands) sink_(line.size() > 4 ? line.substr(4) : std::string(trim(line)));
    }
}
