#pragma once

#include <QString>

#include <optional>

// Whether the machine runs on mains power, read from the kernel's power-supply class. Answers in
// the form of an AC line status: 0 offline, 1 online, 255 when the machine reports no mains or
// USB supply at all.
namespace velmoran::semantic_search::power_status {

inline constexpr int AC_OFFLINE = 0;
inline constexpr int AC_ONLINE = 1;
inline constexpr int AC_UNKNOWN = 255;

// The AC line status, or nothing when the power-supply folder cannot be read.
std::optional<int> ac_line_status();

// The folder that holds one subfolder per power supply; empty restores /sys/class/power_supply.
void set_power_supply_root(const QString& root);

} // namespace velmoran::semantic_search::power_status
