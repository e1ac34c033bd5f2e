#include "imx/state.h"

#include <memory>

#include "runtime/state.h"

namespace {
std::unique_ptr<ImxState>& holder() {
    static std::unique_ptr<ImxState> s = std::make_unique<ImxState>();
    return s;
}
void reset() { holder() = std::make_unique<ImxState>(); }
}  // namespace

ImxState& imx_state() {
    static const bool registered = (state_on_reset(reset), true);
    (void)registered;
    return *holder();
}
