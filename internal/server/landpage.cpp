#include "internal/server/landpage.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <optional>

namespace corvid::server {
namespace {

// The page template. It starts with a line feed; values are inserted as they
// are, so a link address keeps its "&" and '"' characters.
constexpr std::string_view kPageTemplate = R"(
<!DOCTYPE html>
<html>
<head>
  <meta charset="UTF-8">
  <meta name="viewport" content="width=device-width, initial-scale=1.0">
  <link rel="icon" type="image/x-icon" href="/favicon.ico">
  <title>{{.Name}}</title>
  <style>{{.CSS}}</style>
</head>
<body>
  <h1>{{.Name}}</h1>
  <ul>
    {{range .Links}}<li><a href="{{.Address}}">{{.Text}}</a></li>
    {{end}}
  </ul>
  <p class="version">Version: {{.Version}}</p>
</body>
</html>
)";

// The built-in style sheet: a drifting blue gradient behind one centred
// column, a bobbing heading, floating link cards and pulsing links.
constexpr std::string_view kDefaultCSS = R"(
    @property --gradient-from {
      syntax: '<color>';
      inherits: false;
      initial-value: #6e7dff;
    }
    @property --gradient-to {
      syntax: '<color>';
      inherits: false;
      initial-value: #00b5e2;
    }
    body {
      font-family: Arial, sans-serif;
      font-size: 18px;
      line-height: 1.8;
      color: #fff;
      background: linear-gradient(45deg, #6e7dff, #00b5e2);
      background: linear-gradient(45deg, var(--gradient-from), var(--gradient-to));
      /* Sized to the window, so the canvas shows no seam below a short page. */
      background-attachment: fixed;
      animation: gradientShift 8s ease-in-out infinite alternate;
      margin: 0;
      padding: 0;
      display: flex;
      flex-direction: column;
      justify-content: center;
      align-items: center;
      min-height: 100vh;
      transition: all 0.3s ease;
    }
    @keyframes gradientShift {
      from { --gradient-from: #6e7dff; --gradient-to: #00b5e2; }
      to { --gradient-from: #00b5e2; --gradient-to: #6e7dff; }
    }
    h1 {
      font-size: 4.5em;
      font-weight: bold;
      color: #fff;
      margin: 20px 0;
      text-shadow: 3px 3px 15px rgba(0, 0, 0, 0.4);
      animation: bob 3s ease-in-out infinite;
    }
    @keyframes bob {
      0%, 100% { transform: translateY(0); }
      50% { transform: translateY(-10px); }
    }
    h2 {
      font-size: 2.8em;
      font-weight: 500;
      color: #f0f0f0;
      text-shadow: 2px 2px 10px rgba(0, 0, 0, 0.2);
      animation: fade 2s ease-in-out infinite alternate;
    }
    @keyframes fade {
      from { opacity: 0.7; transform: translateY(10px); }
      to { opacity: 1; transform: translateY(0); }
    }
    ul {
      list-style: none;
      margin: 50px 0;
      padding: 0;
      width: 100%;
      display: flex;
      flex-direction: column;
      align-items: center;
    }
    li {
      width: 80%;
      max-width: 600px;
      background: rgba(255, 255, 255, 0.15);
      border-radius: 20px;
      padding: 25px;
      margin: 15px 0;
      font-size: 1.6em;
      text-align: center;
      backdrop-filter: blur(10px);
      cursor: pointer;
      animation: float 10s ease-in-out infinite;
      transition: transform 0.4s ease, box-shadow 0.4s ease;
    }
    @keyframes float {
      0%, 100% { translate: 0 0; }
      50% { translate: 0 -10px; }
    }
    li:hover {
      transform: translateY(-5px) scale(1.05);
      box-shadow: 0 10px 30px rgba(0, 0, 0, 0.4);
    }
    a {
      color: #fff;
      font-weight: bold;
      font-size: 1.5em;
      text-decoration: none;
      padding: 12px 25px;
      border-radius: 12px;
      background: rgba(255, 255, 255, 0.15);
      display: inline-block;
      animation: pulse 3s ease-in-out infinite;
      transition: all 0.3s ease;
    }
    a:hover {
      background: rgba(255, 255, 255, 0.25);
      animation: none;
      transform: scale(1.1);
    }
    @keyframes pulse {
      0%, 100% { transform: scale(1); }
      50% { transform: scale(1.05); }
    }
    p {
      font-size: 1.5em;
      color: #e0e0e0;
      max-width: 800px;
      margin-top: 20px;
      text-align: center;
    }
    .version {
      font-size: 1.3em;
      color: #f0f0f0;
      margin-top: 50px;
    }
    button {
      font-size: 1.4em;
      padding: 12px 30px;
      border: none;
      border-radius: 12px;
      color: #fff;
      background: rgba(255, 255, 255, 0.2);
      cursor: pointer;
      animation: pulse 4s ease-in-out infinite;
      transition: all 0.3s ease;
    }
    button:hover {
      background: rgba(255, 255, 255, 0.3);
      animation: none;
      transform: scale(1.1);
    }
    @media (max-width: 768px) {
      h1 { font-size: 3.5em; }
      h2 { font-size: 2.2em; }
      li { width: 90%; font-size: 1.4em; }
    }
  )";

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

  static std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n')) {
      s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) {
      s.remove_suffix(1);
    }
    return s;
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
      const std::string_view action = trim(src_.substr(open + 2, close - open - 2));
      const int actionLine = line();
      pos_ = close + 2;

      if (action == "end") {
        if (!inRange) return fail("unexpected {{end}}");
        return {};
      }
      if (action.substr(0, 6) == "range " || action.substr(0, 6) == "range\t") {
        const auto field = fieldName(trim(action.substr(6)));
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

void LandingPageHandler::ServeHTTP(const web::Request& req, web::ResponseWriter& w) const {
  if (req.path != "/") {
    web::NotFound(req, w);
    return;
  }
  w.SetHeader("Content-Type", "text/html; charset=UTF-8");
  w.Write(landingPage);
}

utils::Error RenderLandingPage(const LandingPageConfig& config, std::string& page) {
  return executeTemplate("landingPage", kPageTemplate, config, page);
}

std::pair<std::unique_ptr<LandingPageHandler>, utils::Error> NewLandingPage(
    std::string_view name, std::vector<LandingPageLinks> links, std::string_view version) {
  const LandingPageConfig config{std::string(kDefaultCSS), std::string(name), std::move(links),
                                 std::string(version)};
  std::string page;
  if (auto err = RenderLandingPage(config, page)) return {nullptr, std::move(err)};
  return {std::make_unique<LandingPageHandler>(std::move(page)), utils::Error()};
}

}  // namespace corvid::server
