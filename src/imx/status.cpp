/*
 * Turns a numeric status into display text by looking it up in a fixed table first, then falling
 * back to a computed text for kernel error codes; it keeps no state between calls.
 */
#include "imx/status.h"

#include <iterator>

#include "kernel/kernel.h"
#include "runtime/context.h"

namespace {

struct Meaning {
    int status;
    const char* text;
};

// The numbers are literals, so 469, 470 and 471 must be kept equal by hand to STATUS_MBX_FULL,
// IMX_STATUS_TIMEOUT and IMX_STATUS_PARTNER_GONE. Order is free while each status appears once; of
// duplicates, the first would win.
constexpr Meaning MEANINGS[] = {
    {0, "ok"},
    {201, "Modbus exception 1: illegal function"},
    {202, "Modbus exception 2: illegal data address"},
    {203, "Modbus exception 3: illegal data value"},
    {204, "Modbus exception 4: server device failure"},
    {205, "Modbus exception 5: acknowledge"},
    {206, "Modbus exception 6: server busy"},
    {207, "Modbus exception 7: negative acknowledge"},
    {208, "Modbus exception 8: memory parity error"},
    {210, "Modbus exception 10: gateway path unavailable"},
    {211, "Modbus exception 11: gateway target failed to respond"},
    {220, "timeout: no response from the Modbus server"},
    {221, "no connection to the Modbus server"},
    {222, "the connection broke during the request"},
    {223, "a response that is no valid answer"},
    {224, "a write to input registers or discrete inputs"},
    {225, "the request reaches outside the data set"},
    {226, "the Modbus task does not serve this data set"},
    {227, "a message without data header, too little data or units of another size"},
    {228, "the bit descriptor selects no field"},
    {229, "the server's link holds 64 requests already"},
    {230, "a request whose tag names no data set of the Modbus task"},
    {231, "no connection: the server's host name does not resolve"},
    {239, "a read from unit 0, the broadcast address of a serial line"},
    {469, "the partner's mailbox is full"},
    {470, "no reply within the bound"},
    {471, "the partner's registration went away"},
    {510, "kernel: the kernel cannot be reached"},
};

}  // namespace

std::string imx_status_meaning(int status) {
    // Searched before the kernel range, so an entry with its own wording wins over the generic
    // text below.
    for (const Meaning& m : MEANINGS)
        if (m.status == status) return m.text;
    // Undoes the offset ds_kernel_error adds: KERNEL_ERROR_OFFSET + 3, if not in the table, gives
    // "kernel error 3". The offset itself, code 0, is excluded.
    if (status > KERNEL_ERROR_OFFSET && status <= KERNEL_ERROR_OFFSET + KN_ERR_UNREACHABLE)
        return "kernel error " + std::to_string(status - KERNEL_ERROR_OFFSET);
    return "";
}
