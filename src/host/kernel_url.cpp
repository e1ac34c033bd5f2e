/*
 * Opens the kernel a URL names and brings an object table's tags into it or checks them there.
 * Opening fills a HostKernel whose one owning pointer is the backend; the directory, embedded and
 * redis pointers are views of that same object, and whether embedded is set decides how a table is
 * loaded later. Both table functions first read the file into a private embedded kernel when the
 * target is shared, so the references compared or sent are those the embedded loader assigns. A
 * kernel must be opened before any of the other calls that take one.
 */
#include "host/kernel_url.h"
#include "kernel/stop_signals.h"


#include <cerrno>
#include <cstdio>
#include <map>

#include "config/ct.h"
#include "embedded/embedded.h"
#include "redis/redis_kernel.h"

namespace {

constexpr int USAGE = 2;
constexpr int FAILURE = 1;

// The element name "NAME[i][j]" split into its base and subscripts.
std::string base_of(const std::string& element, std::vector<uint16_t>& subs) {
    // The caller reuses one vector for all elements, so it is emptied first. "T[2][3]" gives subs
    // {2, 3} and returns "T"; a name without a bracket skips the loop and comes back whole, with
    // no subscripts.
    subs.clear();
    size_t bracket = element.find('[');
    for (size_t i = bracket; i != std::string::npos && i < element.size();) {
        size_t close = element.find(']', i);
        subs.push_back(static_cast<uint16_t>(std::stoul(element.substr(i + 1, close - i - 1))));
        i = close + 1;
    }
    return element.substr(0, bracket);
}

}  // namespace


int host_open_kernel(std::string_view url, HostKernel& out, std::string* error) {
    // Any kernel that out already owned is released here, so after a failure out is empty rather
    // than still holding the earlier one.
    out = HostKernel{};
    auto fail = [error](int rc, const std::string& text) {
        if (error) *error = text;
        return rc;
    };
    if (url == HOST_KERNEL_DEFAULT) {
        auto k = std::make_unique<EmbeddedKernel>();
        // The plain pointers are taken before the move below, which leaves k null.
        out.embedded = k.get();
        out.directory = k.get();
        out.backend = std::move(k);
        out.url = HOST_KERNEL_DEFAULT;
        return 0;
    }
    RedisTarget target;
    std::string why;
    // The URL and the password setting are both checked before the connection is tried, so a wrong
    // setting gives 2 and only a failed open gives 1.
    if (!redis_parse_url(url, target, &why)) return fail(USAGE, why);
    if (!redis_password_from_env(target, &why)) return fail(USAGE, why);
    auto k = RedisKernel::open(target, &why);
    if (!k) return fail(FAILURE, why);
    out.url = k->shown_url();
    out.redis = k.get();
    out.directory = k.get();
    out.backend = std::move(k);
    return 0;
}

int host_open_shared_kernel(const std::string& program, std::string_view url, HostKernel& out) {
    std::string why;
    if (url == HOST_KERNEL_DEFAULT) {
        // Setting why without returning leads to the second check below, which prints it and
        // returns the usage status.
        why = "--kernel embedded names a kernel inside one tesmora process, which no other program "
              "reaches; name a shared kernel: redis://HOST[:PORT]/NAME, unix:SOCKET/NAME or "
              "redis-sentinel://HOST[:PORT][,...]/MASTER/NAME";
    } else if (int rc = host_open_kernel(url, out, &why); rc != 0) {
        std::fprintf(stderr, "%s: %s\n", program.c_str(), why.c_str());
        return rc;
    }
    if (!why.empty()) {
        std::fprintf(stderr, "%s: %s\n", program.c_str(), why.c_str());
        return USAGE;
    }
    // Only a plain pointer is handed over; out keeps the ownership and has to stay alive while
    // kn_* calls are made.
    kn_set_backend(out.backend.get());
    host_install_stop_signals(out);
    return 0;
}

void host_install_stop_signals(HostKernel& kernel) { kn_install_stop_signals(*kernel.directory); }

