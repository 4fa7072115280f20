/*
 * Turns a name, links and a version into one finished HTML string and answers requests for "/"
 * with it. NewLandingPage adds the built-in style sheet to the caller's values, RenderLandingPage
 * formats them into the page template, and the resulting string moves into a LandingPageHandler.
 * Formatting happens only on that path, so ServeHTTP does no more than compare the path and write
 * the stored text. A handler therefore keeps showing the values it was made with; showing others
 * takes a new handler.
 */
#include "internal/server/landpage.h"

#include <fmt/format.h>

#include <iterator>

namespace corvid::server {
namespace {

// The page, as a format: it starts with a line feed, and each link's list
// item is followed by the indentation of the next. Values are inserted as
// they are, so a link address keeps its "&" and '"' characters.
constexpr std::string_view kPage = R"(
<!DOCTYPE html>
<html>
<head>
  <meta charset="UTF-8">
  <meta name="viewport" content="width=device-width, initial-scale=1.0">
  <link rel="icon" type="image/x-icon" href="/favicon.ico">
  <title>{name}</title>
  <style>{css}</style>
</head>
<body>
  <h1>{name}</h1>
  <ul>
    {links}
  </ul>
  <p class="version">Version: {version}</p>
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

}  // namespace

// Only reads the stored page and changes nothing in the handler, so one instance can answer any
// number of requests.
void LandingPageHandler::ServeHTTP(const web::Request& req, web::ResponseWriter& w) const {
  // The comparison is exact, so the handler itself turns away whatever else is routed to it:
  // "/index.html" gets the 404 answer, not the page.
  if (req.path != "/") {
    web::NotFound(req, w);
    return;
  }
  w.SetHeader("Content-Type", "text/html; charset=UTF-8");
  w.Write(landingPage);
}

// Works in two steps: the links are joined into one string of list items, which then fills a
// single placeholder of the page. An empty list is no error and leaves an empty list element in
// the page.
std::string RenderLandingPage(const LandingPageConfig& config) {
  std::string links;
  for (const LandingPageLinks& link : config.Links) {
    // The four spaces at the end match the indentation in front of the links placeholder in kPage.
    // With two links, the first item is indented by the template and the second by the tail of the
    // first; the tail of the last leaves a line of spaces before the list closes. Change both
    // places together.
    fmt::format_to(std::back_inserter(links), "<li><a href=\"{}\">{}</a></li>\n    ", link.Address,
                   link.Text);
  }
  // Only kPage is parsed for placeholders, so the braces of the style sheet pass through as plain
  // text. A literal brace added to kPage itself would have to be doubled. Arguments are matched by
  // name, which lets the one name value fill both the title and the heading.
  return fmt::format(kPage, fmt::arg("name", config.Name), fmt::arg("css", config.CSS),
                     fmt::arg("links", links), fmt::arg("version", config.Version));
}

// The views are copied into strings before rendering, so the caller's text need not outlive the
// call.
std::unique_ptr<LandingPageHandler> NewLandingPage(std::string_view name,
                                                   std::vector<LandingPageLinks> links,
                                                   std::string_view version) {
  // The braces fill LandingPageConfig by position: CSS, Name, Links, Version. Three of these are
  // strings, so swapping two of them or reordering the fields would still compile and put values
  // in the wrong places.
  return std::make_unique<LandingPageHandler>(RenderLandingPage(
      {std::string(kDefaultCSS), std::string(name), std::move(links), std::string(version)}));
}

}  // namespace corvid::server
