#include "platform/windows/execution_state_system_power.h"

#include "logging.h"

#include <QMetaObject>

namespace zelmora {

namespace {
const wchar_t kWindowClass[] = L"ZelmoraAgentPowerEvents";
} // namespace

ExecutionStateSystemPower::ExecutionStateSystemPower(QObject *parent) : SystemPower(parent)
{
    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW windowClass = {};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = &ExecutionStateSystemPower::windowProcedure;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = kWindowClass;
    // A second instance in one process finds the class registered already.
    if (!::RegisterClassExW(&windowClass) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        qCDebug(lcPower) << "No window for power broadcasts: RegisterClassExW failed with" << ::GetLastError();
    } else {
        // Top-level, never shown: power broadcasts go to top-level windows, not to message-only ones (HWND_MESSAGE).
        _window = ::CreateWindowExW(WS_EX_TOOLWINDOW, kWindowClass, L"Zelmora Agent power events", WS_POPUP, 0, 0, 0, 0,
                                    nullptr, nullptr, instance, nullptr);
        if (_window)
            ::SetWindowLongPtrW(_window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        else
            qCDebug(lcPower) << "No window for power broadcasts: CreateWindowExW failed with" << ::GetLastError();
    }
    watchNetworkReturns();
}

ExecutionStateSystemPower::~ExecutionStateSystemPower()
{
    setKeepAwake(false);
    if (_window) {
        ::SetWindowLongPtrW(_window, GWLP_USERDATA, 0);
        ::DestroyWindow(_window);
    }
}

void ExecutionStateSystemPower::setKeepAwake(bool keepAwake)
{
    if (keepAwake == _keptAwake)
        return;
    // ES_SYSTEM_REQUIRED without ES_DISPLAY_REQUIRED: the display may still turn off. It holds off only the idle
    // timer's sleep; a sleep the user asks for (lid, power button, Start menu) still happens. ES_CONTINUOUS alone
    // clears it.
    const EXECUTION_STATE wanted = keepAwake ? (ES_CONTINUOUS | ES_SYSTEM_REQUIRED) : ES_CONTINUOUS;
    if (::SetThreadExecutionState(wanted) == 0) {
        qCDebug(lcPower) << "SetThreadExecutionState failed; the system may sleep while the agent runs";
        return;
    }
    _keptAwake = keepAwake;
}

LRESULT CALLBACK ExecutionStateSystemPower::windowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_POWERBROADCAST) {
        auto *self = reinterpret_cast<ExecutionStateSystemPower *>(::GetWindowLongPtrW(window, GWLP_USERDATA));
        // Sent on every resume, whether or not someone is at the PC (PBT_APMRESUMESUSPEND follows only for a user).
        if (self && wParam == PBT_APMRESUMEAUTOMATIC)
            // Queued: the broadcast is a sent message, and its sender waits until the procedure returns.
            QMetaObject::invokeMethod(
                self, [self] { emit self->wokeUp(); }, Qt::QueuedConnection);
        return TRUE;
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
}

} // namespace zelmora
