// Loading tesmora.ct: the IMX channel, blocks, data sets and their triggers.
#pragma once

struct CtFile;

int cfg_load();
void cfg_load_block_table(CtFile* f);
