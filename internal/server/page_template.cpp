/*
 * Turns template text into output in two passes. Parser cuts the text into a tree of nodes, and
 * execute walks that tree and appends to the output, calling itself for each link of a range.
 * Syntax errors come from the first pass, before anything is written; unknown fields show up in
 * the second, when earlier output is already appended. Nodes hold views into the template text
 * rather than copies, so that text must outlive the tree, which executeTemplate drops on return.
 */
#include "internal/server/page_template.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

#include "pkg/utils/ascii.h"

namespace corvid::server {
namespace {

// A tiny text template engine: literal text, {{.Field}} and
// {{range .Field}}...{{end}}. Hand-written because no packaged C++ library
// offers a template engine that inserts values without escaping.
struct Node {
  enum class Kind { Text, Field, Range };
  Kind kind;
  std::string_view text;  // Text: the bytes; Field and Range: the field name
  int line;
  std::vector<Node> body;  // Range: the nodes between range and end
};

// A recursive parser with one cursor, pos_, shared by every nesting level: an inner parseList
// leaves it just past its {{end}} and the outer one carries on from there. The cursor is never
// rewound, so a Parser is good for one Parse.
class Parser {
 public:
  Parser(std::string_view name, std::string_view src) : name_(name), src_(src) {}

  utils::Error Parse(std::vector<Node>& out) { return parseList(out, false); }

 private:
  int line() const {
    return 1 + static_cast<int>(std::count(src_.begin(), src_.begin() + pos_, '\n'));
  }

  utils::Error fail(std::string_view what) const {
    return utils::Error(fmt::format("template: {}:{}: {}", name_, line(), what));
  }

  // ".Name" gives "Name"; anything else gives nothing.
  static std::optional<std::string_view> fieldName(std::string_view s) {
    if (s.size() < 2 || s.front() != '.') return std::nullopt;
    s.remove_prefix(1);
    for (const char c : s) {
      const bool ok =
          (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
      if (!ok) return std::nullopt;
    }
    return s;
  }

  // Reads nodes up to the end of the text, or up to {{end}} inside a range.
  utils::Error parseList(std::vector<Node>& out, bool inRange) {
    while (true) {
      const std::size_t open = src_.find("{{", pos_);
      if (open == std::string_view::npos) {
        // Running out of text inside a range means its {{end}} is missing; moving the cursor to
        // the end makes the error name the last line.
        if (inRange) {
          pos_ = src_.size();
          return fail("unexpected EOF");
        }
        if (pos_ < src_.size()) out.push_back({Node::Kind::Text, src_.substr(pos_), line(), {}});
        pos_ = src_.size();
        return {};
      }
      if (open > pos_)
        out.push_back({Node::Kind::Text, src_.substr(pos_, open - pos_), line(), {}});
      pos_ = open;
      const std::size_t close = src_.find("}}", open + 2);
      if (close == std::string_view::npos) return fail("unclosed action");
      const std::string_view action = utils::TrimSpace(src_.substr(open + 2, close - open - 2));
      // Taken before the cursor passes the closing braces, so execution errors name the line where
      // the action opens.
      const int actionLine = line();
      pos_ = close + 2;

      if (action == "end") {
        if (!inRange) return fail("unexpected {{end}}");
        return {};
      }
      // Six characters cover the keyword and one blank, so "range .Links" leaves ".Links", while a
      // bare "range" falls through and fails as a field.
      if (action.substr(0, 6) == "range " || action.substr(0, 6) == "range\t") {
        const auto field = fieldName(utils::TrimSpace(action.substr(6)));
        if (!field) return fail(fmt::format("range needs a field: \"{}\"", action));
        Node range{Node::Kind::Range, *field, actionLine, {}};
        if (auto err = parseList(range.body, true)) return err;
        out.push_back(std::move(range));
        continue;
      }
      const auto field = fieldName(action);
      if (!field) return fail(fmt::format("unexpected \"{}\" in action", action));
      out.push_back({Node::Kind::Field, *field, actionLine, {}});
    }
  }

  std::string_view name_;
  std::string_view src_;
  std::size_t pos_ = 0;
};

// What "." stands for: the page's config, or one link inside a range.
struct Dot {
  const LandingPageConfig* page = nullptr;
  const LandingPageLinks* link = nullptr;
};

// No value means an unknown name; an empty string is still a value and inserts nothing. Inside a
// range only the link's fields are seen, so {{.Name}} fails there.
std::optional<std::string_view> textField(const Dot& dot, std::string_view name) {
  if (dot.link != nullptr) {
    if (name == "Address") return dot.link->Address;
    if (name == "Text") return dot.link->Text;
    return std::nullopt;
  }
  if (name == "CSS") return dot.page->CSS;
  if (name == "Name") return dot.page->Name;
  if (name == "Version") return dot.page->Version;
  return std::nullopt;
}

utils::Error execute(std::string_view name, const std::vector<Node>& nodes, const Dot& dot,
                     std::string& out) {
  for (const Node& node : nodes) {
    switch (node.kind) {
      case Node::Kind::Text:
        out.append(node.text);
        break;
      case Node::Kind::Field: {
        const auto value = textField(dot, node.text);
        if (!value) {
          return utils::Error(
              fmt::format("template: {}:{}: executing \"{}\" at <.{}>: "
                          "can't evaluate field {}",
                          name, node.line, name, node.text, node.text));
        }
        out.append(*value);
        break;
      }
      case Node::Kind::Range: {
        if (dot.link != nullptr || node.text != "Links") {
          return utils::Error(
              fmt::format("template: {}:{}: executing \"{}\" at <.{}>: "
                          "can't range over {}",
                          name, node.line, name, node.text, node.text));
        }
        // With no links the body is never run, so a bad field name in it goes unreported.
        for (const LandingPageLinks& link : dot.page->Links) {
          if (auto err = execute(name, node.body, Dot{dot.page, &link}, out)) return err;
        }
        break;
      }
    }
  }
  return {};
}

}  // namespace

utils::Error executeTemplate(std::string_view name, std::string_view text,
                             const LandingPageConfig& data, std::string& out) {
  std::vector<Node> nodes;
  if (auto err = Parser(name, text).Parse(nodes)) return err;
  return execute(name, nodes, Dot{&data, nullptr}, out);
}

}  // namespace corvid::server
