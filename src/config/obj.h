// Tag names to tag references through the application's object table.
#pragma once

#include <cstdint>

#include "kernel/kernel.h"

struct CtFile;

constexpr uint32_t OBJ_RECORD_LEN = 170;
constexpr int OBJ_NAME_MAX = 48;
constexpr int OBJ_KEY_MAX = 32;
constexpr size_t OBJ_NAME_OFFSET = 0;
constexpr size_t OBJ_DIMS_OFFSET = 140;
constexpr size_t OBJ_DIMS_SIZE = 26;
constexpr size_t OBJ_TAG_OFFSET = 166;
constexpr uint16_t OBJ_PARTS_VALID = 0x9999;

struct TagNameParts {
    uint16_t valid;
    char node[9];
    char name[33];
    char dims[17];
    char member[17];
};

// 0 and *out set, or -1. The table is opened, searched and closed on every call.
int obj_lookup_tag(const char* name, TagRef* out);
int obj_open_table(CtFile* f);
int obj_parse_name(TagNameParts* parts, const char* text);
int obj_find_tag(CtFile* f, const TagNameParts* parts, TagRef* out);
int obj_element_offset(const char* dims, const char* object_dims, uint16_t* offset);
