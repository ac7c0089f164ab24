/*
 * Checks that includes respect the layering of the build's targets. parse_records turns the record
 * text into a vector in which a target's position is its place in the build order, and the code
 * below identifies targets by that position. check_includes maps files to positions through
 * Owners, gets from declared what a target may include, and holds the quoted includes against both
 * the declared set and the order. Reordering the vector would change file ownership as well as
 * what counts as upward.
 */
#include "tools/include_check/include_check.h"

#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

namespace kex_include_check {
namespace {

namespace fs = std::filesystem;

// Empty parts are dropped: "a,,b" gives two parts and an empty text none. That suits lists and
// lines, but not tab-separated fields, where an empty one must keep its place.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

bool is_ours(const std::string& dep) { return dep.rfind("kex_", 0) == 0; }

// A dot counts only after the last slash: "mid/extra.h" gives "mid/extra", while "a.b/c" comes
// back whole.
std::string without_extension(const std::string& path) {
  const auto dot = path.rfind('.');
  const auto slash = path.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path;
  return path.substr(0, dot);
}

std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Which target each file belongs to.
class Owners {
 public:
  explicit Owners(const std::vector<TargetRecord>& targets) {
    for (std::size_t i = 0; i < targets.size(); ++i) {
      for (const auto& source : targets[i].sources) listed_.emplace(source, i);
      for (const auto& source : targets[i].sources) beside_.emplace(without_extension(source), i);
      // Tests and programs do not claim their folder; one defined ahead of the folder's library
      // would otherwise own its loose headers.
      const bool provides_headers = targets[i].kind == "library" || targets[i].kind == "header";
      if (provides_headers) folders_.emplace(targets[i].folder, i);
    }
  }

  std::optional<std::size_t> owner(const std::string& file) const {
    if (auto it = listed_.find(file); it != listed_.end()) return it->second;
    const bool header = file.size() > 2 && file.compare(file.size() - 2, 2, ".h") == 0;
    // A .cc file no target lists belongs to a program the build does not record.
    if (!header && file.size() > 3 && file.compare(file.size() - 3, 3, ".cc") == 0) return std::nullopt;
    // The stem goes before the folder: in the test tree mid/extra.h belongs to kex_mid_extra,
    // although kex_mid holds the folder mid.
    if (auto it = beside_.find(without_extension(file)); header && it != beside_.end()) return it->second;
    // The lookup comes before the test for an empty folder, so a library recorded with an empty
    // folder can still own files. For base/internal/list.def the climb goes from base/internal to
    // base.
    for (std::string folder = parent_of(file);; folder = parent_of(folder)) {
      if (auto it = folders_.find(folder); it != folders_.end()) return it->second;
      if (folder.empty()) return std::nullopt;
    }
  }

 private:
  std::map<std::string, std::size_t> listed_;
  std::map<std::string, std::size_t> beside_;   // first definition wins
  std::map<std::string, std::size_t> folders_;  // first library of the folder
};

// What a target may include: its own link line, and what each entry brings
// along through its public dependencies.
std::set<std::string> declared(const std::vector<TargetRecord>& targets, std::size_t index) {
  std::map<std::string, const TargetRecord*> by_name;
  for (const auto& t : targets) by_name.emplace(t.name, &t);
  std::set<std::string> seen;
  std::vector<std::string> todo;
  for (const auto& d : targets[index].deps) todo.push_back(d);
  for (const auto& d : targets[index].private_deps) todo.push_back(d);
  // From here on only public deps are followed, so another target's private dependency is not
  // passed on. In the test records kex_top_test reaches kex_top, kex_mid and kex_base, but not
  // kex_mid_extra. The insert into seen also ends the walk when dependencies form a cycle.
  while (!todo.empty()) {
    std::string name = todo.back();
    todo.pop_back();
    if (!is_ours(name) || !seen.insert(name).second) continue;
    if (auto it = by_name.find(name); it != by_name.end()) {
      for (const auto& d : it->second->deps) todo.push_back(d);
    }
  }
  return seen;
}

// The quoted includes of a file.
std::vector<std::string> quoted_includes(const fs::path& file) {
  std::vector<std::string> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos || line[i] != '#') continue;
    i = line.find_first_not_of(" \t", i + 1);
    if (i == std::string::npos || line.compare(i, 7, "include") != 0) continue;
    const auto open = line.find('"', i + 7);
    if (open == std::string::npos) continue;
    const auto close = line.find('"', open + 1);
    if (close != std::string::npos) out.push_back(line.substr(open + 1, close - open - 1));
  }
  return out;
}

}  // namespace

