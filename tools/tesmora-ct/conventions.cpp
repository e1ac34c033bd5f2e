/*
 * Looks up how a block's data set is laid out by the communication tasks of an application
 * directory. app_conventions reads modbus.toml and then partners.toml, and turns each data set
 * bearing the block's name into a DataSetConventions by from_control. No match gives nullopt;
 * several must agree by same(), or it throws an error naming two sources.
 */
#include "conventions.h"

#include <filesystem>
#include <stdexcept>
#include <vector>

#include "conv/records.h"
#include "modbus/modbus.h"
#include "modbus/modbus_file.h"
#include "partner/partner.h"
#include "partner/partner_file.h"

namespace {

// The bit order flag is stored the other way round from the field: a control word of 0 gives
// msb_first false, bits_from_msb true and bits_from_one false.
DataSetConventions from_control(unsigned unit_size, uint16_t control, std::string source) {
    return {unit_size, (control & CTL_MSB_FIRST) != 0, (control & CTL_BITS_FROM_LSB) == 0,
            (control & CTL_BITS_FROM_ONE) != 0, std::move(source)};
}

// The source is left out: two tasks may serve the block, as long as they do it alike.
bool same(const DataSetConventions& a, const DataSetConventions& b) {
    return a.unit_size == b.unit_size && a.msb_first == b.msb_first && a.bits_from_msb == b.bits_from_msb &&
           a.bits_from_one == b.bits_from_one;
}

// An absent file is no error and returns false, since an application need not have both; a file
// that exists but is refused throws the reader's first message.
template <class Read, class Config>
bool read_file(const std::filesystem::path& file, Read read, std::vector<Config>& out) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return false;
    std::vector<std::string> errors;
    if (!read(file.string(), out, errors))
        throw std::runtime_error(errors.empty() ? file.string() + ": cannot be read" : errors.front());
    return true;
}

}  // namespace

std::optional<DataSetConventions> app_conventions(const std::string& app_dir, const std::string& block) {
    const std::filesystem::path dir(app_dir);
    std::vector<DataSetConventions> found;
    std::vector<MbConfig> modbus;
    if (read_file(dir / "modbus.toml", mb_file_read, modbus))
        for (const MbConfig& task : modbus)
            for (const MbServer& server : task.servers)
                for (const MbDataSet& ds : server.data_sets)
                    if (ds.name == block)
                        found.push_back(from_control(mb_unit_size(ds), mb_control(ds),
                                                     (dir / "modbus.toml").string() + ", task " + task.task_name));
    std::vector<PartnerConfig> partners;
    if (read_file(dir / "partners.toml", partner_file_read, partners))
        for (const PartnerConfig& p : partners)
            for (const PartnerDataSet& ds : p.data_sets)
                if (ds.name == block)
                    found.push_back(from_control(ds.unit_size, ds.control,
                                                 (dir / "partners.toml").string() + ", partner " + p.task_name));
    if (found.empty()) return std::nullopt;
    // Comparing with the first is enough, equality being transitive.
    for (const DataSetConventions& c : found)
        if (!same(c, found.front()))
            throw std::runtime_error("data set " + block + " is served with other conventions by " + found.front().source +
                                     " and " + c.source + "; give --unit-size and --byte-order");
    return found.front();
}
