#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "launcher/command_line.hpp"
#include "launcher/files/ops.hpp"
#include "launcher/publish.hpp"
#include "launcher/tests/test_support.hpp"

namespace qm_launcher::manifest {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;

std::string sha_of(const std::string& content, const fs::path& scratch) {
  fs::path p = scratch / ".digest";
  write_file(p, content);
  auto d = files::sha256_file(p);
  fs::remove(p);
  return d->sha256;
}

std::vector<std::string> object_names(const fs::path& objects) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(objects)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The manifest of the fixture below, as publish must write it.
constexpr const char* kExpectedManifest = R"({
  "build": "b7",
  "platform": "linux-x64",
  "client": "cindral",
  "files": [
    {
      "path": "cindral",
      "url": "../objects/aab1fc1a27775600cbc65b381bef6d2558488de57d58a48c0242fc7beb6ecfc4",
      "size": 14,
      "sha256": "aab1fc1a27775600cbc65b381bef6d2558488de57d58a48c0242fc7beb6ecfc4"
    },
    {
      "path": "cooked/A.bin",
      "url": "../objects/aee610558292023758a4229ddcf75f167c9904313a83cf795232ed7f7e2131c9",
      "size": 5,
      "sha256": "aee610558292023758a4229ddcf75f167c9904313a83cf795232ed7f7e2131c9"
    },
    {
      "path": "cooked/a/deeper/y.bin",
      "url": "../objects/a1fce4363854ff888cff4b8e7875d600c2682390412a8cf79b37d0b11148b0fa",
      "size": 1,
      "sha256": "a1fce4363854ff888cff4b8e7875d600c2682390412a8cf79b37d0b11148b0fa"
    },
    {
      "path": "cooked/a/x.bin",
      "url": "../objects/a4d26868017c0ccffe2efe50944ef4211834660cca834c6e9f86dec6a88246fa",
      "size": 6,
      "sha256": "a4d26868017c0ccffe2efe50944ef4211834660cca834c6e9f86dec6a88246fa"
    },
    {
      "path": "cooked/b.bin",
      "url": "../objects/a4d26868017c0ccffe2efe50944ef4211834660cca834c6e9f86dec6a88246fa",
      "size": 6,
      "sha256": "a4d26868017c0ccffe2efe50944ef4211834660cca834c6e9f86dec6a88246fa"
    },
    {
      "path": "cooked/manifest.json",
      "url": "../objects/44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a",
      "size": 2,
      "sha256": "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a"
    }
  ]
}
)";

class Publish : public testing::Test {
 protected:
  void SetUp() override {
    client_ = dir_.path() / "bin" / "cindral";
    cooked_ = dir_.path() / "cooked";
    out_ = dir_.path() / "out";
    write_file(client_, "client program");
    write_file(cooked_ / "manifest.json", "{}");
    write_file(cooked_ / "b.bin", "shared");
    write_file(cooked_ / "A.bin", "upper");
    write_file(cooked_ / "a" / "x.bin", "shared");
    write_file(cooked_ / "a" / "deeper" / "y.bin", "y");
    fs::create_directories(cooked_ / "empty");
  }

  ScratchDir dir_;
  fs::path client_, cooked_, out_;
};

TEST_F(Publish, WritesObjectsAndTheExactManifest) {
  auto m = publish_native("b7", "linux-x64", client_, cooked_, out_);
  ASSERT_TRUE(m.has_value()) << m.error().to_string();

  std::vector<std::string> paths;
  for (const File& f : m->files) {
    paths.push_back(f.path);
  }
  EXPECT_EQ(paths,
            (std::vector<std::string>{"cindral", "cooked/A.bin", "cooked/a/deeper/y.bin",
                                      "cooked/a/x.bin", "cooked/b.bin", "cooked/manifest.json"}));
  const fs::path scratch = dir_.path();
  std::string shared = sha_of("shared", scratch);
  EXPECT_EQ(m->files[3].url, "../objects/" + shared);
  EXPECT_EQ(m->files[4].url, "../objects/" + shared);
  EXPECT_EQ(m->files[0].size, 14u);
  EXPECT_EQ(m->client, "cindral");

  // One object per distinct content, each holding that content.
  std::vector<std::string> expected_objects = {sha_of("client program", scratch),
                                               sha_of("upper", scratch), sha_of("y", scratch),
                                               shared, sha_of("{}", scratch)};
  std::sort(expected_objects.begin(), expected_objects.end());
  EXPECT_EQ(object_names(out_ / "objects"), expected_objects);
  EXPECT_EQ(read_file(out_ / "objects" / shared), "shared");

  std::string text = read_file(out_ / "linux-x64" / "manifest.json");
  EXPECT_EQ(text, kExpectedManifest);
  EXPECT_EQ(*NativeManifest::parse(text), *m);
}

