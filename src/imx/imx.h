// IMX messages, the channel and dispatcher, and data set registration.
#pragma once

#include <cstdint>

#include "imx/records.h"

// --- messages ----------------------------------------------------------------
int imx_send(ImxChannel* ch, DataSet* ds);
int imx_reply_error(ImxChannel* ch, DataSet* ds, uint16_t code);
void imx_swap_header(DataSet* ds);

// --- channel and dispatcher --------------------------------------------------
int imx_init(ImxChannel* ch);
int imx_purge_mailbox(ImxChannel* ch);
int imx_count(ImxChannel* ch, uint32_t* n);
int imx_peek(ImxChannel* ch, DataSet* ds);
int imx_receive_body(ImxChannel* ch, DataSet* ds);
int imx_discard(ImxChannel* ch, DataSet* ds);
DataSet* imx_find_data_set(DataSet* m);
int imx_dispatch(void* user_data, TagValue value);
void imx_rescan();
// Asks the run loop for another pass over the channel (a change of the
// mailbox tag for this task) when messages wait that no pass has examined.
int imx_request_pass(ImxChannel* ch);
// The library's own copy of the channel (set by imx_init).
ImxChannel* imx_channel();

// --- data sets -----------------------------------------------------------------
DataSet* imx_register(DataSet* record);
int imx_query(DataSet* ds);
int imx_take_answer(DataSet* m);
int imx_prepare_request(DataSet* ds, BlockBuffer* area);
int imx_partner_unknown(DataSet* ds);
int imx_request_read(ImxChannel* ch, DataSet* ds);

// --- bounds: no exchange waits for ever -----------------------------------------
// Kinds beside KIND_READ and KIND_WRITE (config/records.h).
constexpr int IMX_KIND_QUERY = 3;
// Status of a request that got no reply within the bound, and of one whose
// partner's registration went away.
constexpr int16_t IMX_STATUS_TIMEOUT = 470;
constexpr int16_t IMX_STATUS_PARTNER_GONE = 471;
constexpr int64_t IMX_DEFAULT_BOUND_MS = 10000;
// Takes the bound from the task's option text ("-RT" and seconds; 0: none)
// and installs the run loop's timer.
void imx_bound_init(const char* cmdline);
void imx_bound_sent(DataSet* ds, int kind);
void imx_bound_done(DataSet* ds, int kind);
// A reply came from the data set's partner (ds->msg.sender).
void imx_bound_replied(DataSet* ds);
// A continuous read that could not be sent is tried again a second later.
void imx_bound_retry_read(DataSet* ds);
int64_t imx_bound_check(int64_t now_ms, int wait_error);
