/*
 * Calls the landing page and icon handlers directly: a request is filled in by hand, served into a
 * web::ResponseWriter, and status, headers and body are read back from it. The page tests go
 * either through NewLandingPage, which brings its own style sheet, or through RenderLandingPage,
 * which is handed one. The icon tests take the bytes from one helper, read them as little-endian
 * fields, pixels and mask, and finally compare them with the icon in the source tree. Each test
 * builds its own handlers and writers, so the order of the tests does not matter.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "internal/server/head.h"
#include "internal/server/landpage.h"

namespace corvid::server {
namespace {

// The target gets a "?" only when there is a query: "/" with "x=1" becomes "/?x=1", while "/"
// alone stays "/". The path and query are copied, not moved, because the target is still built
// from them afterwards.
web::Request makeRequest(std::string method, std::string path, std::string query = "") {
  web::Request req;
  req.method = std::move(method);
  req.path = path;
  req.rawQuery = query;
  req.target = query.empty() ? path : path + "?" + query;
  return req;
}

// Uses EXPECT and an early return because ASSERT cannot be used in a function that returns a
// value. A null handler is recorded as a failure and yields "", so a caller that needs the page
// must check for that.
std::string renderDefault(std::string_view metricsPath = "/metrics") {
  const auto handler = NewLandingPage("corvid", {{std::string(metricsPath), "Metrics"}}, "1.0.0");
  EXPECT_NE(handler, nullptr);
  if (!handler) return "";
  web::ResponseWriter w;
  handler->ServeHTTP(makeRequest("GET", "/"), w);
  return w.Body();
}

// Counts matches that do not overlap, since the search resumes behind the last one: "aa" is found
// twice in "aaaa". The needle must not be empty, or the search would resume at the same place
// forever.
int count(std::string_view haystack, std::string_view needle) {
  int n = 0;
  for (auto pos = haystack.find(needle); pos != std::string_view::npos;
       pos = haystack.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

// Positions of the page's parts must come in this order.
TEST(LandingPageTest, PageHasItsPartsInOrder) {
  const std::string page = renderDefault();
  ASSERT_FALSE(page.empty());
  EXPECT_EQ(page.front(), '\n');
  const std::vector<std::string> parts = {
      "<!DOCTYPE html>",
      "<html>",
      "<head>",
      R"(<meta charset="UTF-8">)",
      R"(<meta name="viewport" content="width=device-width, initial-scale=1.0">)",
      R"(<link rel="icon" type="image/x-icon" href="/favicon.ico">)",
      "<title>corvid</title>",
      "<style>",
      "</style>",
      "</head>",
      "<body>",
      "<h1>corvid</h1>",
      "<ul>",
      R"(<li><a href="/metrics">Metrics</a></li>)",
      "</ul>",
      R"(<p class="version">Version: 1.0.0</p>)",
      "</body>",
      "</html>",
  };
  // The position moves behind each part that was found, so a part that stands only before its
  // predecessor is not found again and fails the test.
  std::size_t at = 0;
  for (const auto& part : parts) {
    const auto found = page.find(part, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << part << "\n" << page;
    at = found + part.size();
  }
  // Only white space between the parts of the document type and the html tag.
  EXPECT_EQ(page.rfind("<!DOCTYPE html>", 1), 1u);
}

// Every byte of the document but the style sheet, which is given here; the
// values themselves may hold braces.
TEST(LandingPageTest, DocumentIsExactlyTheseBytes) {
  // The braces in "p{}", "{x}" and "{{.Text}}" must come out as they went in: an inserted value is
  // not searched for placeholders again. The bare & in the first address likewise stays a single
  // character.
  const std::string page =
      RenderLandingPage({"p{}", "svc {x}", {{"/m?a=1&b", "M"}, {"/o", "{{.Text}}"}}, "2.3"});
  // The line of four blanks before </ul> is part of the document. An editor that strips trailing
  // blanks from this literal would break the match.
  EXPECT_EQ(page,
            "\n"
            "<!DOCTYPE html>\n"
            "<html>\n"
            "<head>\n"
            "  <meta charset=\"UTF-8\">\n"
            "  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n"
            "  <link rel=\"icon\" type=\"image/x-icon\" href=\"/favicon.ico\">\n"
            "  <title>svc {x}</title>\n"
            "  <style>p{}</style>\n"
            "</head>\n"
            "<body>\n"
            "  <h1>svc {x}</h1>\n"
            "  <ul>\n"
            "    <li><a href=\"/m?a=1&b\">M</a></li>\n"
            "    <li><a href=\"/o\">{{.Text}}</a></li>\n"
            "    \n"
            "  </ul>\n"
            "  <p class=\"version\">Version: 2.3</p>\n"
            "</body>\n"
            "</html>\n");
}

TEST(LandingPageTest, OneListItemPerLinkInOrder) {
  const std::vector<LandingPageLinks> links = {
      {"/metrics", "Metrics"}, {"/other", "Other"}, {"https://example.org/x", "Elsewhere"}};
  const auto handler = NewLandingPage("svc", links, "2.3.4");
  ASSERT_NE(handler, nullptr);
  web::ResponseWriter w;
  handler->ServeHTTP(makeRequest("GET", "/"), w);
  const std::string& page = w.Body();
  // Counting the tags rules out surplus items, which the three searches below would not notice.
  EXPECT_EQ(count(page, "<li>"), 3);
  EXPECT_EQ(count(page, "</li>"), 3);
  const auto first = page.find(R"(<li><a href="/metrics">Metrics</a></li>)");
  const auto second = page.find(R"(<li><a href="/other">Other</a></li>)");
  const auto third = page.find(R"(<li><a href="https://example.org/x">Elsewhere</a></li>)");
  // A missing item has to stop the test here: npos is the largest value of its type, so a lost
  // third item would still satisfy second < third.
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  ASSERT_NE(third, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  EXPECT_NE(page.find("Version: 2.3.4</p>"), std::string::npos);
}

TEST(LandingPageTest, NoLinksGivesEmptyList) {
  const auto handler = NewLandingPage("svc", {}, "1");
  ASSERT_NE(handler, nullptr);
  web::ResponseWriter w;
  handler->ServeHTTP(makeRequest("GET", "/"), w);
  EXPECT_EQ(count(w.Body(), "<li>"), 0);
  const auto open = w.Body().find("<ul>");
  const auto close = w.Body().find("</ul>");
  ASSERT_NE(open, std::string::npos);
  ASSERT_NE(close, std::string::npos);
  // Starts behind the four characters of "<ul>" and skips blanks and newlines; the next character
  // must already be the start of "</ul>".
  EXPECT_EQ(w.Body().find_first_not_of(" \n", open + 4), close) << "list not empty";
}

TEST(LandingPageTest, ValuesAreInsertedWithoutEscaping) {
  const std::string path = R"(/metrics?a=1&b="2"<x>)";
  const std::string page = renderDefault(path);
  EXPECT_NE(page.find(R"(<a href="/metrics?a=1&b="2"<x>">Metrics</a>)"), std::string::npos) << page;
  // These are the forms that escaping & and the double quote would have left behind, so the value
  // must have reached the page byte for byte.
  EXPECT_EQ(page.find("&amp;"), std::string::npos);
  EXPECT_EQ(page.find("&#34;"), std::string::npos);
  EXPECT_EQ(page.find("&quot;"), std::string::npos);
}

TEST(LandingPageTest, DefaultStyleSheetGivesTheLook) {
  const std::string page = renderDefault();
  const auto begin = page.find("<style>");
  const auto end = page.find("</style>");
  ASSERT_NE(begin, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  // Cuts the page down to the style sheet, so that a match in the body cannot stand in for a
  // missing rule.
  const std::string css = page.substr(begin, end - begin);
  // Each string is looked for on its own: neither the order nor the rule it belongs to is checked,
  // and one that occurs in several rules is satisfied by the first.
  for (const char* want : {
           "font-family: Arial, sans-serif",
           "font-size: 18px",
           "line-height: 1.8",
           "linear-gradient(45deg",
           "#6e7dff",
           "#00b5e2",
           "gradientShift 8s ease-in-out infinite alternate",
           "min-height: 100vh",
           "transition: all 0.3s ease",
           "font-size: 4.5em",
           "3px 3px 15px rgba(0, 0, 0, 0.4)",
           "bob 3s ease-in-out infinite",
           "translateY(-10px)",
           "font-size: 2.8em",
           "fade 2s ease-in-out infinite alternate",
           "list-style: none",
           "margin: 50px 0",
           "max-width: 600px",
           "border-radius: 20px",
           "backdrop-filter: blur(10px)",
           "float 10s ease-in-out infinite",
           "translate: 0 -10px",
           "translateY(-5px) scale(1.05)",
           "0 10px 30px rgba(0, 0, 0, 0.4)",
           "pulse 3s ease-in-out infinite",
           "padding: 12px 25px",
           "scale(1.1)",
           "rgba(255, 255, 255, 0.25)",
           ".version",
           "font-size: 1.3em",
           "margin-top: 50px",
           "max-width: 800px",
           "pulse 4s ease-in-out infinite",
           "padding: 12px 30px",
           "@media (max-width: 768px)",
           "font-size: 3.5em",
           "font-size: 2.2em",
           "width: 90%",
       }) {
    EXPECT_NE(css.find(want), std::string::npos) << "style sheet lacks " << want;
  }
}

TEST(LandingPageTest, GivenStyleSheetReplacesTheDefault) {
  const std::string page = RenderLandingPage({"body{color:red}", "svc", {{"/m", "M"}}, "1"});
  EXPECT_NE(page.find("<style>body{color:red}</style>"), std::string::npos);
  // This colour is one that the default sheet must contain (see the test above), so its absence
  // shows that the given sheet is not merely added to the default.
  EXPECT_EQ(page.find("#6e7dff"), std::string::npos);
}

TEST(LandingPageTest, RootAnswersWithThePageForAnyMethodAndQuery) {
  const auto handler = NewLandingPage("corvid", {{"/metrics", "Metrics"}}, "1.0.0");
  ASSERT_NE(handler, nullptr);
  // Comes from a second handler built with the same values, so equal bodies also show that the
  // output depends on those values alone.
  const std::string want = renderDefault();
  struct Case {
    const char* method;
    const char* query;
  };
  // One handler serves all five requests and must carry nothing over from one to the next. HEAD is
  // expected to leave the full body in the writer, just like GET.
  for (const Case c : {Case{"GET", ""}, Case{"GET", "x=1"}, Case{"POST", ""}, Case{"HEAD", ""},
                       Case{"PUT", "a=b&c"}}) {
    web::ResponseWriter w;
    handler->ServeHTTP(makeRequest(c.method, "/", c.query), w);
    EXPECT_EQ(w.Status(), 200) << c.method << " ?" << c.query;
    EXPECT_EQ(w.GetHeader("Content-Type"), "text/html; charset=UTF-8");
    EXPECT_EQ(w.Body(), want);
  }
}

TEST(LandingPageTest, OtherPathsAreNotFound) {
  const auto handler = NewLandingPage("corvid", {{"/metrics", "Metrics"}}, "1.0.0");
  ASSERT_NE(handler, nullptr);
  // Near misses of the root and of the link's address. "//" and "" show that the path is compared
  // as it stands, without being tidied into "/" first.
  for (const char* path : {"/index.html", "/metricsx", "/metrics/", "//", "/x/", ""}) {
    for (const char* method : {"GET", "POST"}) {
      web::ResponseWriter w;
      handler->ServeHTTP(makeRequest(method, path), w);
      EXPECT_EQ(w.Status(), 404) << method << " " << path;
      EXPECT_EQ(w.Body(), "404 page not found\n");
      EXPECT_EQ(w.GetHeader("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.GetHeader("X-Content-Type-Options"), "nosniff");
    }
  }
}

// --- icon ---

std::string iconBody(const char* method = "GET", const char* path = "/favicon.ico") {
  web::ResponseWriter w;
  // The handler is a temporary that goes away at the end of this statement; everything checked
  // afterwards is read from the writer.
  NewFavicon()->ServeHTTP(makeRequest(method, path), w);
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.GetHeader("Content-Type"), "image/x-icon");
  return w.Body();
}

// Reads two bytes, low one first: a8 10 gives 0x10a8, or 4264. The casts are needed where char is
// signed, as a byte above 7f would otherwise spread its sign over the upper bits. Both bytes must
// lie inside the string, which operator[] does not check.
std::uint32_t u16(const std::string& b, std::size_t at) {
  return static_cast<std::uint8_t>(b[at]) | static_cast<std::uint8_t>(b[at + 1]) << 8;
}

// Joins two halves, low one first: 00 10 00 00 gives 0x1000, or 4096.
std::uint32_t u32(const std::string& b, std::size_t at) {
  return u16(b, at) | u16(b, at + 2) << 16;
}

TEST(FaviconTest, HasTheIcoLayout) {
  const std::string ico = iconBody();
  // 22 bytes of icon header and directory entry, 40 of bitmap header, 32 * 32 * 4 = 4096 of pixels
  // and 32 * 4 = 128 of mask make 4286. It is an ASSERT because the reads below index up to fixed
  // offsets.
  ASSERT_EQ(ico.size(), 4286u);
  // The length is given because the literal holds zero bytes; without it the string would end at
  // the first one and be empty.
  EXPECT_EQ(ico.substr(0, 6), std::string("\0\0\1\0\1\0", 6));
  struct Field {
    const char* what;
    std::size_t offset;
    int size;
    std::uint32_t want;
  };
  // Offsets 6 to 21 are the directory entry, those from 22 on the bitmap header. The data size is
  // 40 + 4096 + 128 = 4264, and the bitmap height of 64 counts 32 picture rows plus 32 mask rows.
  const Field fields[] = {
      {"width", 6, 1, 32},
      {"height", 7, 1, 32},
      {"palette colours", 8, 1, 0},
      {"reserved", 9, 1, 0},
      {"colour planes", 10, 2, 1},
      {"bits per pixel", 12, 2, 32},
      {"image data size", 14, 4, 4264},
      {"image data offset", 18, 4, 22},
      {"header size", 22, 4, 40},
      {"bitmap width", 26, 4, 32},
      {"bitmap height (picture and mask)", 30, 4, 64},
      {"bitmap planes", 34, 2, 1},
      {"bitmap bits per pixel", 36, 2, 32},
      {"compression", 38, 4, 0},
      {"bitmap image size", 42, 4, 4096},
      {"horizontal resolution", 46, 4, 8504},
      {"vertical resolution", 50, 4, 8504},
      {"colours used", 54, 4, 0},
      {"important colours", 58, 4, 0},
  };
  for (const auto& f : fields) {
    const std::uint32_t got = f.size == 1   ? static_cast<std::uint8_t>(ico[f.offset])
                              : f.size == 2 ? u16(ico, f.offset)
                                            : u32(ico, f.offset);
    EXPECT_EQ(got, f.want) << f.what << " at offset " << f.offset;
  }
}

TEST(FaviconTest, OneColourMarkWithMaskMatchingAlpha) {
  const std::string ico = iconBody();
  ASSERT_EQ(ico.size(), 4286u);
  // Pixels follow the 22 + 40 header bytes, and the mask follows the 4096 pixel bytes: 62 + 4096 =
  // 4158.
  constexpr std::size_t kPixels = 62;
  constexpr std::size_t kMask = 4158;
  int opaque = 0;
  int transparent = 0;
  std::uint32_t colour = 0;
  for (std::size_t row = 0; row < 32; ++row) {
    for (std::size_t col = 0; col < 32; ++col) {
      // Four bytes a pixel, in the order blue, green, red, alpha. Row 1, column 2 starts at 62 +
      // 34 * 4 = 198, with its alpha at 201.
      const std::size_t p = kPixels + (row * 32 + col) * 4;
      const auto alpha = static_cast<std::uint8_t>(ico[p + 3]);
      // A mask row is 32 bits in 4 bytes, the leftmost pixel in the highest bit. Column 10 is in
      // byte 1 and is shifted down by 7 - 2 = 5.
      const bool maskBit =
          (static_cast<std::uint8_t>(ico[kMask + row * 4 + col / 8]) >> (7 - col % 8)) & 1;
      // A set bit means transparent. A partly transparent pixel has an alpha above zero, so its
      // bit must be clear.
      EXPECT_EQ(maskBit, alpha == 0) << "row " << row << " col " << col;
      if (alpha == 0) {
        ++transparent;
        continue;
      }
      ++opaque;
      // Drops the alpha, so that soft edges of the mark still count as the same colour.
      const std::uint32_t bgr = u32(ico, p) & 0xffffff;
      if (colour == 0) colour = bgr;
      EXPECT_EQ(bgr, colour) << "a second colour at row " << row << " col " << col;
    }
  }
  // A mark on a transparent ground: neither empty nor filled.
  EXPECT_GT(opaque, 100);
  // The two counts add up to 1024, so together the limits allow 101 to 723 opaque pixels.
  EXPECT_GT(transparent, 300);
  // The corners are ground.
  EXPECT_EQ(ico[kPixels + 31 * 128 + 3], 0);  // top left (last row stored)
  // Rows are stored bottom up, 128 bytes each, so the first pixel stored is the bottom left one.
  EXPECT_EQ(ico[kPixels + 3], 0);             // bottom left
}

// iconBody also checks the status and content type on each call, so these hold for POST, HEAD and
// a foreign path too.
TEST(FaviconTest, AnyMethodAndPathGiveTheSameBytes) {
  const std::string want = iconBody();
  EXPECT_EQ(iconBody("POST", "/favicon.ico"), want);
  EXPECT_EQ(iconBody("HEAD", "/anything"), want);
}

TEST(FaviconTest, BuiltInIconIsTheCheckedInFile) {
  // Binary mode keeps the bytes as they are on platforms that translate line ends. The path is
  // joined by the compiler, so the macro must be a string literal.
  std::ifstream file(CORVID_SOURCE_DIR "/internal/server/favicon.ico", std::ios::binary);
  ASSERT_TRUE(file) << "cannot open favicon.ico";
  // The extra parentheses keep this from being parsed as a function declaration. Stream buffer
  // iterators are used because they do not skip white space.
  const std::string onDisk((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
  EXPECT_EQ(iconBody(), onDisk);
}

}  // namespace
}  // namespace corvid::server
