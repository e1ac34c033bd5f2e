// SIGINT, SIGTERM and SIGHUP (a terminal or session that went away) ask a
// kernel's tasks to stop, whatever the backend: the handler only writes to a
// pipe, and a watcher thread turns that into KernelDirectory::request_stop,
// which may lock and notify.
#pragma once

#include "kernel/directory.h"

// Installs the handlers (once) and makes `kernel` the one they reach.
void kn_install_stop_signals(KernelDirectory& kernel);
// A kernel going away calls this; the handlers then reach nothing.
void kn_forget_stop_signals(const KernelDirectory* kernel);
