#pragma once

#include "platform/system_power.h"

#include <windows.h>

namespace zelmora {

// Windows: the thread execution state keeps the system out of idle sleep, and a hidden top-level window hears the
// power broadcasts. Made and used on the UI thread, which lives as long as the process: the execution state belongs to
// the thread that set it and ends with it.
class ExecutionStateSystemPower final : public SystemPower
{
    Q_OBJECT

public:
    explicit ExecutionStateSystemPower(QObject *parent = nullptr);
    ~ExecutionStateSystemPower() override;

    void setKeepAwake(bool keepAwake) override;
    // The window the power broadcasts reach; null if it could not be made.
    HWND window() const { return _window; }

private:
    static LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    HWND _window = nullptr;
    bool _keptAwake = false;
};

} // namespace zelmora
