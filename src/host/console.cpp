#include "host/console.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "partner/partner_file.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int POLL_MS = 50;          // how soon the input thread notices a stop
constexpr uint64_t UNTIL_DEFAULT_MS = 10000;
constexpr uint64_t WAIT_MAX_MS = 86400000;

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
    size_t end = s.find_first_of(" \t");
    std::string_view w = s.substr(0, end);
    s = end == std::string_view::npos ? std::string_view{} : trim(s.substr(end));
    return w;
}

template <typename T>
std::optional<T> parse_int(std::string_view s) {
    T v{};
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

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

int kn_console_take_options(std::vector<std::string>& args, ConsoleOptions& out, std::string* error) {
    std::vector<std::string> rest;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--") {
            rest.insert(rest.end(), args.begin() + static_cast<long>(i), args.end());
            break;
        }
        std::string name = a, value;
        bool has_value = false;
        if (size_t eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = a.substr(0, eq);
            value = a.substr(eq + 1);
            has_value = true;
        }
        if (name == "--watch") {
            out.watch = true;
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

std::string kn_console_usage() {
    return "Console and watch:\n"
           "  --watch [PATTERN]\n"
           "                   print every change of a tag whose name matches PATTERN\n"
           "                   (* and ? as in file names; default *): name, value, writer\n"
           "  --script FILE    run the console commands of FILE once the task runs, then\n"
           "                   those on standard input\n"
           "  --for SECONDS    ask the task to stop after that time\n"
           "  Commands (one a line; # begins a comment):\n"
           "    get NAME                  value of a tag (array elements as NAME[3])\n"
           "    set NAME VALUE            write a tag as task CONSOLE (digital 0/1, analog,\n"
           "                              long, float, message: the rest of the line)\n"
           "    list [PATTERN]            tags whose names match, with value and type\n"
           "    mem DATASET [START COUNT] a partner's device memory, in hexadecimal\n"
           "    until NAME VALUE [MS]     wait until the tag holds VALUE (at most MS,\n"
           "                              default 10000)\n"
           "    wait MS                   pause the commands\n"
           "    help                      these commands\n"
           "    quit                      stop the task (it reports STOP, exit status 0)\n";
}

std::optional<KnValue> kn_console_parse_value(uint16_t type, std::string_view text, uint16_t capacity,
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
    case TT_FLOAT: {
        auto v = parse_double(text);
        if (!v) return fail("a float tag takes a number, not '" + shown + "'");
        return KnValue(std::in_place_type<double>, *v);
    }
    case TT_MESSAGE: {
        auto s = unquote(text);
        if (!s) return fail("the text " + shown + " has no closing quote");
        if (s->find('\0') != std::string::npos) return fail("a message text cannot hold a NUL character");
        if (s->size() > capacity)
            return fail(fmt::format("the text has {} characters, the tag holds {}", s->size(), capacity));
        return KnValue(std::in_place_type<std::string>, std::move(*s));
    }
    case TT_MAILBOX: return fail("a mailbox tag holds messages, not a value");
    default: return fail("unknown tag type");
    }
}

// ---------------------------------------------------------------------------
// Console
// ---------------------------------------------------------------------------

Console::Console(KernelDirectory& kernel, PartnerSet* partners, KnLineSink sink)
    : kernel_(kernel), partners_(partners), sink_(std::move(sink)) {}

Console::~Console() {
    if (id_ >= 0) kn_exit_task(id_);
}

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

bool Console::sleep_ms(uint64_t ms) {
    std::unique_lock lk(mutex_);
    return !cv_.wait_for(lk, std::chrono::milliseconds(ms), [this] { return cancelled_; });
}

void Console::error(const std::string& text) { sink_("error: " + text); }

int16_t Console::task_id() {
    // Registered on the first write only: a console that only reads leaves
    // the kernel's task table alone.
    if (id_ < 0) id_ = kn_register_task(KN_CONSOLE_TASK, "console of the front end", "", "", "");
    return id_;
}

std::optional<TagRef> Console::resolve(std::string_view name) {
    if (name.empty()) {
        error("a tag name is missing");
        return std::nullopt;
    }
    auto ref = kernel_.find_tag(name);
    if (!ref) {
        size_t bracket = name.find('[');
        auto base = kernel_.find_tag(name.substr(0, bracket));
        if (bracket != std::string_view::npos && base)
            error("'" + std::string(name) + "': no such element of " + std::string(name.substr(0, bracket)));
        else
            error("no tag named '" + std::string(name) + "'");
        return std::nullopt;
    }
    if (name.find('[') == std::string_view::npos && kernel_.tag_name(*ref) != name) {
        error("'" + std::string(name) + "' is an array: name an element, such as " + kernel_.tag_name(*ref) +
              " (list " + std::string(name) + "[*] shows them all)");
        return std::nullopt;
    }
    return ref;
}

bool Console::execute(std::string_view line) {
    if (cancelled()) return false;
    std::string_view rest = trim(line);
    if (rest.empty() || rest.front() == '#') return true;
    std::string_view cmd = next_word(rest);
    if (cmd == "get") get(rest);
    else if (cmd == "set") set(rest);
    else if (cmd == "list") list(rest);
    else if (cmd == "mem") mem(rest);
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
    sink_(kernel_.tag_name(*ref) + " = " + kn_value_text(kernel_, *ref));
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
    if (args.empty()) {
        error("set " + std::string(name) + " needs a text (\"\" for an empty one)");
        return;
    }
    std::string why;
    auto value = kn_console_parse_value(type, args, kernel_.text_capacity(*ref), &why);
    if (!value) {
        error(kernel_.tag_name(*ref) + ": " + why);
        return;
    }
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
    case TT_FLOAT: val_set_f64(slot, std::get<double>(*value)); break;
    case TT_MESSAGE:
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
    sink_(kernel_.tag_name(*ref) + " = " + kn_value_text(*value));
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
        if (!kn_glob_match(pattern, name)) continue;
        sink_(name + " = " + kn_value_text(kernel_, ref) + " (" + kn_tag_type_name(ref.type) + ")");
        ++n;
    }
    sink_(fmt::format("list: {} tag{}", n, n == 1 ? "" : "s"));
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
    if (partners_) {
        for (const auto& p : partners_->partners())
            for (const auto& d : p->config().data_sets)
                if (d.name == name && !ds) {
                    owner = p.get();
                    ds = &d;
                }
    }
    if (!ds) {
        error("no partner serves a data set named '" + std::string(name) + "'");
        return;
    }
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
    auto bytes = owner->memory(name, start, count);
    if (!bytes) {
        error(fmt::format("{}: units {} to {} are outside the data set (addresses {} to {})", name, start,
                          uint32_t{start} + count - 1, ds->start, uint32_t{ds->start} + ds->unit_count - 1));
        return;
    }
    std::string out = fmt::format("mem {} {} {} =", name, start, count);
    for (uint8_t b : *bytes) out += ds->unit_size == 0 ? fmt::format(" {}", b) : fmt::format(" {:02X}", b);
    sink_(out);
}

