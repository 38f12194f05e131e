#pragma once

#include <chrono>

namespace velmoran::pdf {

// The longest that drawing one page, or reading its text, may run before the page counts as
// damaged. Pages of real documents take well under a second; a few kilobytes of forms that draw
// one another can ask for hours. Process-wide; tests shorten it.
std::chrono::milliseconds page_time_budget();
void set_page_time_budget(std::chrono::milliseconds budget);

} // namespace velmoran::pdf
