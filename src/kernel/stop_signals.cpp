/*
 * Passes stop signals on to whichever kernel is registered at the time, through a pipe and a
 * detached thread made once per process; the kernel pointer is read and changed only under the
 * mutex.
 */
#include "kernel/stop_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>
#include <thread>

namespace {

std::mutex g_mutex;
KernelDirectory* g_kernel = nullptr;
int g_pipe[2] = {-1, -1};

extern "C" void kn_on_stop_signal(int) {
    // write may change errno under the code that the signal interrupted.
    int saved = errno;
    char c = 1;
    ssize_t r = write(g_pipe[1], &c, 1);
    (void)r;
    errno = saved;
}

void stop_watcher() {
    for (;;) {
        char c;
        ssize_t r = read(g_pipe[0], &c, 1);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return;
        // Held through the call, so kn_forget_stop_signals cannot return while request_stop still
        // runs on that kernel.
        std::lock_guard lock(g_mutex);
        if (g_kernel != nullptr) g_kernel->request_stop();
    }
}

}  // namespace

void kn_install_stop_signals(KernelDirectory& kernel) {
    static std::once_flag once;
    std::call_once(once, [] {
        if (pipe(g_pipe) != 0) return;
        fcntl(g_pipe[0], F_SETFD, FD_CLOEXEC);
        fcntl(g_pipe[1], F_SETFD, FD_CLOEXEC);
        // A flood of signals must never block the handler.
        fcntl(g_pipe[1], F_SETFL, fcntl(g_pipe[1], F_GETFL) | O_NONBLOCK);
        std::thread(stop_watcher).detach();
    });
    {
        std::lock_guard lock(g_mutex);
        g_kernel = &kernel;
    }
    // Without a pipe the signals keep the disposition they had.
    if (g_pipe[1] < 0) return;
    struct sigaction sa {};
    sa.sa_handler = kn_on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
}

void kn_forget_stop_signals(const KernelDirectory* kernel) {
    std::lock_guard lock(g_mutex);
    // If B was installed after A, forgetting A leaves B registered.
    if (g_kernel == kernel) g_kernel = nullptr;
}
