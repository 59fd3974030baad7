#include "launcher/publish.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "launcher/files/ops.hpp"
#include "launcher/utf8.hpp"
#include "platform/os/replace.hpp"

namespace qm_launcher::manifest {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kObjects = "objects";

qm::Result<void> create_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  return files::check(ec);
}

}  // namespace

qm::Result<std::string> file_name(const fs::path& path) {
  std::string_view text = path.native();
  // A trailing "/" or "/." names the folder before it, as the path's last component.
  for (;;) {
    if (text.size() > 1 && text.ends_with('/')) {
      text.remove_suffix(1);
    } else if (text.size() > 2 && text.ends_with("/.")) {
      text.remove_suffix(2);
    } else {
      break;
    }
  }
  std::size_t slash = text.rfind('/');
  std::string_view last = slash == std::string_view::npos ? text : text.substr(slash + 1);
  if (last.empty() || last == "." || last == ".." || !utf8::valid(last)) {
    return qm::fail(fmt::format("{}: no file name", utf8::lossy(path.native())));
  }
  return std::string(last);
}

bool by_file_name(const fs::directory_entry& a, const fs::directory_entry& b) {
  // std::string compares as unsigned bytes (char_traits<char>::compare is memcmp).
  return a.path().filename().native() < b.path().filename().native();
}

qm::Result<void> collect_files(const fs::path& folder, std::string_view prefix,
                               std::vector<std::string>& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    return files::context_reading(qm::Result<void>(std::unexpected(files::system_error(ec))),
                                  folder);
  }
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      return std::unexpected(files::system_error(ec));
    }
    entries.push_back(*it);
  }
  if (ec) {
    return std::unexpected(files::system_error(ec));
  }
  std::sort(entries.begin(), entries.end(), by_file_name);
  for (const fs::directory_entry& entry : entries) {
    std::string name = entry.path().filename().native();
    if (!utf8::valid(name)) {
      return qm::fail(fmt::format("{}: not UTF-8", utf8::lossy(entry.path().native())));
    }
    std::string relative = std::string(prefix) + name;
    // A link is listed as itself, never followed: it could lead out of the folder or round
    // in a loop.
    std::error_code type_ec;
    bool folder_entry = entry.is_directory(type_ec) && !entry.is_symlink(type_ec);
    if (folder_entry) {
      QM_TRY(collect_files(entry.path(), relative + "/", out));
    } else {
      out.push_back(std::move(relative));
    }
  }
  return {};
}

qm::Result<File> store_object(const fs::path& objects, std::string path, const fs::path& source) {
  files::FileDigest digest = QM_TRY(files::sha256_file(source));
  fs::path place = objects / digest.sha256;
  std::error_code ec;
  fs::file_status status = fs::symlink_status(place, ec);
  bool keep = !ec && fs::is_regular_file(status) && fs::file_size(place, ec) == digest.size && !ec;
  if (!keep) {
    // A temporary name first, then a rename: an object under its final name is always whole.
    // The flush to disk is left to one sync of the whole store before the manifest is
    // written, which costs far less than one per object.
    auto copied = files::check(qm_os::replace_file_with_copy(source, place, {.flush = false}));
    QM_TRY(files::context_copying(std::move(copied), source));
  }
  return File{
      .path = std::move(path),
      .url = fmt::format("../{}/{}", kObjects, digest.sha256),
      .size = digest.size,
      .sha256 = std::move(digest.sha256),
  };
}

qm::Result<NativeManifest> publish_native(std::string_view build, std::string_view platform,
                                          const fs::path& client, const fs::path& cooked,
                                          const fs::path& out) {
  fs::path objects = out / kObjects;
  QM_TRY(create_folder(objects));
  std::string client_name = QM_TRY(file_name(client));
  NativeManifest manifest{.build = std::string(build),
                          .platform = std::string(platform),
                          .client = client_name,
                          .files = {}};
  manifest.files.push_back(QM_TRY(store_object(objects, client_name, client)));

  std::vector<std::string> names;
  QM_TRY(collect_files(cooked, "", names));
  if (std::find(names.begin(), names.end(), kRecordName) == names.end()) {
    return qm::fail(fmt::format("{} has no {}", cooked.string(), kRecordName));
  }
  for (const std::string& name : names) {
    manifest.files.push_back(QM_TRY(store_object(objects, "cooked/" + name, cooked / name)));
  }
  QM_TRY(manifest.validate());
  // The manifest may only point at objects that would survive a power loss.
  QM_TRY(files::check(qm_os::sync_file_system(objects)));

  fs::path folder = out / platform;
  QM_TRY(create_folder(folder));
  QM_TRY(files::write_text(folder / kRecordName, manifest.to_json()));
  return manifest;
}

qm::Result<LauncherManifest> publish_launcher(std::string_view build, std::string_view platform,
                                              const fs::path& launcher, const fs::path& out) {
  fs::path objects = out / kObjects;
  QM_TRY(create_folder(objects));
  std::string name = QM_TRY(file_name(launcher));
  LauncherManifest manifest{
      .build = std::string(build),
      .platform = std::string(platform),
      .launcher = QM_TRY(store_object(objects, name, launcher)),
  };
  QM_TRY(check_entry(manifest.launcher));
  QM_TRY(files::check(qm_os::sync_file_system(objects)));

  fs::path folder = out / platform;
  QM_TRY(create_folder(folder));
  QM_TRY(files::write_text(folder / kRecordName, manifest.to_json()));
  return manifest;
}

}  // namespace qm_launcher::manifest
