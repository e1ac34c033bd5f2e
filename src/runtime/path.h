// Placeholders ("{FLAPP}") and paths: parsing, joining, searching, and the
// native form that is finally opened.
#pragma once

#include <cstdio>

constexpr int PATH_VALID = 20048;

struct PathSpec {
    char node[64];
    char device[64];
    char directory[256];
    char name[128];
    char pattern[128];
    int valid;
};

void path_expand(const char* text, char* out, int size);
PathSpec* path_new();
void path_free(PathSpec* p);
PathSpec* path_parse(PathSpec* p, const char* text);
PathSpec* path_set_dir(PathSpec* p, const char* dir);
void path_add_dir(PathSpec* p, const char* part);
void path_set_name(PathSpec* p, const char* name);
void path_set_ext(PathSpec* p, const char* ext);
PathSpec* path_current_dir(PathSpec* p);
void path_join(PathSpec* base, const PathSpec* rel);
// With a null `out` the result is allocated with std::malloc (release it with std::free).
char* path_build(const PathSpec* p, char* out, unsigned size);
int path_exists(const PathSpec* p);
void path_resolve(char out[128], const char* dir, const char* name);
PathSpec* path_find(const char* dirs, const char* name);
std::FILE* path_open(const PathSpec* p, const char* mode);