TEST_F(Publish, SecondRunCopiesNothingAndWritesTheSameText) {
  ASSERT_TRUE(publish_native("b7", "p", client_, cooked_, out_).has_value());
  std::string first = read_file(out_ / "p" / "manifest.json");
  // Stored objects are left alone: a rewrite would give each a new inode.
  auto inodes = [&] {
    std::vector<std::pair<std::string, ino_t>> out;
    for (const auto& e : fs::directory_iterator(out_ / "objects")) {
      struct stat st {};
      ::stat(e.path().c_str(), &st);
      out.emplace_back(e.path().filename().string(), st.st_ino);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  auto before = inodes();
  ASSERT_TRUE(publish_native("b7", "p", client_, cooked_, out_).has_value());
  EXPECT_EQ(inodes(), before);
  EXPECT_EQ(read_file(out_ / "p" / "manifest.json"), first);
}

TEST_F(Publish, APartialObjectIsReplacedAndATemporaryOneIgnored) {
  std::string y = sha_of("y", dir_.path());
  std::string client_sha = sha_of("client program", dir_.path());
  // What an interrupted copy may leave: a short file under the final name, and a temporary.
  write_file(out_ / "objects" / client_sha, "client");
  write_file(out_ / "objects" / ("." + y + ".tmp-1-0"), "");
  ASSERT_TRUE(publish_native("b", "p", client_, cooked_, out_).has_value());
  EXPECT_EQ(read_file(out_ / "objects" / client_sha), "client program");
  EXPECT_EQ(read_file(out_ / "objects" / y), "y");
}

TEST_F(Publish, CookedFolderMustHoldItsManifest) {
  fs::rename(cooked_ / "manifest.json", cooked_ / "Manifest.json");
  auto m = publish_native("b", "p", client_, cooked_, out_);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().to_string(), cooked_.string() + " has no manifest.json");
  EXPECT_FALSE(fs::exists(out_ / "p"));
}

TEST_F(Publish, RuleBreachesStopBeforeTheManifest) {
  write_file(cooked_ / "X.bin", "1");
  write_file(cooked_ / "x.bin", "2");
  auto twice = publish_native("b", "p", client_, cooked_, out_);
  EXPECT_EQ(twice.error().to_string(), "cooked/x.bin is listed twice");
  EXPECT_FALSE(fs::exists(out_ / "p" / "manifest.json"));

  fs::remove(cooked_ / "X.bin");
  write_file(dir_.path() / "manifest.json", "client named like the record");
  auto record = publish_native("b", "p", dir_.path() / "manifest.json", cooked_, out_);
  EXPECT_EQ(record.error().to_string(), "manifest.json is the install's own record");
  // Its object was stored all the same.
  EXPECT_TRUE(fs::exists(out_ / "objects" / sha_of("client named like the record", dir_.path())));
}

TEST_F(Publish, InputErrorsNameTheirPaths) {
  auto no_name = publish_native("b", "p", dir_.path() / "bin" / "..", cooked_, out_);
  EXPECT_EQ(no_name.error().to_string(), (dir_.path() / "bin" / "..").string() + ": no file name");
  EXPECT_TRUE(fs::is_directory(out_ / "objects"));
  EXPECT_TRUE(fs::is_empty(out_ / "objects"));

  auto missing_client = publish_native("b", "p", dir_.path() / "nope", cooked_, out_);
  EXPECT_EQ(missing_client.error().to_string(),
            "opening " + (dir_.path() / "nope").string() + ": No such file or directory");

  auto missing_cooked = publish_native("b", "p", client_, dir_.path() / "nocooked", out_);
  EXPECT_EQ(missing_cooked.error().to_string(),
            "reading " + (dir_.path() / "nocooked").string() + ": No such file or directory");
}

TEST_F(Publish, AnUnopenableCookedFileIsNamed) {
  // A link to nothing is listed like a file and cannot be opened.
  fs::create_symlink(dir_.path() / "gone", cooked_ / "a" / "link");
  auto m = publish_native("b", "p", client_, cooked_, out_);
  EXPECT_EQ(m.error().to_string(),
            "opening " + (cooked_ / "a/link").string() + ": No such file or directory");
}

TEST_F(Publish, ANonUtf8NameIsRefused) {
  write_file(cooked_ / "bad\xFF", "x");
  auto m = publish_native("b", "p", client_, cooked_, out_);
  EXPECT_EQ(m.error().to_string(), cooked_.string() + "/bad\xEF\xBF\xBD: not UTF-8");
}

TEST_F(Publish, LinksAreListedNotFollowed) {
  fs::create_directory_symlink(cooked_ / "a", cooked_ / "link");
  std::vector<std::string> names;
  ASSERT_TRUE(collect_files(cooked_, "", names).has_value());
  EXPECT_EQ(names, (std::vector<std::string>{"A.bin", "a/deeper/y.bin", "a/x.bin", "b.bin", "link",
                                             "manifest.json"}));
}

TEST_F(Publish, LauncherAndNativeShareTheStore) {
  ASSERT_TRUE(publish_native("b", "p", client_, cooked_, out_).has_value());
  write_file(dir_.path() / "qm-launcher", "shared");
  auto l = publish_launcher("L1", "p", dir_.path() / "qm-launcher", out_);
  ASSERT_TRUE(l.has_value()) << l.error().to_string();
  EXPECT_EQ(l->launcher.path, "qm-launcher");
  EXPECT_EQ(l->launcher.url, "../objects/" + sha_of("shared", dir_.path()));
  // The later command's manifest replaces the earlier one's.
  EXPECT_EQ(read_file(out_ / "p" / "manifest.json"), l->to_json());
  EXPECT_EQ(object_names(out_ / "objects").size(), 5u);
}

TEST(FileName, LastComponentOrRefusal) {
  struct Case {
    const char* path;
    const char* expected;
  };
  for (const Case& c :
       {Case{"a/b/client", "client"}, Case{"client", "client"}, Case{"a/dir/", "dir"},
        Case{"a/dir/.", "dir"}, Case{"/", "/: no file name"}, Case{"a/..", "a/..: no file name"},
        Case{"..", "..: no file name"}, Case{".", ".: no file name"}, Case{"", ": no file name"},
        Case{"a/\xFF", "a/\xEF\xBF\xBD: no file name"}}) {
    auto r = file_name(c.path);
    EXPECT_EQ(r ? *r : r.error().to_string(), c.expected) << c.path;
  }
}

TEST(ByFileName, BytewiseOrder) {
  fs::directory_entry upper(fs::path("x/B")), lower(fs::path("y/a")), dotted(fs::path("a.b")),
      plain(fs::path("z/a"));
  EXPECT_TRUE(by_file_name(upper, lower));
  EXPECT_FALSE(by_file_name(lower, upper));
  EXPECT_TRUE(by_file_name(plain, dotted));
}

// ---- The command's line --------------------------------------------------------------------

TEST(PublishCommand, PrintsItsLineAndDefaultsThePlatform) {
  ScratchDir dir;
  write_file(dir.path() / "client", std::string(1'250'000, 'c'));
  write_file(dir.path() / "cooked" / "manifest.json", std::string(100'000, 'm'));
  std::vector<std::string> args = {"--build",  "b9",
                                   "--client", (dir.path() / "client").string(),
                                   "--cooked", (dir.path() / "cooked").string(),
                                   "--out",    (dir.path() / "out").string(),
                                   "--frob",   "ignored"};
  auto line = run_publish_command("publish", args);
  ASSERT_TRUE(line.has_value()) << line.error().to_string();
  EXPECT_EQ(*line, "published 2 files, 1.4 MB, for build b9 on linux-x64\n");
  EXPECT_TRUE(fs::exists(dir.path() / "out" / "linux-x64" / "manifest.json"));

  std::vector<std::string> launcher_args = {"--build",    "L",
                                            "--launcher", (dir.path() / "client").string(),
                                            "--out",      (dir.path() / "out").string(),
                                            "--platform", "windows-x64"};
  EXPECT_EQ(*run_publish_command("publish-launcher", launcher_args),
            "published the launcher, 1.2 MB, for build L on windows-x64\n");

  std::vector<std::string> missing = {"--build", "b", "--out", "o"};
  EXPECT_EQ(run_publish_command("publish-launcher", missing).error().to_string(),
            "publish needs --launcher\n\n" + usage());
  EXPECT_EQ(run_publish_command("publish", missing).error().to_string(),
            "publish needs --client\n\n" + usage());
}

}  // namespace
}  // namespace qm_launcher::manifest
