// The trigger registry calls with a user pointer; these hand it on typed.
#include "conv/records.h"
#include "imx/ds.h"

namespace {
// The cast is unchecked: the pointer registered with a trigger must be a DataSet for each adapter
// that goes through here.
DataSet* as_ds(void* p) { return static_cast<DataSet*>(p); }
}  // namespace

int ds_trig_request_read(void* ds, TagValue v) { return ds_request_read(as_ds(ds), v); }
int ds_trig_block_write(void* ds, TagValue v) { return ds_block_write(as_ds(ds), v); }
int ds_trig_read_disable(void* ds, TagValue v) { return ds_on_read_disable(as_ds(ds), v); }
int ds_trig_write_disable(void* ds, TagValue v) { return ds_on_write_disable(as_ds(ds), v); }
int ds_trig_receive_disable(void* ds, TagValue v) { return ds_on_receive_disable(as_ds(ds), v); }
int ds_trig_read_sync(void* ds, TagValue v) { return ds_on_read_sync(as_ds(ds), v); }
int ds_trig_write_sync(void* ds, TagValue v) { return ds_on_write_sync(as_ds(ds), v); }
int ds_trig_receive_sync(void* ds, TagValue v) { return ds_on_receive_sync(as_ds(ds), v); }
// Unlike the adapters above, this one takes the user pointer as an ItemDef. A DataSet registered
// here would compile, since both pass as void*, and then be read as the wrong type.
int ds_trig_exception_write(void* item, TagValue v) {
    return ds_exception_write(static_cast<ItemDef*>(item), v);
}
