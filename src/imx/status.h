// What a block's status means: the task's own endings of an exchange, the
// kernel's failures, and the statuses the communication tasks that come
// with it reply with (the Modbus task's). One table for every face that
// shows a status: the task's error lines, the web view, the API.
#pragma once

#include <string>

// The meaning of `status`; empty for one no table knows (a partner's own).
std::string imx_status_meaning(int status);
