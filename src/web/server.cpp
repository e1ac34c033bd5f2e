/*
 * Serves the web page, the JSON API, the event stream and the metrics of one running application
 * over HTTP. A request passes through two steps: check() finds its row in the route table and
 * refuses what may not go on, then answer() calls that row's handler. The handlers read tags from
 * the kernel on each request and join them with the block and device tables that start() loaded
 * before the server existed. The feed supplies who last wrote a tag and when, and drives the event
 * streams. A write goes through put_tag(), which registers one shared writer with the kernel on
 * first use; stop() gives it back.
 */
#include "web/web.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "host/block_tags.h"
#include "host/console.h"
#include "web/blocks.h"
#include "web/devices.h"
#include "web/feed.h"
#include "web/http.h"

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* WEB_TASK = "WEB";
// The timeout an event stream's take() is called with; a round that brings nothing sends a comment
// line instead.
constexpr int STREAM_KEEPALIVE_MS = 15000;
// Sent as the stream's `retry:` field, so a browser that loses the connection waits one second
// before it reconnects.
constexpr int STREAM_RETRY_MS = 1000;

// Gives compact JSON on one line, which the `data:` line of an event relies on. Bytes that are not
// valid UTF-8, as a message tag may hold, become the replacement character; with the library's
// default handler dump() would throw instead.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

HttpResponse reply(int status, const json& body) {
    HttpResponse r;
    r.status = status;
    r.body = dump(body) + "\n";
    return r;
}

HttpResponse fail(int status, const std::string& text) { return http_error(status, text); }

// Leaves the status as HttpResponse sets it up; used for the page's compiled-in texts.
HttpResponse content(const char* text, const char* type) {
    HttpResponse r;
    r.body = text;
    r.content_type = type;
    return r;
}

// Marks an answer that shows live state, so that a cache between browser and server does not
// replay an old value.
HttpResponse no_store(HttpResponse r) {
    r.headers.emplace_back("Cache-Control", "no-store");
    return r;
}

