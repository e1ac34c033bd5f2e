/*
 * Answers variable lookups and fills the attach record's texts from stored strings, both through
 * one bounded copy that terminates and zero-fills the field.
 */
#include "kernel/process_settings.h"

#include <algorithm>
#include <cstring>

namespace {

// A text into a fixed field: cut to size - 1, the rest zero.
void copy_field(char* dst, size_t size, std::string_view src) {
    // Needs size of at least 1, as size - 1 would wrap at 0; get_env refuses such sizes
    // beforehand.
    size_t n = std::min(src.size(), size - 1);
    std::memcpy(dst, src.data(), n);
    std::memset(dst + n, 0, size - n);
}

}  // namespace

char* KnProcessSettings::get_env(const char* name, char* buf, int size) const {
    if (buf == nullptr || size <= 0) return nullptr;
    // Emptied before the lookup, so both failures below leave "".
    buf[0] = '\0';
    if (name == nullptr) return nullptr;
    auto it = env.find(std::string_view(name));
    if (it == env.end()) return nullptr;
    copy_field(buf, static_cast<size_t>(size), it->second);
    return buf;
}

void KnProcessSettings::fill_attach(AttachRecord& record) const {
    copy_field(record.flapp, sizeof record.flapp, flapp);
    copy_field(record.flbin, sizeof record.flbin, flbin);
    copy_field(record.cmdline, sizeof record.cmdline, cmdline);
}
