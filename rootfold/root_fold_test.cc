/*
 * Checks the trie fold by turning each sequence of sink calls into something easy to compare.
 * Small maps go through fold_text, which expands keys to nibbles, collects entries that borrow
 * those nibbles and folds them into a RecordingSink, whose text is matched against a literal.
 * LengthHasher makes a hashed value recognisable in that text by its length. A second sink,
 * CountingSink, keeps totals instead of text, so that a chain 20000 levels deep can be folded on a
 * small stack. The nibble buffer has to outlive the entries in both uses.
 */
#include "rootfold/root_fold.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdio>
#include <functional>
#include <string>

#include "support/testing/run_with_stack.h"

namespace rootfold {
namespace {

// A stand-in hasher: the hash of a value is its length followed by 0xEE bytes,
// enough to see in the recorded calls which values were hashed.
struct LengthHasher {
  // The length is cut to one byte, so values whose lengths differ by a multiple of 256 hash alike;
  // the values used here are at most 40 bytes long.
  static Hash hash(std::span<const std::uint8_t> bytes) {
    Hash h;
    h.fill(0xEE);
    h[0] = static_cast<std::uint8_t>(bytes.size());
    return h;
  }
};

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Two hex digits and the terminating zero that snprintf writes.
  char buf[3];
  for (std::uint8_t b : bytes) {
    std::snprintf(buf, sizeof buf, "%02X", b);
    out += buf;
  }
  return out;
}

std::string nibble_text(std::span<const std::uint8_t> nibbles) {
  std::string out;
  for (std::uint8_t n : nibbles) out += "0123456789ABCDEF"[n];
  return out;
}

// Inline bytes print as hex and a hash as # with the length that LengthHasher stored, so 33 hashed
// bytes read #33. The mark keeps the two forms apart in the expected texts.
std::string value_text(const StreamValue& value) {
  if (const auto* inline_value = std::get_if<StreamValue::Inline>(&value.form))
    return hex(inline_value->bytes);
  return "#" + std::to_string(std::get<StreamValue::Hashed>(value.form).hash[0]);
}

// Records the calls as text: leaf(partial:value), branch(partial:value|flags){child}{child}.
struct RecordingSink {
  std::string text;
  void append_empty() { text += "empty"; }
  void append_leaf(std::span<const std::uint8_t> partial, const StreamValue& value) {
    text += "leaf(" + nibble_text(partial) + ":" + value_text(value) + ")";
  }
  // An absent value prints as a dash, which keeps it distinct from a present but empty value,
  // whose hex is the empty string. The flags print as the nibbles of the children in ascending
  // order.
  void begin_branch(std::span<const std::uint8_t> partial, const std::optional<StreamValue>& value,
                    const std::array<bool, 16>& flags) {
    text += "branch(" + nibble_text(partial) + ":" + (value ? value_text(*value) : "-") + "|";
    for (std::size_t i = 0; i < 16; ++i)
      if (flags[i]) text += "0123456789ABCDEF"[i];
    text += ")";
  }
  // The child's text is copied at this moment, so a child must be complete before it is appended.
  // The braces make the nesting visible.
  void append_child(RecordingSink&& child) { text += "{" + child.text + "}"; }
};

Bytes bytes(std::initializer_list<int> list) {
  Bytes out;
  for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// The keys are expanded before the map is moved away, because both steps read it. The entries hold
// views into keys, which therefore has to stay alive until the fold is done.
std::string fold_text(OrderedMap map, std::optional<std::uint32_t> threshold = std::nullopt) {
  KeyNibbles keys = expand_key_nibbles(map);
  std::vector<RootEntry> entries = collect_root_entries(std::move(map), keys);
  RecordingSink sink;
  fold_trie<LengthHasher>(entries, 0, sink, threshold);
  return sink.text;
}

TEST(RootFold, ShapesOfSmallTries) {
  const Bytes v40(40, 0x11), v32(32, 0x22), v33(33, 0x33);
  struct Case {
    const char* name;
    OrderedMap map;
    std::optional<std::uint32_t> threshold;
    std::string expected;
  };
  std::vector<Case> cases;
  cases.push_back({"no entries", {}, std::nullopt, "empty"});
  cases.push_back({"one pair", {{bytes({0xAB}), bytes({1, 2})}}, std::nullopt, "leaf(AB:0102)"});
  cases.push_back({"empty key", {{{}, bytes({0xAA})}}, std::nullopt, "leaf(:AA)"});
  // The nibbles are 1234 and 1256. The shared 12 becomes the branch's partial, 3 and 5 pick the
  // children and move into the flags, and 4 and 6 are what is left for the leaves.
  cases.push_back({"two leaves under a shared prefix",
                   {{bytes({0x12, 0x34}), bytes({0xAA})}, {bytes({0x12, 0x56}), bytes({0xBB})}},
                   std::nullopt,
                   "branch(12:-|35){leaf(4:AA)}{leaf(6:BB)}"});
  // Key 12 ends exactly where the branch stands, so its value AA belongs to the branch and no leaf
  // is made for it.
  cases.push_back({"prefix key holds the branch value",
                   {{bytes({0x12}), bytes({0xAA})}, {bytes({0x12, 0x34}), bytes({0xBB})}},
                   std::nullopt,
                   "branch(12:AA|3){leaf(4:BB)}"});
  cases.push_back({"empty key beside another",
                   {{{}, bytes({0xAA})}, {bytes({0x12}), bytes({0xBB})}},
                   std::nullopt,
                   "branch(:AA|1){leaf(2:BB)}"});
  // Keys 10, 11 and 20 already differ in the first nibble, so the root has no partial. Below child
  // 1 the keys differ at once again, and the choice of child uses up their last nibble, leaving
  // leaves with empty partials.
  cases.push_back(
      {"branch with empty partial below a branch with empty partial",
       {{bytes({0x10}), bytes({0xAA})}, {bytes({0x11}), bytes({0xBB})}, {bytes({0x20}), bytes({0xCC})}},
       std::nullopt,
       "branch(:-|12){branch(:-|01){leaf(:AA)}{leaf(:BB)}}{leaf(0:CC)}"});
  cases.push_back({"long values stay inline without threshold",
                   {{bytes({0x01}), v40}, {bytes({0x02}), v40}},
                   std::nullopt,
                   "branch(0:-|12){leaf(:" + hex(v40) + ")}{leaf(:" + hex(v40) + ")}"});
  // This case and the next fix the boundary: 32 is below the threshold and stays inline, while a
  // length equal to the threshold is hashed.
  cases.push_back(
      {"32 bytes stay inline at threshold 33", {{bytes({0x00}), v32}}, 33, "leaf(00:" + hex(v32) + ")"});
  cases.push_back({"33 bytes are hashed at threshold 33", {{bytes({0x00}), v33}}, 33, "leaf(00:#33)"});
  cases.push_back({"hashed branch value",
                   {{bytes({0x12}), v33}, {bytes({0x12, 0x34}), bytes({0xBB})}},
                   33,
                   "branch(12:#33|3){leaf(4:BB)}"});
  // Under child 5 the remaining nibbles are 100 and 101, so that branch has the partial 10 and the
  // children 0 and 1. It must come between the leaves for 0 and F.
  cases.push_back({"children in nibble order with a deep group",
                   {{bytes({0x00}), bytes({1})},
                    {bytes({0x51, 0x00}), bytes({2})},
                    {bytes({0x51, 0x01}), bytes({3})},
                    {bytes({0xF0}), bytes({4})}},
                   std::nullopt,
                   "branch(:-|05F){leaf(0:01)}{branch(10:-|01){leaf(:02)}{leaf(:03)}}{leaf(0:04)}"});
  // The loop variable is not const because each map is moved into the fold; the name and the
  // expected text are still intact for the message.
  for (Case& c : cases) {
    EXPECT_EQ(fold_text(std::move(c.map), c.threshold), c.expected) << c.name;
  }
}

TEST(RootFold, EntriesBorrowOneNibbleBuffer) {
  OrderedMap map = {{{}, bytes({1})}, {bytes({0x12}), bytes({2})}, {bytes({0xAB, 0xCD}), bytes({3})}};
  KeyNibbles keys = expand_key_nibbles(map);
  EXPECT_EQ(keys.nibbles, bytes({1, 2, 0xA, 0xB, 0xC, 0xD}));
  // Key i spans offsets[i] to offsets[i + 1], so three keys need four offsets. The empty key shows
  // as two equal offsets, 0 and 0.
  EXPECT_EQ(keys.offsets, (std::vector<std::size_t>{0, 0, 2, 6}));
  std::vector<RootEntry> entries = collect_root_entries(std::move(map), keys);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_TRUE(entries[0].key.empty());
  // Comparing addresses, not contents, proves that the entry points into the shared buffer and
  // holds no copy.
  EXPECT_EQ(entries[2].key.data(), keys.nibbles.data() + 2);
  EXPECT_EQ(entries[2].key.size(), 4u);
  EXPECT_EQ(entries[1].value, bytes({2}));
}

// Keeps only what the chain test checks: how many nodes of each kind, and how
// deep the deepest nesting went.
struct CountingSink {
  std::size_t depth = 0;
  std::size_t leaves = 0;
  std::size_t branches = 0;
  void append_empty() {}
  void append_leaf(std::span<const std::uint8_t>, const StreamValue&) {
    depth = 1;
    ++leaves;
  }
  void begin_branch(std::span<const std::uint8_t>, const std::optional<StreamValue>& value,
                    const std::array<bool, 16>&) {
    depth = 1;
    ++branches;
    EXPECT_TRUE(value.has_value());
  }
  void append_child(CountingSink&& child) {
    // A leaf counts as depth 1, so a branch above a single leaf becomes 2. Taking the maximum lets
    // the deepest child decide, whatever the order of the children.
    depth = std::max(depth, child.depth + 1);
    leaves += child.leaves;
    branches += child.branches;
  }
};

TEST(RootFold, ChainOfNestedKeysOnASmallStack) {
  // Keys of 1 to 20000 bytes, each a prefix of the next: one branch per key
  // but the last. The entries share one nibble buffer to keep the test small.
  constexpr std::size_t kKeys = 20000;
  // Two nibbles per key byte, enough for the longest key. The buffer must not be resized once the
  // entries view it.
  Bytes nibbles(2 * kKeys);
  for (std::size_t i = 0; i < nibbles.size(); ++i) nibbles[i] = static_cast<std::uint8_t>((i * 7) % 16);
  std::vector<RootEntry> entries;
  for (std::size_t i = 1; i <= kKeys; ++i) entries.push_back({std::span(nibbles).first(2 * i), bytes({1})});
  CountingSink sink;
  // 256 KiB shared among 20000 levels is about 13 bytes a level, so a fold that used one call
  // frame per level would not fit.
  ASSERT_TRUE(kex::testing::run_with_stack(256 * 1024,
                                           [&] { fold_trie<LengthHasher>(entries, 0, sink, std::nullopt); }));
  EXPECT_EQ(sink.depth, kKeys);
  // The 19999 shorter keys each end at a branch that holds their value, and the longest key is the
  // one leaf, which makes 20000 levels.
  EXPECT_EQ(sink.branches, kKeys - 1);
  EXPECT_EQ(sink.leaves, 1u);
}

}  // namespace
}  // namespace rootfold
