#include "base/log.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>

#include "base/tests/scoped_env.hpp"

namespace {

using qm::log::Filter;
using qm::log::Level;

struct FilterCase {
  const char* filter;  // null: the variable is unset
  Level level;
  const char* target;
  bool passes;
};

// Each row: the variable's value, an event, and whether it passes.
constexpr FilterCase kFilterCases[] = {
    // Unset, empty and unparsable all give the default: info, GPU core and backend at warn.
    {nullptr, Level::Info, "qm_engine::app", true},
    {nullptr, Level::Debug, "qm_engine::app", false},
    {nullptr, Level::Info, "qm_gpu::core", false},
    {nullptr, Level::Warn, "qm_gpu::core", true},
    {nullptr, Level::Info, "qm_gpu::hal::vulkan", false},
    {nullptr, Level::Info, "qm_gpu", true},
    {"", Level::Info, "qm_launcher", true},
    {"", Level::Info, "qm_gpu::hal", false},
    {"loud", Level::Debug, "qm_launcher", false},
    {"loud", Level::Info, "qm_gpu::core", false},
    {"qm_engine=sometimes", Level::Info, "qm_engine", true},
    {"=debug", Level::Debug, "qm_engine", false},
    {"qm engine=debug", Level::Debug, "qm engine", false},
    // A bare level replaces the whole default, GPU modules included.
    {"debug", Level::Debug, "qm_gpu::core", true},
    {"debug", Level::Trace, "qm_launcher", false},
    {"TRACE", Level::Trace, "qm_launcher", true},
    {"off", Level::Error, "qm_launcher", false},
    // Targets: the most specific match wins, sub-modules included, siblings not.
    {"warn,qm_engine=debug", Level::Debug, "qm_engine::threads", true},
    {"warn,qm_engine=debug", Level::Info, "qm_render", false},
    {"warn,qm_engine=debug", Level::Debug, "qm_engine_tools", false},
    {"qm_render=trace,qm_render::streaming=error", Level::Warn, "qm_render::streaming::world",
     false},
    {"qm_render=trace,qm_render::streaming=error", Level::Trace, "qm_render::lights", true},
    {"qm_render::streaming=error,qm_render=trace", Level::Warn, "qm_render::streaming", false},
    // Only targets named: everything else keeps errors only.
    {"qm_launcher=info", Level::Error, "qm_engine", true},
    {"qm_launcher=info", Level::Warn, "qm_engine", false},
    {"qm_gpu=off", Level::Error, "qm_gpu::hal", false},
    // White space and a trailing comma are tolerated; a later directive for the same target wins.
    {" info , qm_ui = debug ,", Level::Debug, "qm_ui::tree", true},
    {"qm_ui=debug,qm_ui=warn", Level::Info, "qm_ui", false},
};

TEST(LogFilter, Table) {
  for (const FilterCase& c : kFilterCases) {
    const Filter filter = Filter::from_variable(c.filter);
    EXPECT_EQ(filter.enabled(c.level, c.target), c.passes)
        << "filter=" << (c.filter ? c.filter : "(unset)")
        << " level=" << qm::log::level_name(c.level) << " target=" << c.target;
  }
}

TEST(LogFilter, ParseRefusesWithoutFallingBack) {
  EXPECT_FALSE(Filter::parse("verbose").has_value());
  EXPECT_FALSE(Filter::parse(",").has_value());
  EXPECT_FALSE(Filter::parse("a=b=c").has_value());
  EXPECT_TRUE(Filter::parse("a::b=warn").has_value());
}

TEST(LogFormat, FieldsAndQuoting) {
  EXPECT_EQ(qm::log::format_event(Level::Info, "qm_engine::threads", "threads started",
                                  {{"cores", 8}, {"jobs", 3}}, false),
            " INFO qm_engine::threads: threads started cores=8 jobs=3");
  EXPECT_EQ(qm::log::format_event(Level::Warn, "qm_launcher", "installing the launcher",
                                  {{"error", "disk full: no space"}, {"path", ""}, {"q", "a\"b\n"}},
                                  false),
            " WARN qm_launcher: installing the launcher error=\"disk full: no space\" path=\"\" "
            "q=\"a\\\"b\\n\"");
}

// Outside text in a message (a path from a server, say) cannot retitle, clear or recolour the
// terminal, and the event stays one line; the colour codes are the logger's own.
TEST(LogFormat, ControlCharactersInTheMessageAreShownEscaped) {
  const std::string message = std::string("removing /i/\x1b]0;owned\x07\x1b[2J\nx\0y", 30);
  EXPECT_EQ(qm::log::format_event(Level::Warn, "qm_launcher", message, {}, false),
            " WARN qm_launcher: removing /i/\\u{1b}]0;owned\\u{7}\\u{1b}[2J\\u{a}x\\u{0}y");
  EXPECT_EQ(qm::log::format_event(Level::Warn, "qm_launcher", message, {}, true),
            "\x1b[33m WARN\x1b[0m \x1b[2mqm_launcher:\x1b[0m removing "
            "/i/\\u{1b}]0;owned\\u{7}\\u{1b}[2J\\u{a}x\\u{0}y");
}

using qm::testing::ScopedEnv;

TEST(LogOutput, NoColorTurnsColourOff) {
  for (const auto& [value, colour] :
       {std::pair<const char*, bool>{nullptr, true}, {"1", false}, {"", true}}) {
    ScopedEnv env("NO_COLOR", value);
    ScopedEnv filter(qm::log::kFilterVariable, "debug");
    const qm::log::Options options = qm::log::options_from_environment();
    EXPECT_EQ(options.colour, colour) << (value ? value : "(unset)");

    // A stream given to the logger is never a terminal: its lines are plain whatever the
    // environment wants.
    std::ostringstream out;
    qm::log::Options captured = options;
    captured.out = &out;
    EXPECT_FALSE(qm::log::colours_lines(captured));
    qm::log::install(captured);
    QM_DEBUG("qm_test", "hello", {"n", 1});
    QM_TRACE("qm_test", "dropped");
    const std::string line = out.str();
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    EXPECT_EQ(line.find("dropped"), std::string::npos);
    EXPECT_TRUE(line.ends_with("\n")) << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
    // 2026-12-14T13:46:37.120482Z DEBUG qm_test: hello n=1
    EXPECT_EQ(line.substr(26), "Z DEBUG qm_test: hello n=1\n") << line;
    EXPECT_EQ(line[4], '-');
    EXPECT_EQ(line[10], 'T');
  }
  qm::log::install(qm::log::options_from_environment());
}

// Standard output pointed at `fd` for the scope, and back when dropped.
class StdoutTo {
 public:
  explicit StdoutTo(int fd) : saved_(::dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    ::dup2(fd, STDOUT_FILENO);
  }
  StdoutTo(const StdoutTo&) = delete;
  StdoutTo& operator=(const StdoutTo&) = delete;
  ~StdoutTo() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

std::string read_some(int fd) {
  std::string text;
  char buffer[4096];
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  while (::poll(&p, 1, 200) > 0 && (p.revents & POLLIN) != 0) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// What the process-wide logger, set up from the environment as a program sets it up, writes to
// standard output when that is a pipe, a file or a terminal. A terminal in a shell that asks for
// colour (TERM=xterm, NO_COLOR unset) gets it; a pipe or a file never does, so a test or a log
// file reads plain text whatever environment the program inherits.
TEST(LogOutput, ColourOnlyWhereAPersonReadsATerminal) {
  enum class Target { Pipe, File, Terminal };
  struct Case {
    Target target;
    const char* no_color;
    bool coloured;
  };
  const Case cases[] = {
      {Target::Pipe, nullptr, false},    {Target::Pipe, "1", false},
      {Target::File, nullptr, false},    {Target::File, "", false},
      {Target::Terminal, nullptr, true}, {Target::Terminal, "", true},
      {Target::Terminal, "1", false},
  };
  ScopedEnv term("TERM", "xterm");
  ScopedEnv filter(qm::log::kFilterVariable, "info");
  for (const Case& c : cases) {
    ScopedEnv env("NO_COLOR", c.no_color);
    int write_end = -1;
    int read_end = -1;
    std::string file_path;
    switch (c.target) {
      case Target::Pipe: {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        read_end = fds[0];
        write_end = fds[1];
        break;
      }
      case Target::File: {
        char name[] = "/tmp/qm-log-test-XXXXXX";
        write_end = ::mkstemp(name);
        ASSERT_GE(write_end, 0);
        file_path = name;
        break;
      }
      case Target::Terminal: {
        read_end = ::posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(read_end, 0);
        ASSERT_EQ(::grantpt(read_end), 0);
        ASSERT_EQ(::unlockpt(read_end), 0);
        write_end = ::open(::ptsname(read_end), O_RDWR | O_NOCTTY);
        ASSERT_GE(write_end, 0);
        break;
      }
    }
    {
      StdoutTo redirected(write_end);
      qm::log::install(qm::log::options_from_environment());
      QM_INFO("qm_test", "hello", {"n", 1});
      qm::log::install({.colour = false});
    }
    ::close(write_end);
    std::string text;
    if (c.target == Target::File) {
      std::ifstream in(file_path, std::ios::binary);
      text.assign(std::istreambuf_iterator<char>(in), {});
      std::filesystem::remove(file_path);
    } else {
      text = read_some(read_end);
      ::close(read_end);
    }
    const char* names[] = {"a pipe", "a file", "a terminal"};
    const std::string name = std::string(names[static_cast<int>(c.target)]) + ", NO_COLOR " +
                             (c.no_color ? "\"" + std::string(c.no_color) + "\"" : "unset");
    EXPECT_NE(text.find("qm_test"), std::string::npos) << name << ": " << text;
    EXPECT_EQ(text.find('\x1b') != std::string::npos, c.coloured) << name << ": " << text;
    if (!c.coloured) {
      EXPECT_NE(text.find(" INFO qm_test: hello n=1"), std::string::npos) << name << ": " << text;
    }
  }
  qm::log::install(qm::log::options_from_environment());
}

}  // namespace
