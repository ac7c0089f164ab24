// The include check against a small tree: the lowest library "base", "mid"
// above it (two targets in one folder), "top" above both.
#include "tools/include_check/include_check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>

namespace kex_include_check {
namespace {

namespace fs = std::filesystem;

// Writes the given files, keyed by path relative to root, into a fresh temporary directory that
// lasts as long as the object.
struct Tree {
  fs::path root;
  explicit Tree(const std::map<std::string, std::string>& files) {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kex-include-check-XXXXXX";
    root = mkdtemp(tmpl);
    for (const auto& [path, text] : files) {
      fs::create_directories((root / path).parent_path());
      // The stream is a temporary, closed at the end of the statement, so the text is on disk
      // before a check reads it.
      std::ofstream(root / path) << text;
    }
  }
  ~Tree() { fs::remove_all(root); }
};

// Line order is build order, from kex_base at 0 to kex_top_test at 4. Two tabs in a row hold the
// place of an empty list: kex_mid_extra has no public deps, and its kex_mid is private.
const char* const kRecords =
    "kex_base\tlibrary\tbase\tbase/base.cc\t\t\n"
    "kex_mid\tlibrary\tmid\tmid/mid.cc\tkex_base\t\n"
    "kex_mid_extra\tlibrary\tmid\tmid/extra.cc\t\tkex_mid\n"
    "kex_top\tlibrary\ttop\ttop/top.cc\tkex_mid\tkex_mid_extra\n"
    "kex_top_test\ttest\ttop\ttop/top_test.cc\tkex_top\t\n";

// The tree with `file` replaced by `text`.
std::vector<Violation> check_with(const std::string& file, const std::string& text,
                                  const std::string& records = kRecords) {
  std::map<std::string, std::string> files = {
      {"base/base.h", ""},
      {"base/base.cc", "#include \"base/base.h\"\n"},
      {"base/internal/list.def", ""},
      {"mid/mid.h", "#include \"base/base.h\"\n"},
      {"mid/mid.cc", "#include \"mid/mid.h\"\n#include \"base/internal/list.def\"\n"},
      {"mid/extra.h", "#include \"mid/mid.h\"\n"},
      {"mid/extra.cc", "#include \"mid/extra.h\"\n"},
      {"top/top.h", "#include \"mid/mid.h\"\n#include <vector>\n#include \"not/ours.h\"\n"},
      {"top/top.cc", "#include \"top/top.h\"\n#include \"base/base.h\"\n"},
      {"top/top_test.cc", "#include \"top/top.h\"\n"},
  };
  // Replaces the text of a path listed above, or adds the file if the path is new.
  files[file] = text;
  // The tree must stay alive through check_includes, which reads the files from disk; the
  // violations returned hold their own strings.
  Tree tree(files);
  return check_includes(tree.root, parse_records(records));
}

// Flattens violations to "file: include: text", so that a failed comparison prints readable lines.
std::vector<std::string> texts(const std::vector<Violation>& violations) {
  std::vector<std::string> out;
  for (const auto& v : violations) out.push_back(v.file + ": " + v.include + ": " + v.text);
  return out;
}

// The whole list is compared, so a case also fails on an unexpected extra violation. The upward
// include from base/base.cc expects only the "does not declare" text: kex_base has no deps, and
// that finding takes precedence over the order.
TEST(IncludeCheck, DeclaredDownwardIncludesPassAndEveryOtherIsNamed) {
  struct Case {
    const char* what;
    std::string file, text;
    std::vector<std::string> expected;
  } cases[] = {
      {"the tree as it is (through a public dependency, a .def file, quotes that are not ours)",
       "top/top.cc",
       "#include \"top/top.h\"\n#include \"base/base.h\"\n",
       {}},
      {"an upward include",
       "base/base.cc",
       "#include \"top/top.h\"\n",
       {"base/base.cc: top/top.h: kex_top, which kex_base does not declare"}},
      {"a header is checked as part of its library",
       "base/base.h",
       "#include \"mid/mid.h\"\n",
       {"base/base.h: mid/mid.h: kex_mid, which kex_base does not declare"}},
      {"an undeclared include",
       "mid/mid.cc",
       "#include \"mid/extra.h\"\n",
       {"mid/mid.cc: mid/extra.h: kex_mid_extra, which kex_mid does not declare"}},
      {"a private dependency serves its library", "top/top.cc", "#include \"mid/extra.h\"\n", {}},
      {"a private dependency is not passed on",
       "top/top_test.cc",
       "#include \"mid/extra.h\"\n",
       {"top/top_test.cc: mid/extra.h: kex_mid_extra, which kex_top_test does not declare"}},
      {"a public dependency is passed on", "top/top_test.cc", "#include \"base/base.h\"\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts(check_with(c.file, c.text)), c.expected) << c.what;
}

TEST(IncludeCheck, DeclaringAnUpwardLibraryIsNamedToo) {
  // base declares top and includes it: both the link and the include point up.
  std::string records = kRecords;
  // The 14 characters replaced are the 12 of the path and two tabs. The new text puts kex_top
  // between the tabs, which makes it a public dependency.
  records.replace(records.find("base/base.cc\t\t"), 14, "base/base.cc\tkex_top\t");
  auto violations = texts(check_with("base/base.cc", "#include \"top/top.h\"\n", records));
  // Link violations come before include violations. The changed record also closes a cycle from
  // base through top and mid back to base, so this covers the end of the dependency walk too.
  EXPECT_EQ(violations, (std::vector<std::string>{
                            "base/CMakeLists.txt: kex_top: kex_base links kex_top, which is defined above it",
                            "base/base.cc: top/top.h: kex_top, which is defined above kex_base",
                        }));
}

// The second newline at the end makes an empty line, which must not become a record. gtest stays
// in deps, since names that are not ours are filtered out only when the allowed set is built.
TEST(IncludeCheck, RecordsAreTabSeparatedWithCommaLists) {
  auto records = parse_records("kex_a\tlibrary\ta\ta/x.cc,a/y.cc\tkex_b,gtest\tkex_c\n\n");
  // ASSERT rather than EXPECT, because the lines below index records[0].
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].sources, (std::vector<std::string>{"a/x.cc", "a/y.cc"}));
  EXPECT_EQ(records[0].deps, (std::vector<std::string>{"kex_b", "gtest"}));
  EXPECT_EQ(records[0].private_deps, (std::vector<std::string>{"kex_c"}));
}

}  // namespace
}  // namespace kex_include_check
