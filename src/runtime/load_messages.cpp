#include <cstring>
#include <string>

#include "runtime/context.h"
#include "runtime/msg.h"
#include "runtime/path.h"

// The platform's texts first, then the application's own file below flapp,
// whose entries replace earlier ones of the same key.
void task_load_messages(TaskContext& ctx) {
    std::string task(ctx.task_name, strnlen(ctx.task_name, sizeof ctx.task_name));
    msg_load_all(task.c_str());
    std::string flapp(ctx.attach.flapp, strnlen(ctx.attach.flapp, sizeof ctx.attach.flapp));
    PathSpec* p = path_set_dir(nullptr, flapp.c_str());
    if (p == nullptr) return;
    path_add_dir(p, "msg");
    std::string name = task + ".txt";
    path_set_name(p, name.c_str());
    char path[128];
    path_build(p, path, sizeof path);
    path_free(p);
    msg_load(path);
}