std::string host_load_object_table(HostKernel& kernel, const std::string& path) {
    // The embedded kernel's loader reads and checks the table; a shared
    // kernel gets the tags it made, with the references they got.
    EmbeddedKernel scratch;
    // With a shared kernel the table goes into scratch, which is gone on return; only the
    // definitions built from it below reach the shared kernel.
    EmbeddedKernel& into = kernel.embedded ? *kernel.embedded : scratch;
    if (int r = into.load_object_table(path); r != 0)
        return "cannot load the object table " + path + ": " + ct_error_text(r) + " (code " + std::to_string(r) + ")";
    if (kernel.embedded) return "";

    std::vector<RedisTagDef> defs;
    std::vector<uint16_t> subs;
    for (const auto& [element, ref] : scratch.list_tags()) {
        std::string base = base_of(element, subs);
        // Elements of one array are merged only while they follow each other, so this relies on
        // list_tags keeping them together. For T[0][0], T[0][1], T[1][0], T[1][1] the dims go
        // {1,1}, {1,2}, {2,1}, {2,2}.
        if (!defs.empty() && defs.back().name == base) {
            // Row-major order: the last element holds the highest subscripts.
            for (size_t j = 0; j < subs.size(); ++j) defs.back().dims[j] = static_cast<uint16_t>(subs[j] + 1);
            continue;
        }
        RedisTagDef d;
        d.name = base;
        d.type = ref.type;
        for (uint16_t s : subs) d.dims.push_back(static_cast<uint16_t>(s + 1));
        d.capacity = ref.type == TT_MESSAGE ? scratch.text_capacity(ref) : 0;
        // The reference kept is that of the array's first element, as later elements only change
        // dims.
        d.expect = ref;
        defs.push_back(std::move(d));
    }
    if (std::string why = kernel.redis->define_tags(defs); !why.empty())
        return "object table " + path + ": " + why;
    return "";
}

std::string host_check_loaded(const HostKernel& kernel, const std::string& app, const std::string& path) {
    EmbeddedKernel table;
    if (int r = table.load_object_table(path); r != 0)
        return "cannot load the object table " + path + " (code " + std::to_string(r) + ")";
    std::map<std::string, TagRef> in_kernel;
    // Indexed by name, since the two kernels need not list their tags in the same order.
    for (auto& [name, ref] : kernel.directory->list_tags()) in_kernel.emplace(std::move(name), ref);
    const std::string load = "tesmora-kernel load --app " + app + " --kernel " + kernel.url;
    for (const auto& [name, ref] : table.list_tags()) {
        auto it = in_kernel.find(name);
        if (it == in_kernel.end())
            return "the application is not loaded in the kernel " + kernel.url + " (it has no tag " + name +
                   "); load it first: " + load;
        // Type and index must both agree. Tags that only the shared kernel holds are not looked
        // at, so extra ones do not fail the check.
        if (it->second.type != ref.type || it->second.index != ref.index)
            return "the kernel " + kernel.url + " holds tag " + name + " otherwise than " + path +
                   " defines it; load the application anew: tesmora-kernel drop --kernel " + kernel.url +
                   ", then " + load;
    }
    return "";
}

std::string host_kernel_usage() {
    return "  --kernel URL       the kernel the tasks share: embedded (in this process, the\n"
           "                     default), redis://HOST[:PORT]/NAME or unix:SOCKET/NAME\n"
           "                     (the application NAME in a Redis server), or\n"
           "                     redis-sentinel://HOST[:PORT][,...]/MASTER/NAME (the master\n"
           "                     the sentinels name); ?sync=N: each change waits for N\n"
           "                     replicas; a Redis password comes from\n"
           "                     $TESMORA_REDIS_PASSWORD or the file named by\n"
           "                     $TESMORA_REDIS_PASSWORD_FILE, the sentinels' from\n"
           "                     $TESMORA_REDIS_SENTINEL_PASSWORD(_FILE)\n";
}
