#pragma once
// Opening an address in the user's default browser.

#include <string>
#include <string_view>
#include <system_error>

namespace qm_os {

// Opens an "http://" or "https://" address with xdg-open, the address passed as one argument
// (never through a shell). Other schemes are refused, so that outside text cannot open a file
// or start a program. Waits for the opener, which hands the address on and returns at once.
std::error_code open_url(std::string_view url);

}  // namespace qm_os
