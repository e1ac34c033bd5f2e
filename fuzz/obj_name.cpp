// Tag name parsing and element offsets: the input up to its first newline is
// the name, the rest the object's dimension text (such as "[10][4]").
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/obj.h"
#include "runtime/state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    task_state_reset();
    std::string_view input(reinterpret_cast<const char*>(data), size);
    size_t cut = input.find('\n');
    std::string name(input.substr(0, cut));
    std::string dims(cut == std::string_view::npos ? std::string_view{} : input.substr(cut + 1));

    TagNameParts parts{};
    parts.valid = OBJ_PARTS_VALID;
    uint16_t offset = 0;
    if (obj_parse_name(&parts, name.c_str()) == 0) {
        obj_element_offset(parts.dims, dims.c_str(), &offset);
        obj_element_offset(parts.dims, parts.dims, &offset);
    }
    // Both texts as they come, NULs included (they end the texts early).
    obj_element_offset(name.c_str(), dims.c_str(), &offset);
    obj_element_offset(dims.c_str(), name.c_str(), &offset);
    return 0;
}
