#pragma once

#include <QString>

#include <memory>
#include <optional>

namespace velmoran {

// The few Windows shell calls the interface makes (taskbar identity, high-contrast query, window
// frame colours), behind one seam. The Linux form does nothing and reports high contrast off;
// tests install a recording fake.
class PlatformShell {
public:
    virtual ~PlatformShell() = default;

    // Whether the Windows-only operations apply at all.
    virtual bool is_windows() const = 0;
    // shell32 SetCurrentProcessExplicitAppUserModelID. Returns an empty text on success, else a
    // description of the failure.
    virtual QString set_app_user_model_id(const QString& app_id) = 0;
    // user32 SystemParametersInfoW(SPI_GETHIGHCONTRAST): the HIGHCONTRASTW flags, or none when the
    // call failed.
    virtual std::optional<quint32> high_contrast_flags() = 0;
    // dwmapi DwmSetWindowAttribute with a 4-byte value; returns the HRESULT (0 for success).
    virtual long set_window_attribute(quintptr window_handle, int attribute, quint32 value) = 0;
};

// The process's shell: the native one unless a test replaced it.
PlatformShell& platform_shell();

// Replaces the process's shell (tests); none restores the native one.
void set_platform_shell(std::unique_ptr<PlatformShell> shell);

} // namespace velmoran
