/*
 * Compares two JSON texts while allowing for maps whose order is not fixed, and loads fixture
 * files. Both texts are parsed into `Node` trees, which `equal` and `members_equal_unordered` then
 * walk together, calling each other for nested values. The path grows from `$` on the way down, so
 * the returned text says where the trees part.
 */
#include "core-controller/records/tests/json-compare.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "libs/json/cursor.h"

namespace tolvane::core_controller::testing {

namespace {

// A JSON tree that keeps member order and duplicates; scalars as their canonical text.
struct Node {
  enum Kind { Scalar, Array, Object } kind = Scalar;
  std::string scalar;
  std::vector<Node> items;
  std::vector<std::pair<std::string, Node>> members;
};

// Chooses the shape from the next character without consuming it, then recurses for items and
// member values.
Node parse(json::Cursor& c) {
  Node n;
  const char ch = c.peek();
  if (ch == '[') {
    n.kind = Node::Array;
    c.begin_array("a sequence");
    while (c.next_element()) n.items.push_back(parse(c));
    c.end_array();
  } else if (ch == '{') {
    n.kind = Node::Object;
    c.begin_object("a map");
    std::string_view key;
    while (c.next_key(key)) {
      // `key` is only a view, so it is copied before the nested parse moves the cursor on.
      std::string k(key);
      Node v = parse(c);
      n.members.emplace_back(std::move(k), std::move(v));
    }
    c.end_object();
  } else {
    // The dumped text keeps the quotes of a string, so "1" and 1 stay different.
    n.scalar = c.read_value().dump();
  }
  return n;
}

bool equal(const Node& a, const Node& b, const std::set<std::string>& map_keys, bool as_map, std::string& why,
           const std::string& path);

// Takes its lists by value because matched members are removed from `b` as it goes.
bool members_equal_unordered(std::vector<std::pair<std::string, Node>> a,
                             std::vector<std::pair<std::string, Node>> b, const std::set<std::string>& map_keys,
                             std::string& why, const std::string& path) {
  // With equal counts, finding a partner for each member of `a` also proves that `b` has nothing
  // left over.
  if (a.size() != b.size()) {
    why = path + ": member count differs";
    return false;
  }
  for (auto& [k, v] : a) {
    auto it = std::find_if(b.begin(), b.end(), [&](const auto& m) {
      // Failed candidates are normal while searching, so their reasons are dropped.
      std::string ignore;
      return m.first == k && equal(v, m.second, map_keys, map_keys.contains(k), ignore, path + "." + k);
    });
    if (it == b.end()) {
      why = path + "." + k + ": no matching member";
      return false;
    }
    // Removing the match stops it from serving twice, so a key given twice on one side needs two
    // partners on the other.
    b.erase(it);
  }
  return true;
}

// `why` is filled on a false result. `as_map` applies to this object alone; children get their own
// setting from their key.
bool equal(const Node& a, const Node& b, const std::set<std::string>& map_keys, bool as_map, std::string& why,
           const std::string& path) {
  if (a.kind != b.kind) {
    why = path + ": kinds differ";
    return false;
  }
  switch (a.kind) {
    case Node::Scalar:
      if (a.scalar != b.scalar) why = path + ": " + a.scalar + " != " + b.scalar;
      return a.scalar == b.scalar;
    case Node::Array:
      if (a.items.size() != b.items.size()) {
        why = path + ": lengths differ";
        return false;
      }
      for (std::size_t i = 0; i < a.items.size(); ++i)
        if (!equal(a.items[i], b.items[i], map_keys, false, why, path + "[" + std::to_string(i) + "]")) return false;
      return true;
    case Node::Object: {
      std::size_t i = 0;
      if (!as_map) {
        // Walks the shared start in order. The same key with another value fails here at once, and
        // the first differing key ends the loop.
        while (i < a.members.size() && i < b.members.size() && a.members[i].first == b.members[i].first) {
          const auto& k = a.members[i].first;
          if (!equal(a.members[i].second, b.members[i].second, map_keys, map_keys.contains(k), why, path + "." + k))
            return false;
          ++i;
        }
      }
      // The remainder is compared without order. For a map object `i` is still 0, so that is the
      // whole object.
      return members_equal_unordered({a.members.begin() + static_cast<long>(i), a.members.end()},
                                     {b.members.begin() + static_cast<long>(i), b.members.end()}, map_keys, why,
                                     path);
    }
  }
  return false;
}

}  // namespace

std::string compare_json(std::string_view expected, std::string_view actual, const std::set<std::string>& map_keys) {
  json::Cursor ce(expected);
  json::Cursor ca(actual);
  Node a, b;
  try {
    a = parse(ce);
    // Makes sure nothing follows the value.
    ce.finish();
  } catch (const json::CursorError& e) {
    return "expected text does not parse: " + ce.to_error(e).message();
  }
  try {
    b = parse(ca);
    ca.finish();
  } catch (const json::CursorError& e) {
    return "actual text does not parse: " + ca.to_error(e).message();
  }
  std::string why;
  if (equal(a, b, map_keys, false, why, "$")) return "";
  return why;
}

std::string read_fixture(std::string_view name) {
  const std::string path = std::string(TOLVANE_SOURCE_DIR) + "/core-controller/records/tests/fixtures/" + std::string(name);
  // Binary mode keeps the bytes as stored, without line-end translation.
  std::ifstream in(path, std::ios::binary);
  // The exception fails the running test and names the path, so a missing file is not mistaken for
  // an empty one.
  if (!in) throw std::runtime_error("missing fixture " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace tolvane::core_controller::testing
