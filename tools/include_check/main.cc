// kex_include_check RECORDS ROOT: checks every include of the tree at ROOT
// against the targets the build recorded in RECORDS (see include_check.h);
// lists each violation and exits with 1 when there is one.
#include <fstream>
#include <iostream>
#include <sstream>

#include "tools/include_check/include_check.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: kex_include_check RECORDS ROOT\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::cerr << "kex_include_check: cannot read " << argv[1] << "\n";
    return 2;
  }
  std::ostringstream text;
  text << in.rdbuf();
  const auto targets = kex_include_check::parse_records(text.str());
  const auto violations = kex_include_check::check_includes(argv[2], targets);
  for (const auto& v : violations) std::cout << v.file << ": " << v.include << ": " << v.text << "\n";
  std::cout << "include check: " << targets.size() << " targets, " << violations.size() << " violations\n";
  return violations.empty() ? 0 : 1;
}
