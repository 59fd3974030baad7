#pragma once
// Opening an address in the user's default browser.

#include <string>
#include <string_view>
#include <system_error>

namespace qm_os {

// Opens an "http://" or "https://" address with xdg-open, the address passed as one argument
// (never through a shell). Other schemes are refused, so that outside text cannot open a file
// or start a program. Waits for the opener at most kOpenerWaitMs: a non-zero exit within that
// time is the failure; an opener still running then counts as opened (some desktops return
// only when the browser exits) and is reaped later on a detached thread.
std::error_code open_url(std::string_view url);

inline constexpr int kOpenerWaitMs = 2000;

}  // namespace qm_os
