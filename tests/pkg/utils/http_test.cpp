#include "pkg/utils/http.h"

#include <gtest/gtest.h>

#include <string>

namespace corvid::utils {
namespace {

TEST(ValidateURI, AcceptsHttpAndHttpsInAnyCase) {
  for (const char* uri : {"http://x", "https://x", "HTTPS://x", "Http://127.0.0.1:9064/metrics",
                          "http://user:pass@host:8080/a/b?q=1#frag", "http://[::1]:80/",
                          "http:opaque", "http://x/%41", "http://h?%zz"}) {
    const Error err = ValidateURI(uri);
    EXPECT_FALSE(err) << uri << ": " << err.Message();
  }
}

TEST(ValidateURI, RejectsOtherSchemes) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"ftp://x", "unsupported scheme: ftp"},
      {"FTP://x", "unsupported scheme: ftp"},
      {"/path", "unsupported scheme: "},
      {"*", "unsupported scheme: "},
      {"mailto:a@b", "unsupported scheme: mailto"},
      {"unix:///run/x.sock", "unsupported scheme: unix"},
  };
  for (const auto& c : cases) {
    const Error err = ValidateURI(c.in);
    ASSERT_TRUE(err) << c.in;
    EXPECT_EQ(err.Message(), c.want);
  }
}

TEST(ValidateURI, RejectsUnparsableText) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"garbage", "invalid URI format: parse \"garbage\": invalid URI for request"},
      {"", "invalid URI format: parse \"\": empty url"},
      {"://x", "invalid URI format: parse \"://x\": missing protocol scheme"},
      {"x/y", "invalid URI format: parse \"x/y\": invalid URI for request"},
      {"1http://x", "invalid URI format: parse \"1http://x\": invalid URI for request"},
      {"http://x:port",
       "invalid URI format: parse \"http://x:port\": invalid port \":port\" after host"},
      {"http://[::1", "invalid URI format: parse \"http://[::1\": missing ']' in host"},
      {"http://a b",
       "invalid URI format: parse \"http://a b\": invalid character \" \" in host name"},
      {"http://x/%zz", "invalid URI format: parse \"http://x/%zz\": invalid URL escape \"%zz\""},
      {"http://x/%4", "invalid URI format: parse \"http://x/%4\": invalid URL escape \"%4\""},
      {"http://x\n",
       "invalid URI format: parse \"http://x\\n\": net/url: invalid control character in URL"},
      {"http://a{b@x", "invalid URI format: parse \"http://a{b@x\": net/url: invalid userinfo"},
  };
  for (const auto& c : cases) {
    const Error err = ValidateURI(c.in);
    ASSERT_TRUE(err) << c.in;
    EXPECT_EQ(err.Message(), c.want);
  }
}

}  // namespace
}  // namespace corvid::utils
