// The include check: every quoted #include of a file of ours names a header
// of a library that the including target declares on its link line, directly
// or through the public dependencies of what it declares, and that sits below
// it: defined earlier in the build, whose top-level list runs lowest first.
//
// The build writes one record per target of ours (kex_record_target in
// cmake/kex.cmake), in definition order. A file belongs to the target that
// lists it as a source; a header without one to the target of its .cc file
// beside it; any other file (a header, a .def list) to the first library
// defined in its folder or the nearest folder above it that has one. A .cc
// file no target lists is not checked.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kex_include_check {

struct TargetRecord {
  std::string name;
  std::string kind;                       // library, header, test, program, benchmark, fuzzer
  std::string folder;                     // where it is defined, relative to the repository root
  std::vector<std::string> sources;       // relative to the repository root
  std::vector<std::string> deps;          // public (for a library) or all (for a program)
  std::vector<std::string> private_deps;  // a library's private link line
};

// One record per line: name, kind, folder, sources, deps, private deps,
// separated by tabs; the lists by commas.
std::vector<TargetRecord> parse_records(const std::string& text);

struct Violation {
  std::string file;     // the including file
  std::string include;  // what it includes
  std::string text;     // what is wrong
};

// Checks every .h and .cc file under `root` that belongs to a target.
std::vector<Violation> check_includes(const std::filesystem::path& root,
                                      const std::vector<TargetRecord>& targets);

}  // namespace kex_include_check