std::vector<TargetRecord> parse_records(const std::string& text) {
  std::vector<TargetRecord> records;
  for (const auto& line : split(text, '\n')) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, '\t')) fields.push_back(field);
    // getline yields no field after a final tab, so a record with an empty last list comes out
    // short: kex_base in the tests gives five fields. Filling up to six keeps the indexing below
    // valid.
    fields.resize(6);
    records.push_back({fields[0], fields[1], fields[2], split(fields[3], ','), split(fields[4], ','),
                       split(fields[5], ',')});
  }
  return records;
}

std::vector<Violation> check_includes(const fs::path& root, const std::vector<TargetRecord>& targets) {
  const Owners owners(targets);
  std::vector<std::set<std::string>> allowed;
  for (std::size_t i = 0; i < targets.size(); ++i) allowed.push_back(declared(targets, i));

  // A set, because a listed source is usually found again in its folder, and target folders can
  // coincide or nest. It also makes the report follow path order.
  std::set<std::string> files;
  for (const auto& t : targets) {
    for (const auto& s : t.sources) files.insert(s);
    if (!fs::is_directory(root / t.folder)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root / t.folder)) {
      const auto ext = entry.path().extension();
      if (entry.is_regular_file() && (ext == ".h" || ext == ".cc"))
        files.insert(fs::relative(entry.path(), root).generic_string());
    }
  }

  std::vector<Violation> violations;
  std::map<std::string, std::size_t> index_of;
  for (std::size_t i = 0; i < targets.size(); ++i) index_of.emplace(targets[i].name, i);
  for (std::size_t i = 0; i < targets.size(); ++i) {
    std::vector<std::string> link_line = targets[i].deps;
    link_line.insert(link_line.end(), targets[i].private_deps.begin(), targets[i].private_deps.end());
    for (const auto& dep : link_line) {
      auto it = index_of.find(dep);
      // A higher position means a later definition: kex_base at 0 linking kex_top at 3 is reported
      // even if no file uses the link. Names without a record, such as gtest, are passed over.
      if (it != index_of.end() && it->second > i)
        violations.push_back({targets[i].folder + "/CMakeLists.txt", dep,
                              targets[i].name + " links " + dep + ", which is defined above it"});
    }
  }
  for (const auto& file : files) {
    const auto owner = owners.owner(file);
    if (!owner) continue;
    const TargetRecord& including = targets[*owner];
    for (const auto& include : quoted_includes(root / file)) {
      if (!fs::exists(root / include)) continue;  // not one of our files
      const auto included_owner = owners.owner(include);
      if (!included_owner) {
        violations.push_back({file, include, "belongs to no target"});
        continue;
      }
      // A target's declared set does not normally contain its own name, so without this line its
      // own headers would be reported.
      if (*included_owner == *owner) continue;
      const TargetRecord& included = targets[*included_owner];
      // An include gives at most one violation: an undeclared target is reported as that even when
      // it also lies above, and the order matters only for declared ones.
      if (!allowed[*owner].count(included.name)) {
        violations.push_back(
            {file, include, included.name + ", which " + including.name + " does not declare"});
      } else if (*included_owner > *owner) {
        violations.push_back({file, include, included.name + ", which is defined above " + including.name});
      }
    }
  }
  return violations;
}

}  // namespace kex_include_check
