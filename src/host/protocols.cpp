#include "host/protocols.h"

#include <filesystem>
#include <vector>

#include "describe/toml_read.h"
#include "host/console.h"

namespace {

template <class Config, class Set>
std::string start_from_file(const ProtocolKind& kind, const std::string& flapp, Set& set,
                            bool (*read)(const std::string&, std::vector<Config>&, std::vector<std::string>&)) {
    const std::string file = (std::filesystem::path(flapp) / kind.file).string();
    // Whatever stands there (a dangling link, a loop, a directory, a FIFO)
    // must be a file that can be read: a file that is skipped would leave
    // the task without its partners.
    std::string unreadable;
    if (flapp.empty() || !TomlReader::present(file, &unreadable)) return "";
    const std::string noun = kind.file_noun;
    if (!unreadable.empty()) return "cannot read the " + noun + " " + file + ": " + unreadable;
    std::vector<Config> configs;
    std::vector<std::string> errors;
    if (!read(file, configs, errors)) {
        std::string text = "bad " + noun + " " + file + ":";
        for (const auto& e : errors) text += "\n  " + e;
        return text;
    }
    for (auto& c : configs) {
        if (std::string why = set.add(std::move(c)); !why.empty()) {
            set.stop();
            return noun + " " + file + ": " + why;
        }
    }
    return "";
}

// A kind's tasks as a service of the front end: no options of their own.
template <class Set>
class ProtocolService : public FrontendService {
public:
    using Start = std::string (*)(Set&, const std::string&);
    ProtocolService(Set& set, std::string flapp, Start start) : set_(set), flapp_(std::move(flapp)), start_(start) {}
    int take_options(std::vector<std::string>&, std::string*) override { return 0; }
    std::string usage() const override { return ""; }
    int check(const FrontendEnv&, std::string*) override { return 0; }
    std::string start(ChangeHub&) override { return start_(set_, flapp_); }
    void stop() override { set_.stop(); }

private:
    Set& set_;
    std::string flapp_;
    Start start_;
};

// The Modbus tasks are the service's own (the partners are the console's).
struct ModbusTasks {
    explicit ModbusTasks(KernelDirectory& kernel) : tasks(kernel) {}
    ModbusSet tasks;
};

class ModbusService : private ModbusTasks, public ProtocolService<ModbusSet> {
public:
    ModbusService(KernelDirectory& kernel, std::string flapp)
        : ModbusTasks(kernel), ProtocolService(tasks, std::move(flapp), protocol_start_modbus) {}
};

}  // namespace

std::string protocol_start_partners(PartnerSet& set, const std::string& flapp) {
    return start_from_file(PROTOCOLS[PROTOCOL_PARTNER], flapp, set, partner_file_read);
}

std::string protocol_start_modbus(ModbusSet& set, const std::string& flapp) {
    return start_from_file(PROTOCOLS[PROTOCOL_MODBUS], flapp, set, mb_file_read);
}

std::unique_ptr<FrontendService> protocol_partner_service(const ProtocolRun& run) {
    return std::make_unique<ProtocolService<PartnerSet>>(run.session.partners(), run.flapp, protocol_start_partners);
}

std::unique_ptr<FrontendService> protocol_modbus_service(const ProtocolRun& run) {
    return std::make_unique<ModbusService>(run.kernel, run.flapp);
}
