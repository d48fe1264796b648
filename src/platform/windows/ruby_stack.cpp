#include "platform/ruby_stack.h"

namespace platform {

void WINAPI RubyStack::fiberMain(void* self) {
    auto* stack = static_cast<const RubyStack*>(self);
    // Windows then reports an overflow of this stack with the reserve left.
    ULONG reserve = kReserve;
    SetThreadStackGuarantee(&reserve);
    for (;;) {
        stack->function(stack->argument);
        stack->rearm();
        SwitchToFiber(stack->caller);
    }
}

// The starting thread stays a fiber while Ruby is started (unless the host
// made it one already), so that no call into Ruby can fail to switch.
bool RubyStack::allocate() {
    converted = !IsThreadAFiber();
    if (converted && ConvertThreadToFiberEx(nullptr, FIBER_FLAG_FLOAT_SWITCH) == nullptr) return false;
    fiber = CreateFiberEx(64 * 1024, kSize, FIBER_FLAG_FLOAT_SWITCH, &fiberMain, this);
    if (fiber == nullptr && converted) ConvertFiberToThread();
    if (fiber != nullptr) handler = AddVectoredExceptionHandler(1, &overflowed);
    return fiber != nullptr;
}

void RubyStack::release() {
    if (fiber == nullptr) return;
    onOverflow(nullptr, nullptr, nullptr);
    if (handler != nullptr) RemoveVectoredExceptionHandler(handler);
    handler = nullptr;
    DeleteFiber(fiber);
    fiber = nullptr;
    if (converted) ConvertFiberToThread();
}

void RubyStack::call(void (*work)(void*), void* data) const {
    if (fiber == nullptr || GetCurrentFiber() == fiber) {
        work(data);
        return;
    }
    caller = GetCurrentFiber();
    function = work;
    argument = data;
    SwitchToFiber(fiber);
}

}  // namespace platform
