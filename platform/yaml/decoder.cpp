/*
 * Turns the first document of a YAML text into a tree of values with lower-cased mapping keys.
 * GraphReader pulls libyaml events through EventReader and stores each written node once in an
 * indexed graph, checking it as it completes; TreeBuilder then expands that graph, copying aliased
 * nodes and folding in merged mappings. The builder recurses without looking for cycles or
 * counting nodes, because a graph read without error is acyclic and expands within the limits.
 * Both report failure as a non-empty string, and Decode stops at the first. Entries come out
 * sorted by key, which FindEntry's binary search needs.
 */
#include "platform/yaml/decoder.hpp"

#include <yaml.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/text/quote.hpp"
#include "platform/yaml/lower_case.hpp"
#include "platform/yaml/scalar.hpp"

namespace platform::yaml {

namespace {

enum class Shape : std::uint8_t { kScalar, kSequence, kMapping };

// A typed scalar without its characters, so that a raw node stays small.
struct ScalarBits {
  Kind kind = Kind::kNull;
  union {
    bool boolean;
    std::int64_t integer = 0;
    std::uint64_t unsignedInteger;
    double floating;
  };
};

// Copies just the member that the kind selects. valueOf is the way back, so a kind that carries a
// number needs a case in both, or its number is lost.
ScalarBits bitsOf(const Value& v) {
  ScalarBits bits;
  bits.kind = v.kind;
  switch (v.kind) {
    case Kind::kBool:
      bits.boolean = v.boolean;
      break;
    case Kind::kInt:
      bits.integer = v.integer;
      break;
    case Kind::kUint:
      bits.unsignedInteger = v.unsignedInteger;
      break;
    case Kind::kFloat:
      bits.floating = v.floating;
      break;
    default:
      break;
  }
  return bits;
}

Value valueOf(const ScalarBits& bits, const std::string& text) {
  Value v;
  v.kind = bits.kind;
  switch (bits.kind) {
    case Kind::kBool:
      v.boolean = bits.boolean;
      break;
    case Kind::kInt:
      v.integer = bits.integer;
      break;
    case Kind::kUint:
      v.unsignedInteger = bits.unsignedInteger;
      break;
    case Kind::kFloat:
      v.floating = bits.floating;
      break;
    case Kind::kText:
      v.text = text;
      break;
    default:
      break;
  }
  return v;
}

// One node as the document wrote it. An alias adds its anchored node's index
// as a child once more, so the nodes form a graph that the tree builder
// expands into copies.
struct RawNode {
  Shape shape = Shape::kScalar;
  // Where the node starts in the text, counted from 0 as libyaml does.
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  // Set by finish once the children are in and checked; until then an alias to the node would
  // close a cycle.
  bool complete = false;
  bool mergeKey = false;
  ScalarBits scalar;  // a scalar's kind and number; its characters are in text
  std::string text;
  std::vector<std::uint32_t> children;  // a mapping's are key, value, key, value...
  // What this node expands to, aliases counted as copies.
  std::uint64_t size = 1;
  std::uint64_t textBytes = 0;
  std::uint32_t depth = 1;
};

// Positions are shown counted from 1, as editors show them.
std::string at(std::size_t line, std::size_t column) {
  return "line " + std::to_string(line + 1) + ", column " + std::to_string(column + 1) + ": ";
}

std::string at(const yaml_mark_t& mark) {
  return at(mark.line, mark.column);
}

std::string at(const RawNode& node) {
  return at(node.line, node.column);
}

// A text for an error message, cut short (a scalar may be megabytes long)
// and escaped: a scalar may hold quotes and control bytes, and the message
// is one line of a log or of a check's report.
std::string quoted(std::string_view text) {
  constexpr size_t kShown = 64;
  std::string out = text::Quote(text.substr(0, kShown), text::ControlEscape::kNamed);
  if (text.size() > kShown) out.insert(out.size() - 1, "...");
  return out;
}

// A null pointer, which libyaml uses for an absent tag or anchor, becomes an empty view; otherwise
// the text runs to its first zero byte.
std::string_view view(const yaml_char_t* text) {
  return text ? std::string_view(reinterpret_cast<const char*>(text)) : std::string_view();
}

// The libyaml parser and the event in hand; freed on every way out.
class EventReader {
 public:
  // libyaml keeps a pointer to the text, not a copy, so the text must outlive the reader. If
  // initialization fails, ready_ stays false, and Next and Error report it.
  explicit EventReader(std::string_view text) {
    ready_ = yaml_parser_initialize(&parser_) != 0;
    if (ready_)
      yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                   text.size());
  }
  ~EventReader() {
    release();
    if (ready_) yaml_parser_delete(&parser_);
  }
  EventReader(const EventReader&) = delete;
  EventReader& operator=(const EventReader&) = delete;