bool Console::wait(std::string_view args) {
    std::string_view ms_text = next_word(args);
    auto ms = parse_int<uint64_t>(ms_text);
    if (!ms || !args.empty() || *ms > WAIT_MAX_MS) {
        error("wait takes a number of milliseconds (at most one day)");
        return true;
    }
    return sleep_ms(*ms);
}

bool Console::until(std::string_view args) {
    std::string_view name = next_word(args);
    auto ref = resolve(name);
    if (!ref) return true;
    const uint16_t type = kernel_.tag_type(*ref);
    if (type == TT_MAILBOX) {
        error("until waits for values, and a mailbox has none");
        return true;
    }
    std::string_view value_text = args;
    uint64_t limit = UNTIL_DEFAULT_MS;
    // A last word of digits is the time limit, unless it is all the value
    // there is (or the value is a text that does not end with a quote).
    if (size_t blank = args.find_last_of(" \t"); blank != std::string_view::npos) {
        std::string_view last = args.substr(blank + 1);
        std::string_view before = trim(args.substr(0, blank));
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
    uint16_t capacity = type == TT_MESSAGE ? 0xFFFF : 0;
    auto want = kn_console_parse_value(type, value_text, capacity, &why);
    if (!want) {
        error(kernel_.tag_name(*ref) + ": " + why);
        return true;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(limit);
    for (;;) {
        auto have = kernel_.peek(*ref);
        if (have && values_equal(*have, *want)) {
            sink_(kernel_.tag_name(*ref) + " = " + kn_value_text(*have));
            return true;
        }
        if (Clock::now() >= deadline) {
            error(fmt::format("{} is {}, not {}, after {} ms", kernel_.tag_name(*ref), kn_value_text(kernel_, *ref),
                              kn_value_text(*want), limit));
            return true;
        }
        if (!sleep_ms(5)) return false;
    }
}

void Console::help() {
    std::istringstream in(kn_console_usage());
    std::string line;
    bool commands = false;
    while (std::getline(in, line)) {
        if (line.find("Commands") != std::string::npos) commands = true;
        else if (commands) sink_(line.size() > 4 ? line.substr(4) : std::string(trim(line)));
    }
}

// ---------------------------------------------------------------------------
// Session
// ---------------------------------------------------------------------------

ConsoleSession::ConsoleSession(KernelDirectory& kernel, ConsoleOptions options, KnLineSink sink, int input_fd,
                               std::function<bool()> ready)
    : kernel_(kernel), options_(std::move(options)), sink_(std::move(sink)), input_fd_(input_fd),
      ready_(std::move(ready)), partners_(kernel) {
    if (!ready_) {
        ready_ = [this] {
            // The task reports RUN (level 1 on its status tag) once it has
            // loaded its blocks and is about to wait for changes.
            auto status = kernel_.find_tag("TESMORA_STATUS");
            if (!status) return false;
            auto v = kernel_.peek(*status);
            return v && std::holds_alternative<int16_t>(*v) && std::get<int16_t>(*v) == 1;
        };
    }
}

ConsoleSession::~ConsoleSession() { stop(); }

std::string ConsoleSession::start(const std::string& flapp) {
    namespace fs = std::filesystem;
    std::vector<std::string> script;
    if (!options_.script.empty()) {
        std::ifstream in(options_.script);
        if (!in) return "cannot read the script " + options_.script;
        for (std::string line; std::getline(in, line);) script.push_back(line);
    }
    std::error_code ec;
    fs::path file = fs::path(flapp) / KN_PARTNER_FILE;
    if (!flapp.empty() && fs::exists(file, ec)) {
        std::vector<PartnerConfig> configs;
        std::vector<std::string> errors;
        if (!kn_partner_file_read(file.string(), configs, errors)) {
            std::string text = "bad partner file " + file.string() + ":";
            for (const auto& e : errors) text += "\n  " + e;
            return text;
        }
        for (auto& c : configs) {
            if (std::string why = partners_.add(std::move(c)); !why.empty()) {
                partners_.stop();
                return "partner file " + file.string() + ": " + why;
            }
        }
    }
    if (options_.watch) {
        watch_ = std::make_unique<Watch>(kernel_, options_.watch_pattern, sink_);
        watch_->start();
    }
    bool have_input = !script.empty() || input_fd_ >= 0;
    if (have_input) {
        console_ = std::make_unique<Console>(kernel_, &partners_, sink_);
        console_thread_ = std::thread(&ConsoleSession::console_thread, this, std::move(script));
    }
    if (options_.run_for) timer_thread_ = std::thread(&ConsoleSession::timer_thread, this, *options_.run_for);
    return "";
}

void ConsoleSession::stop() {
    {
        std::lock_guard lk(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (console_) console_->cancel();
    if (console_thread_.joinable()) console_thread_.join();
    if (timer_thread_.joinable()) timer_thread_.join();
    console_.reset();
    if (watch_) watch_->stop();
    partners_.stop();
}

bool ConsoleSession::wait_ready() {
    const auto deadline = Clock::now() + std::chrono::milliseconds(READY_LIMIT_MS);
    std::unique_lock lk(mutex_);
    while (!stopping_ && !kernel_.stop_requested()) {
        lk.unlock();
        bool ready = ready_();
        lk.lock();
        if (ready || Clock::now() >= deadline) return !stopping_;
        cv_.wait_for(lk, std::chrono::milliseconds(10));
    }
    return false;
}

void ConsoleSession::console_thread(std::vector<std::string> script) {
    if (!wait_ready()) return;
    for (const std::string& line : script)
        if (!console_->execute(line)) return;
    if (input_fd_ >= 0) read_input();
}

bool ConsoleSession::read_input() {
    std::string pending;
    char buf[4096];
    for (;;) {
        if (console_->cancelled() || kernel_.stop_requested()) return false;
        pollfd pfd{input_fd_, POLLIN, 0};
        int r = poll(&pfd, 1, POLL_MS);
        if (r < 0) {
            if (errno == EINTR) continue;
            return true;
        }
        if (r == 0) continue;
        if (pfd.revents & POLLNVAL) return true;
        ssize_t got = read(input_fd_, buf, sizeof buf);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return true;
        }
        if (got == 0) {
            // The end of the input runs what is left of its last line.
            if (!pending.empty()) console_->execute(pending);
            return true;
        }
        pending.append(buf, static_cast<size_t>(got));
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (!console_->execute(line)) return false;
        }
    }
}

void ConsoleSession::timer_thread(double seconds) {
    std::unique_lock lk(mutex_);
    auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    if (!cv_.wait_until(lk, until, [this] { return stopping_; })) kernel_.request_stop();
}
