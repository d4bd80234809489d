/*
 * Checks loading YAML text into a Store and reading it back through ListKeys and TextValue with
 * dotted keys. Most tests load a short document that must be accepted, then compare the listed
 * keys and the text of chosen ones. A Store can be loaded again: an accepted document replaces the
 * tree, a rejected one returns an error and leaves the tree alone. The last two tests call Decode
 * directly to check the limits on nodes, depth and listed key bytes, which count aliases as the
 * copies they stand for.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "platform/yaml/decoder.hpp"
#include "platform/yaml/store.hpp"
#include "tests/unit/example_config.hpp"

using platform::yaml::Decode;
using platform::yaml::Limits;
using platform::yaml::Store;

namespace {

// Sorts a copy of the keys, so that the comparisons do not depend on the order in which the store
// lists them.
std::vector<std::string> sortedKeys(const Store& store) {
  auto keys = store.ListKeys();
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Loads text that must be accepted.
void mustLoad(Store& store, const std::string& text) {
  std::string error = store.Load(text);
  // A failed assertion in a helper leaves only the helper; the calling test goes on with whatever
  // the store then holds.
  ASSERT_EQ(error, "") << text;
}

}  // namespace

// Listing and text are separate matters. "main.admins" and "main.level" are listed though their
// text is empty, while "main.gates" is an inner mapping and is not listed.
TEST(Store, ExampleFileKeysAndLookups) {
  Store store;
  mustLoad(store, kExample);
  EXPECT_EQ(sortedKeys(store), (std::vector<std::string>{
                                   "main.admins", "main.gates.api.port", "main.gates.api.tls",
                                   "main.gates.edge.port", "main.gates.web.port", "main.level"}));
  struct Case {
    const char* key;
    const char* want;
  };
  const Case cases[] = {
      {"main.gates.web.port", "8443"},
      {"MAIN.Gates.WEB.port", "8443"},
      {"main.gates.api.port", "9443"},
      {"main.gates.api.tls", "true"},
      {"main.gates.edge.port", "8080"},
      {"main.gates.spare.port", ""},
      {"main.admins", ""},
      {"main.level", ""},
      {"main.gates", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(store.TextValue(c.key), c.want) << c.key;
}

// Shows which spellings of a port end up as the same text. Unquoted numbers are normalised, so
// "0x20FB" gives "8443", but quotes or the str tag keep the characters as written.
TEST(Store, PortValueTextForms) {
  struct Case {
    const char* value;
    const char* want;
  };
  const Case cases[] = {
      {"8443", "8443"},
      {"'8443'", "8443"},
      {"8_443", "8443"},
      {"0x20FB", "8443"},
      {"0443", "291"},
      {"08443", "8443"},
      {"8443.0", "8443"},
      {"TRUE", "true"},
      {"yes", "yes"},
      {"~", ""},
      {"", ""},
      {"[8443]", ""},
      {"\"0x20FB\"", "0x20FB"},
      {"!!str 0443", "0443"},
      {"!!int '0443'", "291"},
      {"|\n        8443", "8443\n"},
      {">-\n        84\n        43", "84 43"},
  };
  for (const auto& c : cases) {
    Store store;
    // The value lands after a key indented by six spaces, which is why the block scalars in the
    // table indent their lines by eight. The newline added here ends the value; the "|" form keeps
    // it and the ">-" form strips it.
    mustLoad(store, std::string("main:\n  gates:\n    web:\n      port: ") + c.value + "\n");
    EXPECT_EQ(store.TextValue("main.gates.web.port"), c.want) << c.value;
    // The key is listed even when its text is empty, as for null or the sequence "[8443]".
    EXPECT_EQ(sortedKeys(store), std::vector<std::string>{"main.gates.web.port"}) << c.value;
  }
}

TEST(Store, EmptyDocumentsGiveAnEmptyTree) {
  const char* texts[] = {"", "# only a comment\n", "---\n", "~\n", "null\n", "--- !!null\n"};
  for (const char* text : texts) {
    Store store;
    // Filling the store first shows that an empty document clears the old tree; with a fresh store
    // the check below would pass even if nothing had been replaced.
    mustLoad(store, "a: 1\n");
    EXPECT_EQ(store.Load(text), "") << text;
    EXPECT_TRUE(store.ListKeys().empty()) << text;
  }
}

// Covers rejection by the syntax, by the rules for keys, tags, aliases and merges, and by the
// depth limit. In the alias row "*k" stands for the key "a", so the later "a: 3" is a duplicate
// although the two are spelled differently.
TEST(Store, RejectedFilesLeaveTheTreeAsItWas) {
  struct Case {
    const char* name;
    std::string text;
  };
  // The 600 brackets are balanced, so the syntax is sound and only the depth can be the cause of
  // the rejection.
  std::string deep(600, '[');
  deep += std::string(600, ']');
  const Case cases[] = {
      {"syntax error", "a: [1, 2\n"},
      {"tab indentation", "a:\n\t- 1\n"},
      {"duplicate port", "main:\n  gates:\n    web:\n      port: 1\n      port: 2\n"},
      {"duplicate quoted and plain", "a: 1\n\"a\": 2\n"},
      {"duplicate through an alias", "x: &k a\n*k : 2\na: 3\n"},
      {"duplicate merge key", "b: &b {x: 1}\nc:\n  <<: *b\n  <<: *b\n"},
      {"top-level sequence", "- a\n- b\n"},
      {"top-level text", "hello\n"},
      {"top-level quoted empty", "''\n"},
      {"top-level number", "8443\n"},
      {"top-level boolean", "true\n"},
      {"top-level date", "2001-01-01\n"},
      {"sequence key", "? [a]\n: b\n"},
      {"mapping key", "{{a: 1}: b}\n"},
      {"alias of a mapping as key", "m: &m {a: 1}\nn:\n  *m : 2\n"},
      {"int tag on text", "a: !!int abc\n"},
      {"bool tag on yes", "a: !!bool yes\n"},
      {"null tag on text", "a: !!null x\n"},
      {"tag on a top-level key", "!!int x: 1\n"},
      {"seq tag on a mapping", "a: !!seq {b: 1}\n"},
      {"map tag on a scalar", "a: !!map x\n"},
      {"unknown anchor", "a: *nowhere\n"},
      {"alias inside its own anchor", "a: &x [1, *x]\n"},
      {"merge of a scalar", "a:\n  <<: 1\n"},
      {"merge of null", "a:\n  <<:\n"},
      {"merge of a sequence holding a scalar", "m: &m {x: 1}\na:\n  <<: [*m, 2]\n"},
      {"merge of nested sequences", "a:\n  <<: [[{x: 1}]]\n"},
      {"nesting too deep", "a: " + deep + "\n"},
      {"version 2.0", "%YAML 2.0\n---\na: 1\n"},
      {"not UTF-8", "a: \xff\n"},
  };
  for (const auto& c : cases) {
    Store store;
    // A known tree is in place before each bad text, so a load that cleared or half filled it
    // would show up in the two checks after the error.
    mustLoad(store, "kept: 1\n");
    EXPECT_NE(store.Load(c.text), "") << c.name;
    EXPECT_EQ(sortedKeys(store), std::vector<std::string>{"kept"}) << c.name;
    EXPECT_EQ(store.TextValue("kept"), "1") << c.name;
  }
}

TEST(Store, OnlyTheFirstDocumentIsRead) {
  Store store;
  mustLoad(store, "a: 1\n---\nb: 2\n");
  // "b" belongs to the second document and must not be merged in.
  EXPECT_EQ(sortedKeys(store), std::vector<std::string>{"a"});
  // What follows the first document is never parsed, so it cannot reject it.
  mustLoad(store, "c: 1\n--- ]\n");
  EXPECT_EQ(sortedKeys(store), std::vector<std::string>{"c"});
}

TEST(Store, JsonIsReadAsYaml) {
  Store store;
  mustLoad(store, R"({"main":{"gates":{"web":{"port":8443},"api":{"port":"9443"}}}})");
  EXPECT_EQ(store.TextValue("main.gates.web.port"), "8443");
  // A quoted number and a bare one give the same text, so callers need not care which was written.
  EXPECT_EQ(store.TextValue("main.gates.api.port"), "9443");
}

// An alias takes the node its anchor names at that point. "web" copies the first "d" and keeps
// port 8443 even though "x" later gives the same anchor to 1.
TEST(Store, AliasesAreCopies) {
  Store store;
  mustLoad(store,
           "defaults: &d {port: 8443, tls: on}\n"
           "web: *d\n"
           "list: [*d, &p 7, *p]\n"
           "x: &d 1\n"
           "y: *d\n");
  EXPECT_EQ(store.TextValue("web.port"), "8443");
  EXPECT_EQ(store.TextValue("web.tls"), "on");
  EXPECT_EQ(store.TextValue("list.0.port"), "8443");
  EXPECT_EQ(store.TextValue("list.2"), "7");
  // A redefined anchor names its latest node.
  EXPECT_EQ(store.TextValue("y"), "1");
  // A sequence counts as one key, so "list" appears without "list.0.port", although that path can
  // be looked up.
  EXPECT_EQ(sortedKeys(store), (std::vector<std::string>{"defaults.port", "defaults.tls", "list",
                                                         "web.port", "web.tls", "x", "y"}));
}

// Entries written in the mapping itself beat merged ones, and among merged mappings the earlier
// wins. For "gate", port 3 is its own, "note" comes from "base" although "layered" also offers
// one, and "extra" arrives through the merge inside "layered". An explicit merge tag has the same
// effect as a plain "<<".
TEST(Store, MergeKeysFollowTheirPrecedence) {
  Store store;
  mustLoad(store,
           "base: &base {port: 1, tls: base, note: base}\n"
           "other: &other {port: 2, extra: other, note: other}\n"
           "layered: &layered {<<: *other, deep: layered}\n"
           "gate:\n"
           "  <<: [*base, *layered, {inline: yes}]\n"
           "  port: 3\n"
           "single:\n"
           "  <<: *base\n"
           "quoted:\n"
           "  \"<<\": *base\n"
           "tagged:\n"
           "  !!merge <<: *other\n");
  struct Case {
    const char* key;
    const char* want;
  };
  const Case cases[] = {
      {"gate.port", "3"},        // own entry wins
      {"gate.tls", "base"},      //
      {"gate.note", "base"},     // earlier merged mapping wins
      {"gate.extra", "other"},   // reached through a merge inside a merged mapping
      {"gate.deep", "layered"},  //
      {"gate.inline", "yes"},    //
      {"single.port", "1"},      //
      {"quoted.<<.port", "1"},   // a quoted "<<" is an ordinary key
      {"quoted.port", ""},       //
      {"tagged.extra", "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(store.TextValue(c.key), c.want) << c.key;
  auto keys = store.ListKeys();
  // The port is present in the mapping itself and in two merged ones, so it could be listed
  // several times if overridden entries were kept.
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "gate.port"), 1);
}

// A top-level key keeps its written characters, so "0443" stays "0443", while a deeper key is
// resolved first, so "0x10" becomes "16" and "1.50" becomes "1.5". A plain null key is dropped at
// the top but becomes an empty name below it, which gives the key "inner." with a trailing dot.
TEST(Store, KeysBelowTheTopLevelTakeTheirValuesTextForm) {
  Store store;
  mustLoad(store,
           "0443: top\n"
           "TRUE: top\n"
           "~: dropped\n"
           "'null': kept\n"
           "'': empty\n"
           "inner:\n"
           "  0x10: hex\n"
           "  1.50: float\n"
           "  TRUE: bool\n"
           "  ~: null\n"
           "  Yes: text\n");
  EXPECT_EQ(sortedKeys(store),
            (std::vector<std::string>{"", "0443", "inner.", "inner.1.5", "inner.16", "inner.true",
                                      "inner.yes", "null", "true"}));
  EXPECT_EQ(store.TextValue("0443"), "top");
  EXPECT_EQ(store.TextValue("inner.1.5"), "float");
  EXPECT_EQ(store.TextValue("inner.16"), "hex");
  EXPECT_EQ(store.TextValue("null"), "kept");
}

// Stored keys and looked-up keys are both folded, and beyond ASCII too, so either side may use any
// case.
TEST(Store, KeysFoldToLowerCaseAtEveryDepth) {
  Store store;
  mustLoad(store,
           "Main:\n"
           "  GATES:\n"
           "    Web: {Port: 1}\n"
           "    \xC3\x84rger: {port: 2}\n"
           "List: [{Port: 3}]\n"
           "Twice: {Port: 4, PORT: 5}\n");
  EXPECT_EQ(store.TextValue("main.gates.web.port"), "1");
  EXPECT_EQ(store.TextValue("MAIN.GATES.WEB.PORT"), "1");
  EXPECT_EQ(store.TextValue("main.gates.\xC3\xA4rger.port"), "2");
  EXPECT_EQ(store.TextValue("main.gates.\xC3\x84RGER.port"), "2");
  EXPECT_EQ(store.TextValue("list.0.port"), "3");
  auto keys = store.ListKeys();
  // "Port" and "PORT" are not rejected as duplicates, yet they fold to one name and must leave one
  // entry.
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "twice.port"), 1);
  std::string twice = store.TextValue("twice.port");
  // Which of the two values survives is left open on purpose; callers must not rely on either.
  EXPECT_TRUE(twice == "4" || twice == "5") << twice;
}

// A key with dots can be one name or a path. For "a.c" no entry has the whole name, so the lookup
// takes "a" and then "c" inside it. For "m.y" the whole name is found and is a mapping, so the
// search ends with an empty text and "shadowed" is not reached.
TEST(Store, LookupTriesTheLongestDottedKeyFirst) {
  Store store;
  mustLoad(store,
           "a.b: dotted\n"
           "a: {b: nested, c: nested}\n"
           "n.x: ~\n"
           "n: {x: below-null}\n"
           "m.y: {z: 1}\n"
           "m: {y: shadowed}\n"
           "main.gates: {web.port: 8443}\n"
           "seq: [10, {x: 20}, [30]]\n");
  struct Case {
    const char* key;
    const char* want;
  };
  // Sequence items are reached by plain decimal index: "seq.0" works, but "seq.01", "seq.-1" and
  // the index 3 past the end give empty text, as does a step below a scalar.
  const Case cases[] = {
      {"a.b", "dotted"},     {"a.c", "nested"},
      {"n.x", "below-null"},  // a null result lets a shorter key try
      {"m.y", ""},            // a mapping is a result, and its text is empty
      {"m.y.z", "1"},        {"main.gates.web.port", "8443"},
      {"seq.0", "10"},       {"seq.1.x", "20"},
      {"seq.2.0", "30"},     {"seq.3", ""},
      {"seq.01", ""},        {"seq.-1", ""},
      {"seq.0.x", ""},       {"a.b.c", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(store.TextValue(c.key), c.want) << c.key;
  auto keys = store.ListKeys();
  // The dotted entry and the nested one both spell "a.b", and the list must hold that name once.
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "a.b"), 1);
}

TEST(Store, ListKeysNamesEveryLeafOnce) {
  Store store;
  mustLoad(store, "a: {b: ~, c: [1], d: {}, e: {f: x}}\ng: {}\n");
  // Null "b" and sequence "c" count as leaves, but the empty mappings "d" and "g" hold no leaf and
  // so leave no key.
  EXPECT_EQ(sortedKeys(store), (std::vector<std::string>{"a.b", "a.c", "a.e.f"}));
}

TEST(Decode, ExpansionIsBoundedBeforeAnythingIsBuilt) {
  // Nine levels of ten aliases each: a billion nodes.
  std::string laughs = "a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  // Each level lists the one before it ten times, so "b" stands for 100 texts, "c" for 1000 and so
  // on, while the source grows by only one short line.
  for (char level = 'b'; level <= 'j'; ++level) {
    std::string prev(1, char(level - 1));
    laughs += std::string(1, level) + ": &" + std::string(1, level) + " [";
    for (int i = 0; i < 10; ++i) laughs += (i ? ", *" : "*") + prev;
    laughs += "]\n";
  }
  auto started = std::chrono::steady_clock::now();
  EXPECT_NE(Decode(laughs).error, "");
  // The time bound shows that the size is computed from the counts; building the copies first
  // would take far longer and use a great deal of memory.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));

  // Few nodes, but each a copy of a long text.
  std::string wide =
      "s: &s '" + std::string(4096, 'x') + "'\nl0: &l0 [*s, *s, *s, *s, *s, *s, *s, *s]\n";
  // Each level multiplies by eight, so "l5" stands for 8^6 = 262144 copies of 4096 bytes, which is
  // 1 GiB of text.
  for (int level = 1; level <= 5; ++level) {
    std::string prev = "*l" + std::to_string(level - 1);
    wide += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " [";
    for (int i = 0; i < 8; ++i) wide += (i ? ", " : "") + prev;
    wide += "]\n";
  }
  EXPECT_NE(Decode(wide).error, "");

  // Depth grows through an alias placed deep inside another nesting.
  std::string inner = "a: &a " + std::string(300, '[') + std::string(300, ']') + "\n";
  std::string outer = "b: " + std::string(300, '[') + "*a" + std::string(300, ']') + "\n";
  EXPECT_EQ(Decode(inner).error, "");
  // Neither line nests deeper than the 300 brackets just accepted, but the alias sits under 300
  // more, about 600 levels once expanded. The depth must therefore be measured through aliases and
  // not only on the written text.
  EXPECT_NE(Decode(inner + outer).error, "");
}

// Pairs each limit with the exact size of one small document: the exact value is accepted and one
// less is rejected, which fixes both the counting and the inclusive comparison.
TEST(Decode, EachBoundRejectsOnlyPastItself) {
  const std::string text = "a: &a {k1: v, k2: v}\nb: {x: *a, y: *a}\n";
  // Nodes: a (5), b with its keys and two copies (1 + 2 + 10), their keys (2), the top (1).
  struct Case {
    Limits limits;
    bool accepted;
  };
  // Each row sets one limit and leaves the others at their defaults, so a rejection points to that
  // limit. The depth of 4 comes from the top mapping, "b", the copy under "x" and the text "v".
  const Case cases[] = {
      {Limits{.maxNodes = 21}, true},
      {Limits{.maxNodes = 20}, false},
      {Limits{.maxDepth = 4}, true},
      {Limits{.maxDepth = 3}, false},
      // a.k1 a.k2 b.x.k1 b.x.k2 b.y.k1 b.y.k2: 4 + 4 + 6 * 4 bytes.
      {Limits{.maxListedBytes = 32}, true},
      {Limits{.maxListedBytes = 31}, false},
  };
  for (const auto& c : cases) {
    auto result = Decode(text, c.limits);
    EXPECT_EQ(result.error.empty(), c.accepted)
        << c.limits.maxNodes << " " << c.limits.maxDepth << " " << c.limits.maxListedBytes << ": "
        << result.error;
  }
}