  // Reads the next event; false on a syntax error.
  bool Next() {
    // The previous event's strings are freed here, so whatever a node needs must be copied before
    // the next call.
    release();
    if (!ready_ || !yaml_parser_parse(&parser_, &event_)) return false;
    holding_ = true;
    return true;
  }
  const yaml_event_t& Event() const { return event_; }

  std::string Error() const {
    if (!ready_) return "out of memory";
    std::string text = at(parser_.problem_mark);
    text += parser_.problem ? parser_.problem : "syntax error";
    if (parser_.context) {
      text += " (";
      text += parser_.context;
      text += ")";
    }
    return text;
  }

 private:
  void release() {
    if (holding_) yaml_event_delete(&event_);
    holding_ = false;
  }

  yaml_parser_t parser_;
  yaml_event_t event_;
  bool ready_ = false;
  bool holding_ = false;
};

// Turns the events of the first document into raw nodes and checks every
// rule that a node can be checked against once it is complete: tags, keys,
// duplicates, merge values, aliases and the expansion bounds.
class GraphReader {
 public:
  explicit GraphReader(const Limits& limits) : limits_(limits) {}

  // Feeds events to the handlers until the first document ends, and returns an empty string on
  // success. A start event puts a node on open_, and the matching end event takes it off and
  // completes it; scalars complete at once. A text without any document leaves Root empty.
  std::string Read(std::string_view text) {
    EventReader reader(text);
    for (;;) {
      if (!reader.Next()) return reader.Error();
      const yaml_event_t& event = reader.Event();
      std::string error;
      switch (event.type) {
        case YAML_DOCUMENT_END_EVENT:
        case YAML_STREAM_END_EVENT:
          // Later documents are never read, so their content cannot matter.
          return {};
        case YAML_SCALAR_EVENT:
          error = onScalar(event);
          break;
        case YAML_SEQUENCE_START_EVENT:
          error = onStart(event, Shape::kSequence, event.data.sequence_start.anchor,
                          event.data.sequence_start.tag);
          break;
        case YAML_MAPPING_START_EVENT:
          error = onStart(event, Shape::kMapping, event.data.mapping_start.anchor,
                          event.data.mapping_start.tag);
          break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          error = onEnd(event);
          break;
        case YAML_ALIAS_EVENT:
          error = onAlias(event);
          break;
        default:
          break;
      }
      if (!error.empty()) return error;
    }
  }

  const std::deque<RawNode>& Nodes() const { return nodes_; }
  std::optional<std::uint32_t> Root() const { return root_; }

 private:
  std::string newNode(const yaml_event_t& event, std::uint32_t& index) {
    // Refused before the node is stored: with maxNodes 3 the fourth node fails. Indexes are 32
    // bits wide, so maxNodes must fit in that.
    if (nodes_.size() >= limits_.maxNodes)
      return at(event.start_mark) + "more than " + std::to_string(limits_.maxNodes) + " nodes";
    index = std::uint32_t(nodes_.size());
    RawNode& node = nodes_.emplace_back();
    node.line = std::uint32_t(event.start_mark.line);
    node.column = std::uint32_t(event.start_mark.column);
    return {};
  }

  void remember(const yaml_char_t* anchor, std::uint32_t index) {
    // An anchor name used again replaces the earlier entry, so an alias means the latest node that
    // carried its name.
    if (anchor) anchors_[std::string(view(anchor))] = index;
  }

