/*
 * Parses the launcher's command line into LaunchOptions or a help request, and runs the two
 * publish subcommands. usage() builds the help text once from the configured server URLs, and most
 * parse errors append it. Launch options are read left to right, with "--" handing the rest to the
 * client; checks that span several options, and the default install folder, come after the loop.
 * Publish arguments are read as --key value pairs into a map, the required keys are pulled from
 * it, and then the manifest is written and summarised.
 */
#include "launcher/command_line.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "launcher/paths.hpp"
#include "launcher/publish.hpp"

namespace qm_launcher {

const std::string& usage() {
  // This is a function-local static, formatted on the first call and reused afterwards; the
  // placeholders take kDevServer first, then kProductionServer.
  static const std::string text = fmt::format(
      R"(usage: qm-launcher [options] [-- <client options>]
       qm-launcher publish --build <id> --client <file> --cooked <dir> --out <dir>
                           [--platform <name>]
       qm-launcher publish-launcher --build <id> --launcher <file> --out <dir> [--platform <name>]

  --slot <url>           the Dev branch's slot, which headless installs from (default:
                         {})
  --install-dir <dir>    where that slot installs (default: the per-user folder for the slot)
  --home <url>           the host sign-in and sign-out talk to (default: the chosen branch's
                         server)
  --api-key <key>        the Firebase web API key (default: the one this build was made with)
  --project <id>         the Firebase project (default: the one this build was made with)
  --dev-auth             sign in with a dev account name, for a home host running dev auth
  --headless             no window and no sign-in: progress on stdout
  --no-launch            with --headless, install or update and stop without starting the client
  --no-self-update       leave the launcher as it is
  --updated              set by a self-update's restart; implies --no-self-update

  --preview <state>      show one state of the window, signed in to nothing, for review
  --capture-images <dir> with --preview: save a still of it into <dir> and close

publish writes <out>/objects/<sha256> for each file and <out>/<platform>/manifest.json;
publish-launcher writes the launcher's own the same way. A deploy's build replaces itself from
{}/download/launcher/.)",
      kDevServer, kProductionServer);
  return text;
}

qm::Result<std::variant<LaunchOptions, ShowHelp>> parse_options(std::span<const std::string> args) {
  LaunchOptions options;
  bool install_dir_given = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // No value looks like an option: "--install-dir --headless" is a folder forgotten, not a
    // folder named "--headless" (write "./-x" for one).
    auto value = [&]() -> qm::Result<std::string> {
      // On success value() advances `i` past the value, so the loop's own increment moves on to
      // the next option.
      if (i + 1 >= args.size() || args[i + 1].starts_with('-')) {
        return qm::fail(fmt::format("{} needs a value\n\n{}", arg, usage()));
      }
      return args[++i];
    };
    if (arg == "--slot") {
      // Only the slot is trimmed; the other values are stored exactly as typed.
      options.slot = std::string(paths::trim(QM_TRY(value())));
    } else if (arg == "--home") {
      options.home = QM_TRY(value());
    } else if (arg == "--install-dir") {
      options.install_dir = QM_TRY(value());
      install_dir_given = true;
    } else if (arg == "--api-key") {
      options.api_key = QM_TRY(value());
    } else if (arg == "--project") {
      options.project = QM_TRY(value());
    } else if (arg == "--preview") {
      // A bad state returns the parser's error as is, without the usage text.
      auto state = PreviewState::parse(QM_TRY(value()));
      if (!state) {
        return qm::fail(state.error());
      }
      options.preview = *state;
    } else if (arg == "--capture-images") {
      options.capture_images = QM_TRY(value());
    } else if (arg == "--headless") {
      // Flags only set booleans, and a repeated valued option overwrites the earlier one, so the
      // last one wins.
      options.headless = true;
    } else if (arg == "--dev-auth") {
      options.dev_auth = true;
    } else if (arg == "--no-launch") {
      options.launch = false;
    } else if (arg == "--no-self-update" || arg == "--updated") {
      options.self_update = false;
    } else if (arg == "-h" || arg == "--help") {
      // Help returns at once, even if later arguments are invalid; earlier invalid ones have
      // already failed.
      return ShowHelp{};
    } else if (arg == "--") {
      // Everything after "--" is kept unparsed, including strings that look like options.
      options.client_args.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    } else {
      return qm::fail(fmt::format("unknown option {}\n\n{}", arg, usage()));
    }
  }
  // Checked after the loop, so the order of --capture-images and --preview doesn't matter.
  if (options.capture_images && !options.preview) {
    return qm::fail(fmt::format("--capture-images needs --preview\n\n{}", usage()));
  }
  if (!install_dir_given) {
    // Derived from the slot as it stands after all arguments, so --slot may come after other
    // options.
    options.install_dir = QM_TRY(paths::slot_install_dir(options.slot));
  }
  return options;
}

