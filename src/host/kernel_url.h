// Opening a kernel by URL: what every program's --kernel option names.
//
//   embedded                   a kernel inside this process (the default)
//   redis://HOST[:PORT]/NAME   the application NAME in a Redis server over TCP
//   unix:PATH/NAME             the application NAME in a Redis server on the
//                              Unix socket PATH
//   redis-sentinel://HOST[:PORT][,HOST[:PORT]...]/MASTER/NAME
//                              the application NAME in the master the
//                              sentinels name MASTER
//   each Redis form with ?sync=N: every change waits for N replicas
//
// A Redis password comes from $TESMORA_REDIS_PASSWORD or the file named by
// $TESMORA_REDIS_PASSWORD_FILE (the sentinels' from
// $TESMORA_REDIS_SENTINEL_PASSWORD or its _FILE), never from the URL; HostKernel::url is the
// form that may be printed.
//
//   HostKernel k;
//   std::string why;
//   if (int rc = host_open_kernel(url, k, &why); rc != 0) { print why; return rc; }
//   kn_set_backend(k.backend.get());       // the task's kn_* calls
//   PartnerSet partners(*k.directory);     // everything else
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "kernel/backend.h"
#include "kernel/directory.h"

class EmbeddedKernel;
class RedisKernel;

constexpr const char* HOST_KERNEL_DEFAULT = "embedded";

struct HostKernel {
    HostKernel() = default;
    HostKernel(HostKernel&&) = default;
    HostKernel& operator=(HostKernel&&) = default;

    std::unique_ptr<KernelBackend> backend;  // owns the kernel
    KernelDirectory* directory = nullptr;    // the same kernel, for the programs around tasks
    EmbeddedKernel* embedded = nullptr;      // set when the URL is "embedded"
    RedisKernel* redis = nullptr;            // set for a Redis URL
    std::string url;                         // as it may be shown (no secret)

    // Whether other processes reach the same kernel.
    bool shared() const { return redis != nullptr; }
};

// Opens the kernel a URL names. 0; 2 when the URL (or the password setting)
// is wrong; 1 when the kernel cannot be reached. *error names the URL.
int host_open_kernel(std::string_view url, HostKernel& out, std::string* error);

// For the tools, whose work is on a kernel other processes share (an
// embedded one would be empty, and gone with the tool): opens it, installs
// it as the kn_* calls' backend and the stop signals. 0, or the exit status
// (2 for a wrong or embedded URL, 1 for a kernel that cannot be reached)
// after printing why to stderr.
int host_open_shared_kernel(const std::string& program, std::string_view url, HostKernel& out);

// SIGINT and SIGTERM ask the kernel's tasks in this process to stop. The
// kernel must outlive the process's last signal (keep it in a static).
void host_install_stop_signals(HostKernel& kernel);

// Creates the tags of an object table file ({FLAPP}/ct/object.ct) with
// exactly their recorded references. Running it again with the same table
// changes nothing. "" on success, else why (naming the file, and for a Redis
// kernel the conflicting tag).
std::string host_load_object_table(HostKernel& kernel, const std::string& path);

// On a shared kernel, before a task of the application registers there
// (which defines its own tags, and would take the indices the object table
// records): "" when the kernel holds every tag of the object table `path`
// with its recorded reference, else why not and how to load it. `app` is the
// application directory named in the advice.
std::string host_check_loaded(const HostKernel& kernel, const std::string& app, const std::string& path);

// The --kernel lines of a program's --help.
std::string host_kernel_usage();
