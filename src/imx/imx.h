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
