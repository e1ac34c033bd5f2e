// The program's front end: turns the process's arguments and environment into
// the platform variables and the task's option text, opens the kernel (the
// embedded one, or a shared one named by --kernel) and runs the task.
#pragma once

#include <span>
#include <string>
#include <vector>

class ChangeHub;
struct HostKernel;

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

// A service a program runs beside the task (the web view of `tesmora`): it
// takes its own options out of the arguments before the front end parses
// them, adds its lines to --help, and runs from after the kernel is open and
// the partners started until the task ends. The program names its services
// (main.cpp), so that the front end links none of them.
class FrontendService {
public:
    virtual ~FrontendService() = default;
    // 0, or FRONTEND_USAGE_ERROR with *error.
    virtual int take_options(std::vector<std::string>& args, std::string* error) = 0;
    virtual std::string usage() const = 0;
    // "" or why it cannot start (the program then ends with status 1).
    // `hub` is the one the console and watch share.
    virtual std::string start(HostKernel& kernel, ChangeHub& hub, const FrontendEnv& env) = 0;
    virtual void stop() = 0;
};

// The whole program: returns the process's exit status.
int frontend_main(int argc, char** argv, std::span<FrontendService* const> services = {});
