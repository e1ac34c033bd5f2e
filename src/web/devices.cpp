/*
 * Builds the device list from two configuration files, Modbus servers first and then partners, and
 * judges each device by the counts of its blocks. A block belongs to a device when its partner is
 * the device's mailbox and its name or tag is among the device's data sets.
 */
#include "web/devices.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "modbus/modbus_file.h"
#include "partner/partner_file.h"

namespace {

// A file that is not there holds no devices.
template <typename Config, typename Read>
std::string read_if_there(const std::string& app_dir, const char* name, Read read, std::vector<Config>* out) {
    const std::filesystem::path file = std::filesystem::path(app_dir) / name;
    std::error_code ec;
    // An empty app_dir would turn the name into a path relative to the working directory, so it
    // counts as no file.
    if (app_dir.empty() || !std::filesystem::exists(file, ec)) return "";
    std::vector<std::string> errors;
    if (read(file.string(), *out, errors)) return "";
    // Just the first error is passed on; the reader may also fail without giving one.
    return errors.empty() ? file.string() + ": cannot be read" : errors.front();
}

}  // namespace

std::string web_read_devices(const std::string& app_dir, std::vector<WebDevice>* out) {
    out->clear();
    std::vector<MbConfig> modbus;
    if (std::string why = read_if_there(app_dir, MB_FILE, mb_file_read, &modbus); !why.empty()) return why;
    for (const MbConfig& t : modbus)
        for (const MbServer& s : t.servers) {
            WebDevice d{"modbus", s.name, t.task_name, t.mailbox, "", {}};
            // An IPv6 host needs brackets to set its colons apart from the port's: host ::1 with
            // port 502 becomes [::1]:502.
            d.address = mb_is_serial(s) ? fmt::format("{} unit {}", s.device, s.unit_id)
                        : s.host.find(':') != std::string::npos ? fmt::format("[{}]:{}", s.host, s.port)
                                                                : fmt::format("{}:{}", s.host, s.port);
            for (const MbDataSet& ds : s.data_sets) d.data_sets.push_back(ds.name);
            out->push_back(std::move(d));
        }
    std::vector<PartnerConfig> partners;
    // When this read fails, the Modbus devices are already in *out.
    if (std::string why = read_if_there(app_dir, PARTNER_FILE, partner_file_read, &partners); !why.empty()) return why;
    for (const PartnerConfig& p : partners) {
        WebDevice d{"partner", p.task_name, p.task_name, p.mailbox, "", {}};
        for (const PartnerDataSet& ds : p.data_sets) d.data_sets.push_back(ds.name);
        out->push_back(std::move(d));
    }
    return "";
}

WebDeviceState web_device_state(const WebDevice& d, const std::vector<WebBlock>& blocks,
                                const std::vector<KnTaskCounts>& counts) {
    WebDeviceState s;
    for (const WebBlock& b : blocks) {
        if (b.partner != d.mailbox) continue;
        bool served = false;
        for (const std::string& n : d.data_sets) served = served || n == b.name || n == b.block_tag;
        if (!served) continue;
        s.blocks.push_back(b.name);
        for (const KnTaskCounts& c : counts) {
            // Several tasks may count under the same block name; their counts add up and the
            // latest time wins.
            if (b.name != c.counts.name) continue;
            for (int k = 0; k < KN_COUNT_KINDS; ++k) {
                // Kinds come in pairs: done, then failed.
                const bool failed = k % 2 == 1;
                (failed ? s.errors : s.exchanges) += c.counts.count[k];
                int64_t& last = failed ? s.last_error_ms : s.last_ok_ms;
                last = std::max(last, c.counts.last_ms[k]);
            }
        }
    }
    // Until here exchanges held successes alone: 7 successes and 2 errors become 9 exchanges.
    s.exchanges += s.errors;
    s.known = s.last_ok_ms != 0 || s.last_error_ms != 0;
    // A tie counts as up. A device that has only failed, say at 500, compares 0 >= 500 and is
    // down.
    s.up = s.known && s.last_ok_ms >= s.last_error_ms;
    return s;
}