  std::string onScalar(const yaml_event_t& event) {
    const auto& data = event.data.scalar;
    std::string_view value(reinterpret_cast<const char*>(data.value), data.length);
    std::string_view tagText = view(data.tag);
    Tag tag = ClassifyTag(tagText);
    bool plain = data.style == YAML_PLAIN_SCALAR_STYLE;

    std::optional<Value> typed;
    if (tag != Tag::kNone) {
      typed = ResolveTagged(tag, value);
      if (!typed)
        return at(event.start_mark) + quoted(value) + " does not fit its tag " +
               std::string(tagText);
    } else if (plain) {
      typed = ResolvePlain(value);
    } else {
      typed = ResolveTagged(Tag::kStr, value);
    }

    std::uint32_t index;
    if (auto error = newNode(event, index); !error.empty()) return error;
    RawNode& node = nodes_[index];
    // Quoting "<<" makes it an ordinary key; the plain form or an explicit merge tag is needed to
    // merge.
    node.mergeKey = (tag == Tag::kNone && plain && value == "<<") || tag == Tag::kMerge;
    if (typed->kind == Kind::kText) {
      node.text = std::move(typed->text);
    } else {
      // Scalars that are not text keep their written characters, because duplicate keys are
      // compared by them and top-level keys are named by them.
      node.text.assign(value);
    }
    node.scalar = bitsOf(*typed);
    node.textBytes = node.text.size();
    scalarBytes_ += node.textBytes;
    if (scalarBytes_ > limits_.maxTextBytes)
      return at(event.start_mark) + "more than " + std::to_string(limits_.maxTextBytes) +
             " bytes of text";
    remember(data.anchor, index);
    return finish(index, event);
  }

  std::string onStart(const yaml_event_t& event, Shape shape, const yaml_char_t* anchor,
                      const yaml_char_t* tagText) {
    // Stops deep nesting while it is still open. With maxDepth 2 a third open collection is
    // refused here, while "[[x]]" gets through and is refused by finish, since the scalar gives
    // the outer sequence depth 3.
    if (open_.size() >= limits_.maxDepth)
      return at(event.start_mark) + "nested deeper than " + std::to_string(limits_.maxDepth) +
             " levels";
    Tag tag = ClassifyTag(view(tagText));
    bool fits = tag == Tag::kNone || tag == Tag::kNonSpecific || tag == Tag::kUnknown ||
                (shape == Shape::kMapping && tag == Tag::kMap) ||
                (shape == Shape::kSequence && tag == Tag::kSeq);
    if (!fits)
      return at(event.start_mark) + (shape == Shape::kMapping ? "a mapping" : "a sequence") +
             " does not fit its tag " + std::string(view(tagText));
    std::uint32_t index;
    if (auto error = newNode(event, index); !error.empty()) return error;
    nodes_[index].shape = shape;
    // Recorded before the children arrive, so that in "&a [*a]" the alias finds this node, still
    // incomplete, and onAlias refuses the cycle.
    remember(anchor, index);
    open_.push_back(index);
    return {};
  }

  std::string onEnd(const yaml_event_t& event) {
    std::uint32_t index = open_.back();
    // Popped first, so that finish attaches the node to its parent and not to itself.
    open_.pop_back();
    if (nodes_[index].shape == Shape::kMapping) {
      if (auto error = checkMapping(nodes_[index]); !error.empty()) return error;
    }
    return finish(index, event);
  }

  std::string onAlias(const yaml_event_t& event) {
    std::string_view name = view(event.data.alias.anchor);
    auto found = anchors_.find(std::string(name));
    if (found == anchors_.end())
      return at(event.start_mark) + "alias *" + std::string(name) + " names no anchor";
    if (!nodes_[found->second].complete)
      return at(event.start_mark) + "alias *" + std::string(name) + " refers to a node holding it";
    // Only the index is added, so an alias makes no new node; its full size is counted when the
    // node holding it finishes.
    attach(found->second);
    return {};
  }

  // Each refusal names the position of the key (or merged value) at fault.
  std::string checkMapping(const RawNode& mapping) const {
    // The pairs sort by text, then by index. Keys are compared as characters, not as typed values
    // or in lower case, so 1 and "1" collide here while "Port" and "port" do not. Merge keys are
    // listed too, so a second plain "<<" is a duplicate.
    std::vector<std::pair<std::string_view, std::uint32_t>> keys;
    keys.reserve(mapping.children.size() / 2);
    for (size_t i = 0; i + 1 < mapping.children.size(); i += 2) {
      const RawNode& key = nodes_[mapping.children[i]];
      if (key.shape != Shape::kScalar) return at(key) + "a mapping key is a sequence or a mapping";
      keys.emplace_back(key.text, mapping.children[i]);
      if (key.mergeKey) {
        const RawNode& merged = nodes_[mapping.children[i + 1]];
        bool fits = merged.shape == Shape::kMapping;
        if (merged.shape == Shape::kSequence) {
          fits = std::all_of(merged.children.begin(), merged.children.end(),
                             [&](std::uint32_t c) { return nodes_[c].shape == Shape::kMapping; });
        }
        if (!fits)
          return at(merged) + "the merge key's value is not a mapping or a sequence of mappings";
      }
    }
    // Nodes are numbered in document order, so the later of two equal keys
    // is the one reported.
    std::sort(keys.begin(), keys.end());
    auto twice = std::adjacent_find(
        keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first == b.first; });
    if (twice != keys.end())
      return at(nodes_[(twice + 1)->second]) + "duplicate key " + quoted(twice->first);
    return {};
  }