qm::Result<std::map<std::string, std::string>> parse_publish_args(
    std::string_view command, std::span<const std::string> args) {
  std::map<std::string, std::string> values;
  // Arguments are taken in pairs; for example, "--build 7 --out d" gives {build: 7, out: d}. A
  // repeated key keeps its last value, and keys no command asks for are stored but never read.
  for (std::size_t i = 0; i < args.size(); i += 2) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || !arg.starts_with("--")) {
      return qm::fail(fmt::format("{}: unknown argument {}\n\n{}", command, arg, usage()));
    }
    if (i + 1 >= args.size() || args[i + 1].starts_with('-')) {
      // Unlike the other errors, this message omits the usage text.
      return qm::fail(fmt::format("{} needs a value", arg));
    }
    // The key is stored without its leading "--".
    values[arg.substr(2)] = args[i + 1];
  }
  return values;
}

}  // namespace qm_launcher

namespace qm_launcher {

namespace {

// The value of a required publish key, or "publish needs --{}" (for both commands).
qm::Result<std::string> required(const std::map<std::string, std::string>& values,
                                 const char* key) {
  auto it = values.find(key);
  if (it == values.end()) {
    return qm::fail(fmt::format("publish needs --{}\n\n{}", key, usage()));
  }
  return it->second;
}

std::string platform_of(const std::map<std::string, std::string>& values) {
  auto it = values.find("platform");
  // Without --platform, the platform this launcher was built for is used.
  return it == values.end() ? std::string(kPlatform) : it->second;
}

// Decimal megabytes: 2,500,000 bytes gives 2.5, printed as "2.5 MB".
double megabytes(std::uint64_t bytes) { return static_cast<double>(bytes) / 1'000'000.0; }

}  // namespace

qm::Result<std::string> run_publish_command(std::string_view command,
                                            std::span<const std::string> args) {
  // Help anywhere in the arguments wins before any parsing, so "--build -h" shows help rather than
  // a missing-value error.
  if (std::ranges::any_of(args, [](const std::string& a) { return a == "-h" || a == "--help"; }))
    return usage() + "\n";
  auto values = QM_TRY(parse_publish_args(command, args));
  if (command == "publish") {
    // Required keys are checked in this order, and only the first missing one is reported.
    std::string build = QM_TRY(required(values, "build"));
    std::string platform = platform_of(values);
    std::string client = QM_TRY(required(values, "client"));
    std::string cooked = QM_TRY(required(values, "cooked"));
    std::string out = QM_TRY(required(values, "out"));
    auto manifest = QM_TRY(manifest::publish_native(build, platform, client, cooked, out));
    std::uint64_t total = 0;
    // Sums the sizes of the published files for the summary line.
    for (const auto& file : manifest.files) {
      total += file.size;
    }
    return fmt::format("published {} files, {:.1f} MB, for build {} on {}\n", manifest.files.size(),
                       megabytes(total), manifest.build, manifest.platform);
  }
  // Any command other than "publish" takes the publish-launcher path.
  std::string build = QM_TRY(required(values, "build"));
  std::string platform = platform_of(values);
  std::string launcher = QM_TRY(required(values, "launcher"));
  std::string out = QM_TRY(required(values, "out"));
  auto manifest = QM_TRY(manifest::publish_launcher(build, platform, launcher, out));
  return fmt::format("published the launcher, {:.1f} MB, for build {} on {}\n",
                     megabytes(manifest.launcher.size), manifest.build, manifest.platform);
}

}  // namespace qm_launcher
