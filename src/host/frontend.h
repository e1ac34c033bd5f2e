// The program's front end: turns the process's arguments and environment into
// the platform variables and the task's option text, opens the kernel (the
// embedded one, or a shared one named by --kernel) and runs the task.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/watch.h"

struct FrontendOptions {
    std::string app;       // --app: FLAPP ("" = not given)
    std::string platform;  // --platform: FLPATH ("" = not given)
    std::string domain;    // --domain: FLDOMAIN ("" = not given)
    std::string kernel;    // --kernel: the kernel's URL ("" = not given: embedded)
    bool help = false;
    bool version = false;  // --version
    std::string cmdline;   // every other argument, joined by blanks
    // The words of cmdline given before "--": each must be a task option
    // (frontend_task_option); what follows "--" goes to the task unchecked.
    std::vector<std::string> task_words;
};

// Exit status of a usage error.
constexpr int FRONTEND_USAGE_ERROR = 2;

// Parses the arguments after the program name. 0, or FRONTEND_USAGE_ERROR with
// a one-line description in *error.
int frontend_parse(const std::vector<std::string>& args, FrontendOptions& out, std::string* error);

// The help text; `services` (the options of the services beside the task)
// comes before the environment, which the manual page makes its last section.
std::string frontend_usage(const std::string& program, const std::string& services = "");

// Whether `word` is one of the task's options (-LS<n>, -d[1-9], -l[1-9], -x,
// -RT<n>): the task finds them anywhere in its option text, so a word it does
// not know would be taken without a word.
bool frontend_task_option(std::string_view word);

// The platform variables the task runs with, in the order they are set.
struct FrontendEnv {
    std::string flapp;
    std::string flpath;
    std::string fldomain;
    std::string flname;
    std::string fluser;
    std::string flbin;
};

// The platform directory a program in `program_dir` uses when neither
// --platform nor FLPATH names one: ../share/tesmora/platform beside it.
std::string frontend_default_platform(const std::string& program_dir);

// Option first, then the process environment, then the default. 0, or
// FRONTEND_USAGE_ERROR with *error when a value cannot be used.
int frontend_env(const FrontendOptions& opts, const std::string& program, FrontendEnv& out,
                 std::string* error);

// Something a program made on the front end runs beside the task, from a room
// above this one (so this one need not know it): it takes its own options out
// of the arguments before the front end reads them, adds its lines to
// --help, checks its options once the platform variables are known, starts
// when the kernel is open and the partners run, and stops after the task.
class FrontendService {
public:
    virtual ~FrontendService() = default;
    // 0, or FRONTEND_USAGE_ERROR with a one-line *error.
    virtual int take_options(std::vector<std::string>& args, std::string* error) = 0;
    virtual std::string usage() const = 0;
    virtual int check(const FrontendEnv& env, std::string* error) = 0;
    // "" on success, else why (the program then ends with status 1).
    virtual std::string start(ChangeHub& hub) = 0;
    virtual void stop() = 0;
};

// The whole program: returns the process's exit status.
int frontend_main(int argc, char** argv, std::span<FrontendService* const> services = {});