  // Adds up the children, then marks the node complete and hands it to its parent. Sizes multiply
  // through aliases: a list of ten scalars has size 11, a list of ten aliases to it 1 + 10 * 11 =
  // 111, and ten aliases to that 1111. A short text that would expand past a limit is thus refused
  // from the sums alone, before any copy is made.
  std::string finish(std::uint32_t index, const yaml_event_t& event) {
    RawNode& node = nodes_[index];
    // Saturating sums: every child is within the bounds, so one step past a
    // bound cannot wrap.
    for (std::uint32_t child : node.children) {
      const RawNode& c = nodes_[child];
      node.size = std::min(node.size + c.size, limits_.maxNodes + 1);
      node.textBytes = std::min(node.textBytes + c.textBytes, limits_.maxTextBytes + 1);
      node.depth = std::max(node.depth, c.depth + 1);
    }
    if (node.size > limits_.maxNodes)
      return at(event.start_mark) + "aliases expand to more than " +
             std::to_string(limits_.maxNodes) + " nodes";
    if (node.textBytes > limits_.maxTextBytes)
      return at(event.start_mark) + "aliases expand to more than " +
             std::to_string(limits_.maxTextBytes) + " bytes of text";
    if (node.depth > limits_.maxDepth)
      return at(event.start_mark) + "aliases nest deeper than " + std::to_string(limits_.maxDepth) +
             " levels";
    node.complete = true;
    attach(index);
    return {};
  }

  void attach(std::uint32_t index) {
    if (open_.empty()) {
      if (!root_) root_ = index;
    } else {
      nodes_[open_.back()].children.push_back(index);
    }
  }

  const Limits& limits_;
  std::deque<RawNode> nodes_;
  std::vector<std::uint32_t> open_;
  std::unordered_map<std::string, std::uint32_t> anchors_;
  std::optional<std::uint32_t> root_;
  std::uint64_t scalarBytes_ = 0;
};

// Expands the checked graph into the tree: copies for aliases, merged
// entries, converted and lower-cased keys. Its only failure is a key list
// past its bound.
class TreeBuilder {
 public:
  TreeBuilder(const std::deque<RawNode>& nodes, const Limits& limits)
      : nodes_(nodes), limits_(limits) {}

  // Leaves out as an empty mapping on every failure, and also for a missing or null root, which is
  // not an error.
  std::string Build(std::optional<std::uint32_t> root, Value& out) {
    out = Value{};
    out.kind = Kind::kMapping;
    if (!root) return {};
    const RawNode& top = nodes_[*root];
    if (top.shape == Shape::kSequence)
      return at(top) + "the top-level node is a sequence, not a mapping";
    if (top.shape == Shape::kScalar) {
      if (top.scalar.kind == Kind::kNull) return {};
      return at(top) + "the top-level node is a scalar, not a mapping";
    }
    out = buildMapping(*root, true, true, 0);
    if (listedBytes_ > limits_.maxListedBytes) {
      out = Value{};
      out.kind = Kind::kMapping;
      return "the full keys exceed " + std::to_string(limits_.maxListedBytes) + " bytes";
    }
    return {};
  }

 private:
  struct Pending {
    std::string key;
    std::uint32_t value;
  };

  // listed says that the value is reached from the root through mappings alone. Inside a sequence
  // it turns false, and keys there add nothing to listedBytes_.
  Value build(std::uint32_t index, bool listed, size_t prefixLength) {
    const RawNode& node = nodes_[index];
    switch (node.shape) {
      case Shape::kScalar:
        return valueOf(node.scalar, node.text);
      case Shape::kSequence: {
        Value sequence;
        sequence.kind = Kind::kSequence;
        sequence.items.reserve(node.children.size());
        for (std::uint32_t child : node.children) sequence.items.push_back(build(child, false, 0));
        return sequence;
      }
      case Shape::kMapping:
        break;
    }
    return buildMapping(index, false, listed, prefixLength);
  }

