// Placeholders ("{FLAPP}") and paths: parsing, joining, searching, and the
// native form that is finally opened.
#pragma once

#include <cstdio>
#include <string>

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

// Opening a file the programs read, or write anew, so that nothing standing
// where it belongs holds the open or the reads for good: a FIFO, a device,
// a socket or a directory is refused (a script alone may come from a pipe
// or a device, never from a directory).
enum class FileUse { read, write, stream };
enum class FileOpen { ok, missing, failed, not_file };
struct OpenedFile {
    int fd = -1;
    FileOpen result = FileOpen::failed;
    std::string why;  // when not ok: "it is a FIFO", or the system's reason
};
// A file for writing is created when missing and emptied.
OpenedFile path_open_file(const char* path, FileUse use = FileUse::read);
// The same as a stream ("r" or "w"); null with `how` telling why.
std::FILE* path_open_stream(const char* path, FileUse use, OpenedFile* how = nullptr);
