#include "render/tests/standin_shaders.hpp"

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace qm_render::testing {
namespace {

std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable file throws rather than yielding empty text.
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Owns the names and texts the tables point into.
struct Library {
  // A deque does not move its elements on emplace_back, so every view returned by keep stays valid
  // as more strings arrive; a vector could reallocate and leave them dangling.
  std::deque<std::string> strings;
  std::vector<shaders::ShaderFile> files;
  // This is a deque for the same reason, so a program's list of file views stays put when later
  // lists are added.
  std::deque<std::vector<std::string_view>> program_files;
  std::vector<shaders::ShaderProgram> programs;

  std::string_view keep(std::string s) { return strings.emplace_back(std::move(s)); }
  bool has_file(std::string_view name) const {
    for (const auto& f : files)
      if (f.name == name) return true;
    return false;
  }
  void add_program(std::string_view name, const std::vector<std::string>& names) {
    auto& list = program_files.emplace_back();
    for (const auto& n : names) list.push_back(keep(n));
    for (auto& p : programs) {
      if (p.name == name) {
        // An existing program keeps its name and gets the new file list in place.
        p.files = list;
        return;
      }
    }
    programs.push_back({keep(std::string(name)), list});
  }
  shaders::ShaderTables tables() const { return {.files = files, .programs = programs}; }
};

std::unique_ptr<Library> load() {
  auto lib = std::make_unique<Library>();
  std::vector<std::filesystem::path> paths;
  for (const auto& entry : std::filesystem::directory_iterator(QM_RENDER_STANDIN_DIR))
    if (entry.path().extension() == ".wgsl") paths.push_back(entry.path());
  // Sorting makes file order independent of the order the directory iterator yields.
  std::sort(paths.begin(), paths.end());
  for (const auto& path : paths) {
    const std::string_view name = lib->keep(path.stem().string());
    const std::string_view text = lib->keep(read(path));
    lib->files.push_back({name, text});
  }
  // The built-in composition, for the programs whose files all have stand-ins.
  std::istringstream table(read(std::filesystem::path(QM_RENDER_SHADER_DIR) / "programs.txt"));
  std::string line;
  while (std::getline(table, line)) {
    // Blank lines and lines starting with # are skipped. Otherwise the first word is the program
    // name and the rest are its files.
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string name, file;
    std::vector<std::string> names;
    words >> name;
    bool complete = true;
    while (words >> file) {
      complete = complete && lib->has_file(file);
      names.push_back(file);
    }
    if (complete && !names.empty()) lib->add_program(name, names);
  }
  return lib;
}

std::deque<std::unique_ptr<Library>>& variants() {
  // Every Library made by standin_tables_with stays here until exit, because the tables returned
  // from it point into its storage.
  static std::deque<std::unique_ptr<Library>> all;
  return all;
}

}  // namespace

const shaders::ShaderTables& standin_tables() {
  static const std::unique_ptr<Library> lib = load();
  static const shaders::ShaderTables tables = lib->tables();
  return tables;
}

shaders::ShaderTables standin_tables_with(std::string_view program,
                                          std::vector<std::string> files) {
  auto& lib = variants().emplace_back(load());
  lib->add_program(program, files);
  return lib->tables();
}

std::string standin_file(std::string_view name) {
  return read(std::filesystem::path(QM_RENDER_STANDIN_DIR) / (std::string(name) + ".wgsl"));
}

}  // namespace qm_render::testing