  // Own entries first, then each merged mapping's in order, so that the
  // first entry under a key is the one that wins.
  void gather(std::uint32_t index, bool topLevel, std::vector<Pending>& out) const {
    const RawNode& mapping = nodes_[index];
    for (size_t i = 0; i + 1 < mapping.children.size(); i += 2) {
      const RawNode& key = nodes_[mapping.children[i]];
      if (key.mergeKey) continue;
      std::string text;
      if (topLevel) {
        // A null key at the top level is dropped with its value; in a nested mapping it stays,
        // under its text form.
        if (key.scalar.kind == Kind::kNull) continue;
        text = key.text;
      } else {
        text = TextForm(valueOf(key.scalar, key.text));
      }
      out.push_back({LowerCase(text), mapping.children[i + 1]});
    }
    for (size_t i = 0; i + 1 < mapping.children.size(); i += 2) {
      if (!nodes_[mapping.children[i]].mergeKey) continue;
      std::uint32_t merged = mapping.children[i + 1];
      if (nodes_[merged].shape == Shape::kMapping) {
        gather(merged, topLevel, out);
      } else {
        for (std::uint32_t element : nodes_[merged].children) gather(element, topLevel, out);
      }
    }
  }

  Value buildMapping(std::uint32_t index, bool topLevel, bool listed, size_t prefixLength) {
    std::vector<Pending> pending;
    gather(index, topLevel, pending);
    // Stability keeps equal keys in gathered order, and unique keeps the first of each run; an
    // unstable sort could let a merged entry beat an own one. Keys are in lower case by now, so of
    // "Port" and "port" in one mapping the first written stays.
    std::stable_sort(pending.begin(), pending.end(),
                     [](const Pending& a, const Pending& b) { return a.key < b.key; });
    auto last = std::unique(pending.begin(), pending.end(),
                            [](const Pending& a, const Pending& b) { return a.key == b.key; });
    pending.erase(last, pending.end());

    Value mapping;
    mapping.kind = Kind::kMapping;
    mapping.entries.reserve(pending.size());
    for (Pending& p : pending) {
      // The length of the key joined to those above it with one separator byte: "port" under
      // "server" counts 6 + 1 + 4 = 11.
      size_t fullLength = topLevel ? p.key.size() : prefixLength + 1 + p.key.size();
      bool inner = nodes_[p.value].shape == Shape::kMapping;
      // The prefix counts again for each key below it, so 500 scalars under one 1000-byte key add
      // more than 500,000 bytes though the text holds that key once. Past the bound, each
      // enclosing loop breaks too, and Build discards the partial tree.
      if (listed && !inner) listedBytes_ += fullLength;
      if (listedBytes_ > limits_.maxListedBytes) break;
      Entry entry;
      entry.value = build(p.value, listed && inner, fullLength);
      entry.key = std::move(p.key);
      mapping.entries.push_back(std::move(entry));
    }
    return mapping;
  }

  const std::deque<RawNode>& nodes_;
  const Limits& limits_;
  std::uint64_t listedBytes_ = 0;
};

}  // namespace

// Compares bytes with keys already in lower case, so key must be in lower case to match. The
// pointer refers into mapping and lasts only while its entries stay unchanged; it is null when the
// key is absent.
const Value* FindEntry(const Value& mapping, std::string_view key) {
  auto found = std::lower_bound(
      mapping.entries.begin(), mapping.entries.end(), key,
      [](const Entry& entry, std::string_view k) { return std::string_view(entry.key) < k; });
  if (found == mapping.entries.end() || found->key != key) return nullptr;
  return &found->value;
}

DecodeResult Decode(std::string_view text, const Limits& limits) {
  DecodeResult result;
  result.root.kind = Kind::kMapping;
  GraphReader reader(limits);
  result.error = reader.Read(text);
  if (!result.error.empty()) return result;
  // The builder refers to the reader's nodes without copying them, so reader must live until Build
  // returns.
  TreeBuilder builder(reader.Nodes(), limits);
  result.error = builder.Build(reader.Root(), result.root);
  return result;
}

}  // namespace platform::yaml
