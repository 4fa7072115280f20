#include "pkg/utils/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace corvid::utils {
namespace {

// One sequence at the start of `in`: its length and code point, or 0.
struct DecodeCase {
  std::string in;
  std::size_t len;
  char32_t cp;
};

const DecodeCase kDecodeCases[] = {
    {"A", 1, U'A'},
    {std::string(1, '\0'), 1, 0},
    {"\x7f", 1, 0x7F},
    {"\xc2\x80", 2, 0x80},  // lowest two-byte
    {"\xc3\xa9", 2, 0xE9},
    {"\xdf\xbf", 2, 0x7FF},
    {"\xe0\xa0\x80", 3, 0x800},  // lowest three-byte
    {"\xe2\x82\xac", 3, 0x20AC},
    {"\xed\x9f\xbf", 3, 0xD7FF},  // just below the surrogates
    {"\xee\x80\x80", 3, 0xE000},  // just above them
    {"\xef\xbf\xbf", 3, 0xFFFF},
    {"\xf0\x90\x80\x80", 4, 0x10000},  // lowest four-byte
    {"\xf0\x9f\x90\xa6", 4, 0x1F426},
    {"\xf4\x8f\xbf\xbf", 4, 0x10FFFF},
    {"\x80", 0, 0},                 // stray continuation byte
    {"\xbf", 0, 0},                 // stray continuation byte
    {"\xc0\xaf", 0, 0},             // overlong "/"
    {"\xc1\xbf", 0, 0},             // overlong
    {"\xe0\x80\xaf", 0, 0},         // overlong "/"
    {"\xe0\x9f\xbf", 0, 0},         // overlong U+07FF
    {"\xf0\x8f\xbf\xbf", 0, 0},     // overlong U+FFFF
    {"\xed\xa0\x80", 0, 0},         // surrogate U+D800
    {"\xed\xbf\xbf", 0, 0},         // surrogate U+DFFF
    {"\xf4\x90\x80\x80", 0, 0},     // beyond U+10FFFF
    {"\xf5\x80\x80\x80", 0, 0},     // lead byte never used
    {"\xfe", 0, 0},                 // never valid
    {"\xff", 0, 0},                 // never valid
    {"\xc3", 0, 0},                 // cut short
    {"\xe2\x82", 0, 0},             // cut short
    {"\xf0\x9f\x90", 0, 0},         // cut short
    {"\xc3\x41", 0, 0},             // second byte not a continuation
    {"\xe2\x28\xac", 0, 0},         // second byte not a continuation
    {"\xe2\x82\x28", 0, 0},         // third byte not a continuation
    {"\xf0\x9f\x90\x28", 0, 0},     // fourth byte not a continuation
    {"\xc3\xa9\xc3\xa9", 2, 0xE9},  // only the first sequence counts
    {"\xe2\x82\xacz", 3, 0x20AC},   // followed by ASCII
};

TEST(DecodeUtf8, Table) {
  for (const DecodeCase& c : kDecodeCases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    char32_t cp = 0xFFFFFFFF;
    const std::size_t len = DecodeUtf8(c.in, 0, cp);
    EXPECT_EQ(len, c.len);
    if (c.len > 0) {
      EXPECT_EQ(cp, c.cp);
    }

    // The same bytes at an offset, and a view that ends one byte short of
    // the sequence while the buffer behind it goes on.
    const std::string shifted = "ab" + c.in;
    EXPECT_EQ(DecodeUtf8(shifted, 2, cp), c.len);
    if (c.len > 1) {
      const std::string_view cut = std::string_view(shifted).substr(0, 2 + c.len - 1);
      EXPECT_EQ(DecodeUtf8(cut, 2, cp), 0u);
    }
  }
}

// What follows a well-formed first sequence in the decode table is well-formed
// too, so each of those texts is valid exactly when its first sequence is.
TEST(ValidUtf8, AgreesWithTheDecodeTable) {
  for (const DecodeCase& c : kDecodeCases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(ValidUtf8(c.in), c.len > 0);
    EXPECT_EQ(ValidUtf8("0123456789" + c.in), c.len > 0);
  }
}

TEST(ValidUtf8, Texts) {
  struct Case {
    std::string in;
    bool valid;
  } cases[] = {
      {"", true},
      {"web-01", true},
      {std::string("a\0b", 3), true},  // NUL is UTF-8
      {"0123456789abcdef0123", true},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x90\xa6", true},
      {"abcdefg\xc3\xa9hijklmnop", true},       // a sequence across eight-byte blocks
      {"abcdefghijklmno\xff", false},           // bad byte after two ASCII blocks
      {"\xffqrstuvwxyzabcdefgh", false},        // bad byte before them
      {"abcdefghijklmnop\xe2\x82", false},      // cut short at the end
      {"abcdefgh\xed\xa0\x80ijklmnop", false},  // surrogate between blocks
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(ValidUtf8(c.in), c.valid);
  }
}

// The ASCII fast path reads eight bytes at a time: a bad byte or a sequence
// must be seen wherever it falls in or between those blocks.
TEST(ValidUtf8, EveryPositionInALongText) {
  const std::string ascii = "abcdefghijklmnopqrstu";
  for (std::size_t pos = 0; pos <= ascii.size(); ++pos) {
    SCOPED_TRACE(pos);
    std::string bad = ascii;
    bad.insert(pos, "\x80");
    EXPECT_FALSE(ValidUtf8(bad));
    std::string good = ascii;
    good.insert(pos, "\xf0\x9f\x90\xa6");
    EXPECT_TRUE(ValidUtf8(good));
    std::string cut = ascii;
    cut.insert(pos, "\xf0\x9f\x90");
    EXPECT_FALSE(ValidUtf8(cut));
  }
}

TEST(Quote, Table) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"web", R"("web")"},
      {" !~ #$", R"(" !~ #$")"},
      {R"(say "hi" \)", R"("say \"hi\" \\")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {std::string("a\0b", 3), R"("a\x00b")"},
      {"\x01\x07\x08\x0b\x0c\x1b\x1f\x7f", R"("\x01\x07\x08\x0b\x0c\x1b\x1f\x7f")"},
      {"\x1b[31mred", R"("\x1b[31mred")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x90\xa6",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x90\xa6\""},
      {"\xff\xAB", R"("\xff\xab")"},  // lower-case hex
      {"c\xc0\xaf", R"("c\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xe2\x82z", R"("\xe2\x82z")"},  // a cut sequence: each byte on its own
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\xc3\xa9\xff\xc3\xa9", "\"\xc3\xa9\\xff\xc3\xa9\""},
      {"\x80\xc3\xa9", "\"\\x80\xc3\xa9\""},  // a stray byte does not swallow what follows
      // C1 controls (U+0080 to U+009F), the CSI among them; U+00A0 stays.
      {"\xc2\x80"
       "a\xc2\x9b"
       "31m\xc2\x9f\xc2\xa0",
       "\"\\u0080a\\u009b31m\\u009f\xc2\xa0\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(Quote(c.in), c.want);
    std::string out = "x=";
    AppendMessageQuoted(out, c.in);
    EXPECT_EQ(out, "x=" + c.want);
    // Whatever the input, the quoted form is valid UTF-8 on one line.
    EXPECT_TRUE(ValidUtf8(out));
    EXPECT_EQ(out.find('\n'), std::string::npos);
  }
}

TEST(HasControlCharacter, Table) {
  struct Case {
    std::string in;
    bool want;
  } cases[] = {
      {"", false},
      {"web-01", false},
      {"caf\xc3\xa9 \xf0\x9f\x90\xa6", false},
      {"\xc2\xa0", false},    // no-break space, the first code point after C1
      {"\xc3\x80", false},    // a continuation byte of 0x80 under another lead
      {"\xff\xfe", false},    // not UTF-8, but not a control either
      {"\xc2", false},        // a cut lead byte
      {"\x1b[31mred", true},  // an ANSI colour sequence
      {"a\tb", true},
      {std::string("a\0b", 3), true},
      {"x\x1f", true},
      {"x\x7f", true},
      {"x\xc2\x80", true},
      {"\xc2\x9b"
       "2J",
       true},  // the one-byte CSI
      {"x\xc2\x9f", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HasControlCharacter(c.in), c.want) << ::testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace corvid::utils
