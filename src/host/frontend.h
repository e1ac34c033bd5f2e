// The program's front end: turns the process's arguments and environment into
// the platform variables and the task's option text, opens the kernel (the
// embedded one, or a shared one named by --kernel) and runs the task.
#pragma once

#include <string>
#include <vector>

struct FrontendOptions {
    std::string app;       // --app: FLAPP ("" = not given)
    std::string platform;  // --platform: FLPATH ("" = not given)
    std::string domain;    // --domain: FLDOMAIN ("" = not given)
    std::string kernel;    // --kernel: the kernel's URL ("" = not given: embedded)
    bool help = false;
    bool version = false;  // --version
    std::string cmdline;   // every other argument, joined by blanks
};

// Exit status of a usage error.
constexpr int FRONTEND_USAGE_ERROR = 2;

// Parses the arguments after the program name. 0, or FRONTEND_USAGE_ERROR with
// a one-line description in *error.
int frontend_parse(const std::vector<std::string>& args, FrontendOptions& out, std::string* error);

std::string frontend_usage(const std::string& program);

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

// The whole program: returns the process's exit status.
int frontend_main(int argc, char** argv);
