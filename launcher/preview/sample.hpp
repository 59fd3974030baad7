#pragma once
// The sample data the preview states show: a development server, a player, passwords, an
// access code, the game manifest of an installed build and a news feed (a JSON file beside
// this one, compiled in). All of it is made up; nothing here is ever sent anywhere.

#include <string_view>

#include "launcher/manifest.hpp"

namespace qm_launcher::preview {

inline constexpr std::string_view kDevServer = "https://dev.cindral.example";
inline constexpr std::string_view kEmail = "pilot@example.com";
inline constexpr std::string_view kPassword = "correct-horse";
inline constexpr std::string_view kShortPassword = "abc";
inline constexpr std::string_view kAccessCode = "K7QM-4TRZ";
inline constexpr std::string_view kUserId = "uid";
inline constexpr std::string_view kTermsVersion = "2026-09-27";
inline constexpr std::string_view kRegion = "AU";
// The build the sample server runs, and the older one an update replaces.
inline constexpr std::string_view kBuild = "9f2c41d7e0b35a6c8d14f0e2b7a9c3d5e6f70812";
inline constexpr std::string_view kOlderBuild = "6ecb6b0417da72015883c3ba03ec00bfdcbd8a30";

// The installed build's manifest: one 41 MB client file.
manifest::NativeManifest sample_manifest();

// The news feed as the server would send it (launcher/preview/sample_feed.json).
std::string_view sample_feed_json();

}  // namespace qm_launcher::preview
