// A fresh embedded kernel installed as the backend of the kn_* calls, with
// two registered tasks and a few tags of every type.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "embedded/embedded.h"
#include "kernel/kernel.h"

class KernelTest : public ::testing::Test {
protected:
    void SetUp() override {
        kn_set_backend(&k);
        a = kn_register_task("TASKA", "first task", "NODE", "SHARED", "USER");
        b = kn_register_task("TASKB", "second task", "NODE", "SHARED", "USER");
        ASSERT_GE(a, 0);
        ASSERT_GE(b, 0);
        dig = k.add_tag("DIG", TT_DIGITAL, 4);
        ana = k.add_tag("ANA", TT_ANALOG, 4);
        flt = k.add_tag("FLT", TT_FLOAT);
        txt = k.add_tag("TXT", TT_MESSAGE, 1, 10);
        lng = k.add_tag("LNG", TT_LONG);
        mbx = k.add_tag("MBX", TT_MAILBOX);
    }
    void TearDown() override { kn_set_backend(nullptr); }

    static TagRef at(TagRef first, uint16_t i) { return TagRef{first.type, static_cast<uint16_t>(first.index + i)}; }

    int write16(int16_t id, TagRef t, int16_t v, bool force = false) {
        uint8_t slot[2];
        val_set_i16(slot, v);
        return force ? kn_force_write_tags(id, &t, 1, slot) : kn_write_tags(id, &t, 1, slot);
    }
    int write_text(int16_t id, TagRef t, const std::string& s) {
        uint8_t slot[12];
        val_set_text(slot, const_cast<char*>(s.c_str()), 0, static_cast<uint16_t>(s.size()));
        return kn_write_tags(id, &t, 1, slot);
    }
    // Value slot prepared with a text buffer, as the trigger registry does.
    TagValue value_with_text() {
        TagValue v{};
        val_set_text(v.bytes, text, sizeof text, 0);
        return v;
    }

    EmbeddedKernel k;
    int16_t a = -1, b = -1;
    TagRef dig{}, ana{}, flt{}, txt{}, lng{}, mbx{};
    char text[80]{};
};
