/*
 * Puts a handful of Windows shell, user and window-manager calls behind one replaceable object per
 * process. The platform decides at build time which NativeShell exists; platform_shell() creates
 * it on first use and hands back the same object afterwards. set_platform_shell() destroys the
 * object it replaces, so a reference taken earlier must not be kept across that call.
 */
#include "ui/platform_shell.h"

#include <utility>

#ifdef Q_OS_WIN
#include <windows.h>
#include <dwmapi.h>
#include <shobjidl.h>
#endif

namespace velmoran {

namespace {

#ifdef Q_OS_WIN
class NativeShell final : public PlatformShell {
public:
    bool is_windows() const override { return true; }

    QString set_app_user_model_id(const QString& app_id) override
    {
        const HRESULT result = SetCurrentProcessExplicitAppUserModelID(reinterpret_cast<PCWSTR>(app_id.utf16()));
        // HRESULT is signed; the cast to quint32 keeps a failure such as 0x80070057 as eight hex
        // digits instead of a negative number.
        return SUCCEEDED(result) ? QString() : QStringLiteral("HRESULT 0x%1").arg(quint32(result), 8, 16, QLatin1Char('0'));
    }

    std::optional<quint32> high_contrast_flags() override
    {
        HIGHCONTRASTW info{};
        // Windows reads the structure's size from cbSize, so it has to be set before the call.
        info.cbSize = sizeof(info);
        if (!SystemParametersInfoW(SPI_GETHIGHCONTRAST, info.cbSize, &info, 0))
            return std::nullopt;
        return static_cast<quint32>(info.dwFlags);
    }

    long set_window_attribute(quintptr window_handle, int attribute, quint32 value) override
    {
        const DWORD data = value;
        return DwmSetWindowAttribute(reinterpret_cast<HWND>(window_handle), static_cast<DWORD>(attribute), &data,
                                     sizeof(data));
    }
};
#else
// Nothing to do off Windows: the desktop draws the frame and groups windows itself.
class NativeShell final : public PlatformShell {
public:
    bool is_windows() const override { return false; }
    QString set_app_user_model_id(const QString&) override { return {}; }
    std::optional<quint32> high_contrast_flags() override { return quint32(0); }
    long set_window_attribute(quintptr, int, quint32) override { return 0; }
};
#endif

std::unique_ptr<PlatformShell>& installed_shell()
{
    static std::unique_ptr<PlatformShell> shell;
    return shell;
}

} // namespace

PlatformShell& platform_shell()
{
    std::unique_ptr<PlatformShell>& shell = installed_shell();
    if (!shell)
        shell = std::make_unique<NativeShell>();
    return *shell;
}

void set_platform_shell(std::unique_ptr<PlatformShell> shell)
{
    installed_shell() = std::move(shell);
}

} // namespace velmoran