// A pattern goes back into an event stream's first line and the answers: a
// line break in it would forge a line of its own.
bool has_control(std::string_view text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// The console's text for a JSON value, so that a write takes what `set`
// takes: a number without a fraction as an integer (1e3 is 1000), true and
// false as a digital tag's 1 and 0 (and nothing else's), a text as it stands.
std::string value_text(const json& v, uint16_t type) {
    // Takes a boolean, a number or a string; for anything else get<std::string>() below would
    // throw, so put_tag() screens the kind first. For a tag that is not digital, true becomes the
    // word "true" and is left to the console's parser to judge.
    if (v.is_boolean()) {
        if (type == TT_DIGITAL) return v.get<bool>() ? "1" : "0";
        return v.get<bool>() ? "true" : "false";
    }
    if (v.is_number_float() && type != TT_FLOAT && type != TT_MESSAGE) {
        const double d = v.get<double>();
        // Below 2^53 a double holds each whole number exactly, so the cast loses nothing: 1e3
        // arrives as 1000.0 and leaves as "1000". 2.5 fails the trunc test and goes on as "2.5"
        // for the parser to judge. The range test also keeps the cast to int64_t defined.
        if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9007199254740992.0)
            return fmt::format("{}", static_cast<int64_t>(d));
    }
    if (v.is_number()) return v.dump();
    std::string text = v.get<std::string>();
    if (type != TT_MESSAGE) return text;
    // A message's text is quoted for the console's parser, so that blanks
    // and quotes of its own stay.
    std::string quoted = "\"";
    for (char c : text) {
        // A text of a"b leaves as "a\"b": the inner quote is escaped, so it does not end the
        // quoted text early.
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

}  // namespace

// ---------------------------------------------------------------------------
// The server
// ---------------------------------------------------------------------------

struct WebServer::Impl {
    Impl(KernelDirectory& k, ChangeHub& h, WebOptions o) : kernel(k), feed(k, h), opts(std::move(o)) {}

    // Held by reference, so the directory must outlive the server.
    KernelDirectory& kernel;
    WebFeed feed;
    const WebOptions opts;
    // Filled by start() before the HTTP server is created and merely read by the handlers, which
    // is why they take no lock for it; the same goes for block_tags and devices.
    std::vector<WebBlock> blocks;
    HostBlockTags block_tags;
    std::vector<WebDevice> devices;
    // Null while not serving. start() and stop() use it to tell whether there is anything to do,
    // and an open event stream ends once it is null or stopping.
    std::unique_ptr<HttpServer> server;
    int port = 0;
    const Clock::time_point started = Clock::now();
    // Guards writer_id, so that two first writes at the same time register one writer and not two.
    std::mutex writer_mutex;
    // Negative while no writer is registered.
    int16_t writer_id = -1;
    // The event streams now open, held against opts.max_streams.
    std::atomic<size_t> streams{0};

    // Builds the object that stands for one tag in the list, in a single read and in the answer to
    // a write. Value, quality and writer are fetched by separate calls, so a write in between can
    // show in one and not in the other.
    json tag_json(const std::string& name, TagRef tag) {
        const uint16_t type = kernel.tag_type(tag);
        json j{{"name", name}, {"type", host_tag_type_name(type)}};
        // A mailbox is not asked for a quality: it gets a fixed valued one, so that its message
        // count passes the test below, and the quality fields are left out of its JSON.
        const KnQuality q = type == TT_MAILBOX ? KnQuality{KN_QUALITY_GOOD, 0, true} : kernel.quality(tag);
        // A tag not written since the start has no value to show, not 0.
        j["value"] = !q.valued ? json(nullptr)
                               : json::parse(type == TT_MAILBOX ? std::to_string(kernel.mailbox_count(tag))
                                                                : web_value_json(kernel, tag));
        j["text"] = q.valued ? host_value_text(kernel, tag) : "";
        if (type != TT_MAILBOX) web_quality_json(q, j);
        j["writable"] = writable(name, tag);
        // The feed knows of a writer only for tags it has an entry for; the others show null for
        // both fields.
        if (auto last = feed.last(tag)) {
            j["writer"] = last->writer;
            j["time"] = last->time_ms;
        } else {
            j["writer"] = nullptr;
            j["time"] = nullptr;
        }
        return j;
    }

    // Whether a write of the tag would be taken: a block's next read would
    // overwrite what a face wrote into its items, and its handshake tags are
    // the task's.
    bool writable(const std::string& name, TagRef tag) const {
        // These refusals come before the patterns, so --http-writable cannot open a block's
        // control tags or a mailbox.
        if (!opts.writes || block_tags.is_control(tag) || kernel.tag_type(tag) == TT_MAILBOX) return false;
        // Without patterns, tags a block reads are closed. With patterns the list alone decides,
        // so it can open such a tag when it names it, and it closes those it does not name.
        if (opts.writable.empty()) return !block_tags.is_read(tag);
        return std::any_of(opts.writable.begin(), opts.writable.end(),
                           [&](const std::string& p) { return host_glob_match(p, name); });
    }

    // An empty name is answered here without asking the kernel; the block tables hold empty names
    // for tags a block does not use.
    std::optional<TagRef> find(const std::string& name) { return name.empty() ? std::nullopt : kernel.find_tag(name); }

    // The tag a path names, as the console takes it: an array's bare name
    // names no one element. The answer to send otherwise.
    std::optional<HttpResponse> resolve(const std::string& name, TagRef* out) {
        auto tag = find(name);
        if (!tag) return fail(404, "no tag " + name);
        const std::string full = kernel.tag_name(*tag);
        // The lookup accepts an array's bare name and yields an element, so the full name then
        // differs from the one asked for. The error text offers that full name as an example.
        // `*out` is set only when nullopt is returned.
        if (name.find('[') == std::string::npos && full != name)
            return fail(400, "'" + name + "' is an array: name an element, such as " + full);
        *out = *tag;
        return std::nullopt;
    }

    // Null stands for both an empty and an unknown name, so a block row can be built even if one
    // of its tags is not there.
    json tag_value_or_null(const std::string& name) {
        auto t = find(name);
        if (!t) return nullptr;
        return json::parse(web_value_json(kernel, *t));
    }

    json blocks_json() {
        // Fetched once for the whole list, so the rows of one answer show counts from the same
        // call.
        std::vector<KnTaskCounts> counts = kernel.block_counts();
        json list = json::array();
        for (const WebBlock& b : blocks) {
            json j{{"name", b.name}, {"partner", b.partner}, {"block_tag", b.block_tag},
                   {"read_mode", b.read_mode}, {"receive_mode", b.receive_mode},
                   {"write_enable", b.write_enable}, {"exception_write", b.exception_write},
                   {"read_trigger", b.read_trigger}, {"write_trigger", b.write_trigger}};
            j["status_tag"] = b.status_tag;
            json status = tag_value_or_null(b.status_tag);
            j["status"] = status;
            // A status that is missing or not a whole number gets a null text; get<int>() is not
            // tried on it.
            j["status_text"] = status.is_number_integer() ? json(web_status_text(status.get<int>())) : json(nullptr);
            static const char* const KINDS[3] = {"read", "write", "receive"};
            json done = json::object(), sync = json::object();
            for (int i = 0; i < 3; ++i) {
                // A block has up to three done and three sync tags, indexed as KINDS names them.
                // Unused ones are left out of the object, while a named tag the kernel does not
                // know appears with a null value.
                if (!b.done_tags[i].empty())
                    done[KINDS[i]] = {{"tag", b.done_tags[i]}, {"value", tag_value_or_null(b.done_tags[i])}};
                if (!b.sync_tags[i].empty())
                    sync[KINDS[i]] = {{"tag", b.sync_tags[i]}, {"value", tag_value_or_null(b.sync_tags[i])}};
            }
            j["done"] = done;
            j["sync"] = sync;
            // Counts are joined to the block by name. If several entries carry the name, the last
            // one wins; if none does, c stays null and the row shows zero counts, null times and a
            // null task.
            const KnTaskCounts* c = nullptr;
            for (const KnTaskCounts& tc : counts)
                if (b.name == tc.counts.name) c = &tc;
            json cj = json::object(), last = json::object();
            for (int k = 0; k < KN_COUNT_KINDS; ++k) {
                cj[WEB_COUNT_NAMES[k]] = c ? c->counts.count[k] : 0;
                // A time of 0 means that it has not happened, and becomes null so that it is not
                // shown as a date.
                last[WEB_COUNT_NAMES[k]] = c && c->counts.last_ms[k] ? json(c->counts.last_ms[k]) : json(nullptr);
            }
            j["counts"] = cj;
            j["last"] = last;
            j["task"] = c ? json(c->task) : json(nullptr);
            list.push_back(std::move(j));
        }
        // Asked after the reads above, which tell whether the kernel answers.
        return json{{"now", web_now_ms()}, {"blocks", std::move(list)}, {"kernel_reachable", kernel.reachable()}};
    }

    json devices_json() {
        const std::vector<KnTaskCounts> counts = kernel.block_counts();
        json list = json::array();
        for (const WebDevice& d : devices) {
            // The state is derived from the blocks and their counts, not asked of the device.
            // `known` is tested before `up`, so a device without a known state reads "unknown" and
            // not "down".
            const WebDeviceState st = web_device_state(d, blocks, counts);
            auto ms = [](int64_t v) { return v ? json(v) : json(nullptr); };
            list.push_back({{"kind", d.kind}, {"name", d.name}, {"task", d.task}, {"mailbox", d.mailbox},
                            {"address", d.address}, {"state", !st.known ? "unknown" : st.up ? "up" : "down"},
                            {"last_ok", ms(st.last_ok_ms)}, {"last_error", ms(st.last_error_ms)},
                            {"exchanges", st.exchanges}, {"errors", st.errors}, {"blocks", st.blocks}});
        }
        return json{{"now", web_now_ms()}, {"devices", std::move(list)}};
    }

    // Escapes a label value for the Prometheus text format: backslash, quote and line break. A raw
    // quote would end the value early and a raw line break would split the sample in two, so text
    // from names goes through here before it is put between quotes.
    static std::string label(const std::string& v) {
        std::string out;
        for (char c : v) {
            if (c == '\\' || c == '"') out += '\\';
            if (c == '\n') {
                out += "\\n";
                continue;
            }
            out += c;
        }
        return out;
    }

    // Builds the Prometheus text. The format wants all samples of one metric in a single group
    // below its HELP and TYPE lines, which sets the order of the loops and the reason for the
    // separate strings further down.
    std::string metrics() {
        std::string out;
        const double uptime = std::chrono::duration<double>(Clock::now() - started).count();
        out += "# HELP tesmora_web_uptime_seconds Time since the web view started.\n"
               "# TYPE tesmora_web_uptime_seconds gauge\n";
        out += fmt::format("tesmora_web_uptime_seconds {:.3f}\n", uptime);
        std::vector<KnTaskCounts> counts = kernel.block_counts();
        // Indexed by count kind like WEB_COUNT_NAMES, so a new kind needs its text here at the
        // same place.
        static const char* const HELP[KN_COUNT_KINDS] = {
            "Reads of the block done.", "Reads of the block failed.", "Writes of the block done.",
            "Writes of the block failed.", "Receives of the block done.", "Receives of the block failed."};
        for (int k = 0; k < KN_COUNT_KINDS; ++k) {
            out += fmt::format("# HELP tesmora_block_{}_total {}\n# TYPE tesmora_block_{}_total counter\n",
                               WEB_COUNT_NAMES[k], HELP[k], WEB_COUNT_NAMES[k]);
            for (const KnTaskCounts& c : counts)
                out += fmt::format("tesmora_block_{}_total{{block=\"{}\",task=\"{}\"}} {}\n", WEB_COUNT_NAMES[k],
                                   label(c.counts.name), label(c.task), c.counts.count[k]);
        }
        out += "# HELP tesmora_block_status The value of the block's status tag (0 ok).\n"
               "# TYPE tesmora_block_status gauge\n";
        for (const WebBlock& b : blocks) {
            json s = tag_value_or_null(b.status_tag);
            // A block whose status tag is missing yields null and gets no line, since null is no
            // sample value.
            if (s.is_number()) out += fmt::format("tesmora_block_status{{block=\"{}\"}} {}\n", label(b.name), s.dump());
        }
        // Per device: a Modbus server or serial unit, a simulated partner. A
        // device is up while the last of its exchanges that ended did so
        // without an error; one nothing was exchanged with yet has no line.
        std::string up = "# HELP tesmora_connection_up Whether the last exchange with the device succeeded.\n"
                         "# TYPE tesmora_connection_up gauge\n";
        std::string exchanges = "# HELP tesmora_connection_exchanges_total Exchanges with the device that ended.\n"
                                "# TYPE tesmora_connection_exchanges_total counter\n";
        std::string errors = "# HELP tesmora_connection_errors_total Exchanges with the device that failed.\n"
                             "# TYPE tesmora_connection_errors_total counter\n";
        std::string queued = "# HELP tesmora_connection_queued Messages waiting in the partner's mailbox.\n"
                             "# TYPE tesmora_connection_queued gauge\n";
        // Several blocks can share a partner. Each is listed once, because the same metric with
        // the same labels twice in one answer is an error to Prometheus.
        std::vector<std::string> partners;
        for (const WebBlock& b : blocks)
            if (!b.partner.empty() && std::find(partners.begin(), partners.end(), b.partner) == partners.end())
                partners.push_back(b.partner);
        for (const WebDevice& d : devices) {
            const WebDeviceState st = web_device_state(d, blocks, counts);
            // A simulated partner is the one device behind its mailbox.
            const std::string labels = d.kind == "partner"
                                           ? fmt::format("partner=\"{}\"", label(d.mailbox))
                                           : fmt::format("partner=\"{}\",device=\"{}\"", label(d.mailbox), label(d.name));
            // The counters below are written even without a known state, so a device with no
            // exchange yet shows 0 there but has no up line.
            if (st.known) up += fmt::format("tesmora_connection_up{{{}}} {}\n", labels, st.up ? 1 : 0);
            exchanges += fmt::format("tesmora_connection_exchanges_total{{{}}} {}\n", labels, st.exchanges);
            errors += fmt::format("tesmora_connection_errors_total{{{}}} {}\n", labels, st.errors);
        }
        for (const std::string& p : partners)
            if (auto t = kernel.find_tag(p))
                queued += fmt::format("tesmora_connection_queued{{partner=\"{}\"}} {}\n", label(p), kernel.mailbox_count(*t));
        out += up + exchanges + errors + queued;
        // Asked after the calls above, so that it tells how this very round of reads went.
        out += fmt::format("# HELP tesmora_kernel_up Whether the kernel answered the web view's last call.\n"
                           "# TYPE tesmora_kernel_up gauge\ntesmora_kernel_up {}\n",
                           kernel.reachable() ? 1 : 0);
        if (!opts.metrics_pattern.empty()) {
            out += "# HELP tesmora_tag_value The value of a numeric tag.\n# TYPE tesmora_tag_value gauge\n";
            // Collected apart from the values while both come from the same loop, then appended
            // behind them as a group of its own.
            std::string qualities =
                "# HELP tesmora_tag_quality The quality of a tag's value: 0 initial (no value yet), 1 good, 2 bad, 3 "
                "stale.\n# TYPE tesmora_tag_quality gauge\n";
            for (const auto& [name, tag] : kernel.list_tags()) {
                if (!host_glob_match(opts.metrics_pattern, name)) continue;
                const uint16_t type = kernel.tag_type(tag);
                // A sample must be a number, so tags of other types are passed over even when the
                // pattern matches them.
                if (type != TT_DIGITAL && type != TT_ANALOG && type != TT_LONG && type != TT_FLOAT && !tt_is_int64(type))
                    continue;
                const KnQuality q = kernel.quality(tag);
                qualities += fmt::format("tesmora_tag_quality{{tag=\"{}\",quality=\"{}\"}} {}\n", label(name),
                                         kn_quality_name(q.state), q.state);
                // A tag without a value still gets its quality line above; the value line is left
                // out so that it does not read as a real 0.
                if (!q.valued) continue;
                auto v = kernel.peek(tag);
                if (!v) continue;
                std::string text;
                // NaN and the infinities are spelled out as the Prometheus format writes them; fmt
                // alone would print "nan" and "inf".
                if (auto* d = std::get_if<double>(&*v))
                    text = std::isnan(*d) ? "NaN" : std::isinf(*d) ? (*d > 0 ? "+Inf" : "-Inf") : fmt::format("{}", *d);
                else
                    text = host_value_text(*v);
                out += fmt::format("tesmora_tag_value{{tag=\"{}\",type=\"{}\"}} {}\n", label(name),
                                   host_tag_type_name(type), text);
            }
            out += qualities;
        }
        return out;
    }


    // Returns a negative id when the kernel refuses. The id is then still negative, so the next
    // write tries to register again.
    int16_t writer() {
        std::lock_guard lk(writer_mutex);
        // Registered on the first write, as the console is.
        if (writer_id < 0) writer_id = kernel.register_writer(WEB_TASK, "web view");
        return writer_id;
    }

    // ------------------------------------------------------------------
    // The routes: one row per path and method. A path no row has is 404; a
    // path with rows for other methods only is 405 with their Allow.
    // ------------------------------------------------------------------

    using Handler = HttpResponse (Impl::*)(const HttpRequest&, const std::string& name);
    struct Route {
        std::string_view path;  // the whole path, or with `named` what comes before a tag's name
        bool named;
        std::string_view method;
        bool write;  // needs --http-writes and the token, judged before the body is read
        Handler handler;
    };
    // The index into this table is what check() stores in req.route and answer() reads back. The
    // table is static, so the span stays valid after the return.
    static std::span<const Route> routes() {
        static constexpr Route TABLE[] = {
            {"/", false, "GET", false, &Impl::html},
            {"/app.css", false, "GET", false, &Impl::css},
            {"/app.js", false, "GET", false, &Impl::js},
            {"/healthz", false, "GET", false, &Impl::healthz},
            {"/api/info", false, "GET", false, &Impl::info},
            {"/api/tags", false, "GET", false, &Impl::tags},
            {"/api/tags/", true, "GET", false, &Impl::get_tag},
            {"/api/tags/", true, "PUT", true, &Impl::put_tag},
            {"/api/blocks", false, "GET", false, &Impl::blocks_route},
            {"/api/devices", false, "GET", false, &Impl::devices_route},
            {"/api/events", false, "GET", false, &Impl::events},
            {"/metrics", false, "GET", false, &Impl::metrics_route},
        };
        return TABLE;
    }

    // A named row needs at least one character after its prefix: "/api/tags/" alone matches no
    // row, and "/api/tags" is the list's own row.
    static bool matches(const Route& r, const std::string& path) {
        if (!r.named) return path == r.path;
        return path.size() > r.path.size() && path.compare(0, r.path.size(), r.path) == 0;
    }

    // Runs before the body is there, and returns nullopt to let the request go on to answer(). The
    // refusals come in a fixed order: 404, 405, and for writes 403 when they are off, 401 for the
    // token, 411 for a missing body length.
    std::optional<HttpResponse> check(HttpRequest& req) {
        std::string allow;
        bool known = false;
        // Goes through all rows even after a match, because Allow must list each method of the
        // path: a POST to /api/tags/X collects "GET, PUT".
        for (size_t i = 0; i < routes().size(); ++i) {
            const Route& r = routes()[i];
            if (!matches(r, req.path)) continue;
            known = true;
            allow += (allow.empty() ? "" : ", ") + std::string(r.method);
            // HEAD is served by the GET row.
            if (r.method == req.method || (req.method == "HEAD" && r.method == "GET")) req.route = static_cast<int>(i);
        }
        if (!known) return fail(404, "no such path");
        // Relies on req.route being negative until a row has matched both path and method.
        if (req.route < 0) {
            HttpResponse r = fail(405, req.method + " is not allowed here");
            r.headers.emplace_back("Allow", allow);
            return r;
        }
        if (!routes()[static_cast<size_t>(req.route)].write) return std::nullopt;
        if (!opts.writes) return fail(403, "writes are not allowed (start with --http-writes)");
        const std::string prefix = "Bearer ";
        const std::string& auth = req.authorization;
        // The scheme must open the header, with this spelling and one blank; what follows is
        // compared whole, so a trailing blank makes it a wrong token.
        if (auth.rfind(prefix, 0) != 0 || !web_token_equal(std::string_view(auth).substr(prefix.size()), opts.token)) {
            HttpResponse r = fail(401, auth.empty() ? "a write needs the bearer token" : "wrong token");
            r.headers.emplace_back("WWW-Authenticate", "Bearer");
            return r;
        }
        if (!req.has_length) return fail(411, "a write needs a body with a Content-Length or chunked");
        return std::nullopt;
    }

    // Needs a route index set by check(). An exception from a handler ends here as a 500 whose
    // text gives no details of it.
    HttpResponse answer(HttpRequest& req) {
        const Route& r = routes()[static_cast<size_t>(req.route)];
        const std::string name = r.named ? req.path.substr(r.path.size()) : "";
        try {
            return (this->*r.handler)(req, name);
        } catch (const std::exception&) {
            return fail(500, "internal error");
        }
    }

    HttpResponse html(const HttpRequest&, const std::string&) { return content(WEB_PAGE_HTML, "text/html; charset=utf-8"); }
    HttpResponse css(const HttpRequest&, const std::string&) { return content(WEB_PAGE_CSS, "text/css; charset=utf-8"); }
    HttpResponse js(const HttpRequest&, const std::string&) {
        return content(WEB_PAGE_JS, "text/javascript; charset=utf-8");
    }
    // Answers 200 even while the kernel is stopping; a monitor has to read the `stopping` field to
    // see that.
    HttpResponse healthz(const HttpRequest&, const std::string&) {
        return no_store(reply(200, {{"status", "ok"}, {"stopping", kernel.stop_requested()}}));
    }
    HttpResponse info(const HttpRequest&, const std::string&) {
        return no_store(reply(200, {{"version", TESMORA_VERSION}, {"kernel", opts.kernel_url}, {"writes", opts.writes},
                                    {"writable", opts.writable}, {"blocks", blocks.size()}}));
    }

    // The pattern of ?pattern=, "*" when none; nullopt for one that holds a
    // control character.
    static std::optional<std::string> pattern_of(const HttpRequest& req) {
        // Both the tag list and the event stream take their pattern from here, so they refuse the
        // same ones.
        const std::string* p = req.param("pattern");
        if (p && has_control(*p)) return std::nullopt;
        return p ? *p : "*";
    }

    HttpResponse tags(const HttpRequest& req, const std::string&) {
        auto pattern = pattern_of(req);
        if (!pattern) return fail(400, "a pattern holds no control characters");
        json list = json::array();
        for (const auto& [name, tag] : kernel.list_tags())
            if (host_glob_match(*pattern, name)) list.push_back(tag_json(name, tag));
        return no_store(reply(200, {{"now", web_now_ms()}, {"tags", std::move(list)}}));
    }

    HttpResponse get_tag(const HttpRequest&, const std::string& name) {
        TagRef tag{};
        if (auto refused = resolve(name, &tag)) return *refused;
        // Answers with the kernel's name for the tag, which need not be spelled like the one in
        // the path.
        return no_store(reply(200, tag_json(kernel.tag_name(tag), tag)));
    }

    // Goes from the cheapest refusal to the write itself: name, permission, body, value, writer,
    // poke. Nothing is registered or written until the value has been parsed for the tag's type.
    HttpResponse put_tag(const HttpRequest& req, const std::string& name) {
        TagRef found{};
        if (auto refused = resolve(name, &found)) return *refused;
        const std::optional<TagRef> tag = found;
        const std::string full = kernel.tag_name(found);
        if (!writable(full, found)) {
            const bool own = block_tags.is_control(found);
            return fail(403, full + " is not writable" +
                                 (own ? std::string(" (a block's status, done or sync tag)")
                                      : opts.writable.empty() ? " (a block reads it; --http-writable names such tags)"
                                                              : " (--http-writable does not name it)"));
        }
        // With exceptions off, a body that does not parse comes back as a discarded value, which
        // is answered with 400 and not with the 500 of answer().
        json body = json::parse(req.body, nullptr, false);
        if (body.is_discarded()) return fail(400, "the body is no JSON");
        if (!body.is_object() || !body.contains("value")) return fail(400, "the body must be {\"value\": ...}");
        const json& v = body["value"];
        // Arrays, objects and null stop here; value_text() relies on it.
        if (!v.is_string() && !v.is_boolean() && !v.is_number())
            return fail(400, "the value must be a number, a string or true/false");
        const uint16_t type = kernel.tag_type(*tag);
        std::string why;
        // The same parser as the console's, so both take and refuse the same texts; `why` becomes
        // the answer's reason.
        auto value = host_console_parse_value(type, value_text(v, type), kernel.text_capacity(*tag), &why);
        if (!value) return fail(400, kernel.tag_name(*tag) + ": " + why);
        int16_t id = writer();
        if (id < 0) return fail(503, "the kernel refused the web view's registration; nothing written");
        if (!kernel.poke(*tag, *value, id)) return fail(400, kernel.tag_name(*tag) + ": the value does not fit the tag");
        // The answer says this write's writer and time, not the last one the
        // feed has seen yet.
        const int64_t now = web_now_ms();
        std::string who = kernel.task_name(id);
        if (who.empty()) who = WEB_TASK;
        // Tells the feed first, so that reads from now on name this writer; the two fields set
        // below then hold even if another write has reached the feed meanwhile.
        feed.note(*tag, who, now);
        json j = tag_json(full, *tag);
        j["writer"] = who;
        j["time"] = now;
        return reply(200, j);
    }

    HttpResponse blocks_route(const HttpRequest&, const std::string&) { return no_store(reply(200, blocks_json())); }
    HttpResponse devices_route(const HttpRequest&, const std::string&) { return no_store(reply(200, devices_json())); }

    HttpResponse metrics_route(const HttpRequest&, const std::string&) {
        HttpResponse r;
        r.body = metrics();
        r.content_type = "text/plain; version=0.0.4; charset=utf-8";
        return r;
    }

    HttpResponse events(const HttpRequest& req, const std::string&) {
        auto pattern = pattern_of(req);
        if (!pattern) return fail(400, "a pattern holds no control characters");
        // Counts first and checks the number from before, so two requests cannot both take the
        // last place. With a limit of 2, the third one sees 2, gives its count back and is
        // refused.
        if (streams.fetch_add(1) >= opts.max_streams) {
            --streams;
            return fail(503, "too many event streams; try again");
        }
        auto stream = feed.open_stream(*pattern);
        HttpResponse res;
        res.content_type = "text/event-stream";
        // The second header asks a reverse proxy that knows it to pass events on at once instead
        // of buffering them.
        res.headers = {{"Cache-Control", "no-store"}, {"X-Accel-Buffering", "no"}};
        bool first = true;
        // The first closure produces the next piece of the stream and returns false to end it. The
        // second undoes what opening took: the feed's stream and the place in `streams`. Both
        // share the stream object by copying its pointer.
        res.stream = HttpStream{
            [this, stream, first](std::string* out) mutable {
                // The first piece goes out without waiting for a change, so the client sees at
                // once that the stream is open.
                if (first) {
                    first = false;
                    *out = fmt::format("retry: {}\n: {} events of tags matching {}\n\n", STREAM_RETRY_MS, "tesmora",
                                       stream->pattern());
                    return true;
                }
                std::vector<std::shared_ptr<const WebEvent>> batch;
                uint64_t lost = 0;
                stream->take(&batch, &lost, STREAM_KEEPALIVE_MS);
                // Checked after the wait, since the feed or the server may have stopped during it;
                // events taken in that round are dropped.
                if (stream->closed() || !server || server->stopping()) return false;
                for (const auto& e : batch) {
                    *out += "data: ";
                    *out += e->json;
                    *out += "\n\n";
                }
                // A named event, apart from the data of tags, tells the client that its view has
                // gaps: three lost events give {"lost":3}.
                if (lost) *out += "event: lost\ndata: " + dump(json{{"lost", lost}}) + "\n\n";
                // A line that starts with a colon is a comment to an event stream client. It
                // raises no event, but keeps an idle connection in use.
                if (out->empty()) *out = ": keep-alive\n\n";
                return true;
            },
            [this, stream] {
                feed.close_stream(stream);
                --streams;
            }};
        return res;
    }
};

WebServer::WebServer(KernelDirectory& kernel, ChangeHub& hub, WebOptions options)
    : impl_(std::make_unique<Impl>(kernel, hub, std::move(options))) {}

// The server's handlers point into Impl, so serving must end before impl_ is destroyed.
WebServer::~WebServer() { stop(); }

std::string WebServer::start() {
    Impl& m = *impl_;
    // A second call while serving changes nothing.
    if (m.server) return "";
    if (!m.opts.app_dir.empty())
        if (std::string why = web_read_blocks(m.opts.app_dir, m.opts.domain, m.kernel, &m.blocks); !why.empty())
            return why;
    // Called even without an application directory, unlike the block tables above.
    if (std::string why = host_read_block_tags(m.opts.app_dir, m.opts.domain, &m.block_tags); !why.empty()) return why;
    if (std::string why = web_read_devices(m.opts.app_dir, &m.devices); !why.empty()) return why;
    HttpHandlers handlers{[&m](HttpRequest& r) { return m.check(r); }, [&m](HttpRequest& r) { return m.answer(r); }};
    // The policy lets scripts and styles load from this server alone and blocks inline ones, so
    // the page's code belongs in /app.js and /app.css. Images may also be data: URLs.
    HttpFields headers = {{"X-Content-Type-Options", "nosniff"},
                          {"X-Frame-Options", "DENY"},
                          {"Referrer-Policy", "no-referrer"},
                          {"Content-Security-Policy", "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'"}};
    m.server = std::make_unique<HttpServer>(m.opts, std::move(handlers), std::move(headers));
    if (std::string why = m.server->start(); !why.empty()) {
        // Back to null, so that stop() finds nothing to end and start() can be tried again.
        m.server.reset();
        return why;
    }
    // Taken from the server and not from the options, where 0 asks for any free port.
    m.port = m.server->port();
    m.feed.start();
    return "";
}

void WebServer::stop() {
    Impl& m = *impl_;
    if (!m.server) return;
    m.feed.stop();  // ends the event streams' waits
    m.server->stop();
    m.server.reset();
    // The writer is given up after the server has stopped. Setting the id back to -1 makes a write
    // after another start() register anew.
    std::lock_guard lk(m.writer_mutex);
    if (m.writer_id >= 0) kn_exit_task(m.writer_id);
    m.writer_id = -1;
}

// 0 until start() has succeeded; stop() leaves the last port in place.
int WebServer::port() const { return impl_->port; }

std::string WebServer::url() const {
    const std::string& a = impl_->opts.address;
    const bool v6 = a.find(':') != std::string::npos;
    return fmt::format("http://{}{}{}:{}/", v6 ? "[" : "", a, v6 ? "]" : "", impl_->port);
}
