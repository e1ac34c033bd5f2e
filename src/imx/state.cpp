/*
 * Makes the exchange's state on first use and publishes it through an atomic pointer; a registered
 * reset swaps in a fresh one, so no reference from imx_state() may be kept across a reset.
 */
#include "imx/state.h"

#include <memory>

#include "runtime/state.h"

namespace {
std::unique_ptr<ImxState>& holder() {
    static std::unique_ptr<ImxState> s = std::make_unique<ImxState>();
    return s;
}
void reset() {
    holder() = std::make_unique<ImxState>();
    imx_detail::current.store(holder().get(), std::memory_order_release);
}
}  // namespace

std::atomic<ImxState*> imx_detail::current{nullptr};

ImxState& imx_detail::first_state() {
    static const bool registered = (state_on_reset(reset), true);
    (void)registered;
    ImxState* s = holder().get();
    current.store(s, std::memory_order_release);
    return *s;
}
