#include "pkg/web/webconfig/webconfig.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>

#include "pkg/utils/ascii.h"
#include "pkg/utils/file.h"
#include "pkg/utils/text.h"
#include "pkg/web/webconfig/basic_auth.h"
#include "pkg/web/webconfig/cipher_suites.h"
#include "pkg/yaml/keys.h"
#include "pkg/yaml/yamlfile.h"

namespace corvid::web::webconfig {
namespace {

// Thrown inside this file only; LoadWebConfig turns it into an error value.
struct Invalid {
  std::string message;
};

[[noreturn]] void Fail(const YAML::Mark& mark, const std::string& text) {
  throw Invalid{yaml::AtLine(mark, text)};
}

[[noreturn]] void Fail(const YAML::Node& at, const std::string& text) { Fail(at.Mark(), text); }

using utils::Quote;

template <std::size_t N>
std::string Join(const std::array<std::string_view, N>& names) {
  std::string out;
  for (std::string_view n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// Keys of the shared format that corvid does not build.
constexpr std::array<std::string_view, 4> kTlsUnsupported = {"cert", "key", "client_allowed_sans",
                                                             "prefer_server_cipher_suites"};
constexpr std::array<std::string_view, 1> kHttpUnsupported = {"http2"};

// The web configuration file knows every key it reads: an unknown one is an
// error, never skipped, since a misspelt key could leave TLS off.
yaml::Section Strict(std::string_view name, std::span<const std::string_view> unsupported = {}) {
  return {.name = name, .unsupported = unsupported, .textKeys = true};
}

void Refuse(std::string text) { throw Invalid{std::move(text)}; }

// True when `map` is a mapping to read; null reads nothing.
bool Mapping(const YAML::Node& map, std::string_view section) {
  if (map.IsNull()) return false;
  if (!map.IsMap())
    Fail(map, std::string(section.empty() ? "the file" : section) + " must be a mapping");
  return true;
}

// Reads the mapping `map` by its table of keys.
void ReadKeys(const YAML::Node& map, const yaml::Section& section,
              std::initializer_list<yaml::Key> keys) {
  if (Mapping(map, section.name)) yaml::ReadKeys(map, section, keys, Refuse);
}

// Walks a mapping of names chosen by the operator (users, headers), handing
// each with its value to `take`.
template <typename Take>
void EachKey(const YAML::Node& map, std::string_view section, Take take) {
  if (Mapping(map, section)) yaml::EachEntry(map, Strict(section), Refuse, take);
}

std::string Text(const YAML::Node& value, const std::string& what) {
  if (value.IsNull()) return "";
  if (!value.IsScalar()) Fail(value, what + " must be a text");
  return value.Scalar();
}

std::vector<std::string> TextList(const YAML::Node& value, const std::string& what) {
  std::vector<std::string> out;
  if (value.IsNull()) return out;
  if (!value.IsSequence()) Fail(value, what + " must be a list");
  for (const auto& item : value) out.push_back(Text(item, what + " entry"));
  return out;
}

std::string Resolve(const std::string& dir, const std::string& path) {
  if (path.empty() || path.front() == '/' || dir.empty()) return path;
  return (std::filesystem::path(dir) / path).lexically_normal().string();
}

constexpr std::array<std::string_view, 5> kClientAuthNames = {
    "NoClientCert", "RequestClientCert", "RequireAnyClientCert", "VerifyClientCertIfGiven",
    "RequireAndVerifyClientCert"};

constexpr std::array<std::string_view, 4> kVersionNames = {"TLS10", "TLS11", "TLS12", "TLS13"};

// The curve names of the shared format and OpenSSL's names of those groups.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kCurves = {{
    {"CurveP256", "P-256"},
    {"CurveP384", "P-384"},
    {"CurveP521", "P-521"},
    {"X25519", "X25519"},
}};

// TLS 1.0 and 1.1 are named so that the refusal says why, not "unknown".
TlsVersion Version(const YAML::Node& value, const std::string& key) {
  const std::string name = Text(value, "tls_server_config." + key);
  if (name == "TLS10" || name == "TLS11") {
    Fail(value, "tls_server_config: " + key + " " + name +
                    " is refused: corvid does not offer TLS 1.0 or 1.1 (TLS12 or TLS13)");
  }
  for (std::size_t i = 0; i < kVersionNames.size(); ++i) {
    if (name == kVersionNames[i]) return static_cast<TlsVersion>(i);
  }
  Fail(value, "tls_server_config: unknown " + key + " " + Quote(name) + " (TLS12 or TLS13)");
}

// The cipher_suites value; a suite that is not accepted stops the reading
// with the reason.
std::vector<std::string> ReadCipherSuites(const YAML::Node& value, const std::string& what) {
  std::vector<std::string> names = TextList(value, what);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (std::string refusal = CipherSuiteRefusal(names[i]); !refusal.empty()) {
      Fail(value[i], what + ": " + refusal);
    }
  }
  return names;
}

// The client_auth_type value; none when it is empty.
std::optional<ClientAuth> ReadClientAuth(const YAML::Node& value, const std::string& what) {
  const std::string name = Text(value, what);
  if (name.empty()) return std::nullopt;
  const auto found = std::find(kClientAuthNames.begin(), kClientAuthNames.end(), name);
  if (found == kClientAuthNames.end()) {
    Fail(value, "tls_server_config: unknown client_auth_type " + Quote(name) + " (one of " +
                    Join(kClientAuthNames) + ")");
  }
  return static_cast<ClientAuth>(found - kClientAuthNames.begin());
}

// Appends the curve_preferences value, as OpenSSL names the curves, to `out`.
void ReadCurves(const YAML::Node& value, const std::string& what, std::vector<std::string>& out) {
  for (const std::string& name : TextList(value, what)) {
    const auto found = std::find_if(kCurves.begin(), kCurves.end(),
                                    [&](const auto& c) { return c.first == name; });
    if (found == kCurves.end()) {
      Fail(value, "tls_server_config: unknown curve " + Quote(name) +
                      " (one of CurveP256, CurveP384, CurveP521, X25519)");
    }
    out.emplace_back(found->second);
  }
}

// Both files or neither, and none of the other keys without them.
void CheckKeyPair(const YAML::Node& node, const TlsServerConfig& tls, bool anyOther) {
  if (!tls.CertFile.empty() && tls.KeyFile.empty()) {
    Fail(node, "tls_server_config: cert_file is set but key_file is missing");
  }
  if (tls.CertFile.empty() && !tls.KeyFile.empty()) {
    Fail(node, "tls_server_config: key_file is set but cert_file is missing");
  }
  if (tls.CertFile.empty() && anyOther) {
    Fail(node, "tls_server_config: cert_file and key_file are missing");
  }
  if (tls.MinVersion > tls.MaxVersion) {
    Fail(node, "tls_server_config: max_version " +
                   std::string(kVersionNames[static_cast<std::size_t>(tls.MaxVersion)]) +
                   " is below min_version " +
                   std::string(kVersionNames[static_cast<std::size_t>(tls.MinVersion)]));
  }
}

// Settles the client authentication from the type given (or not) and checks
// that it verifies certificates exactly when there is a client CA. `mark`
// is where a problem is reported.
void ResolveClientAuth(std::optional<ClientAuth> given, const YAML::Mark& mark,
                       TlsServerConfig& tls) {
  // A client CA without a type means the operator wants certificates checked.
  tls.ClientAuthType = given.value_or(
      tls.ClientCAFile.empty() ? ClientAuth::NoClientCert : ClientAuth::RequireAndVerifyClientCert);
  const bool verifies = tls.ClientAuthType == ClientAuth::VerifyClientCertIfGiven ||
                        tls.ClientAuthType == ClientAuth::RequireAndVerifyClientCert;
  const std::string typeName(kClientAuthNames[static_cast<std::size_t>(tls.ClientAuthType)]);
  if (verifies && tls.ClientCAFile.empty()) {
    Fail(mark, "tls_server_config: client_auth_type " + typeName + " needs client_ca_file");
  }
  if (!verifies && !tls.ClientCAFile.empty()) {
    Fail(mark, "tls_server_config: client_ca_file is set but client_auth_type " + typeName +
                   " does not verify client certificates");
  }
}

void ReadTls(const YAML::Node& node, const std::string& dir, TlsServerConfig& tls) {
  std::optional<ClientAuth> clientAuth;
  YAML::Mark clientAuthMark = node.Mark();  // where a client-auth problem is reported
  bool versionSet = false;
  const auto path = [&](const YAML::Node& value, std::string_view key) {
    return Resolve(dir, Text(value, "tls_server_config." + std::string(key)));
  };
  const auto version = [&](const YAML::Node& value, std::string_view key, TlsVersion& field) {
    if (value.IsNull()) return;
    field = Version(value, std::string(key));
    versionSet = true;
  };
  const auto auth = [&](const YAML::Node& value) {
    clientAuth = ReadClientAuth(value, "tls_server_config.client_auth_type");
    if (clientAuth) clientAuthMark = value.Mark();
  };
  ReadKeys(
      node, Strict("tls_server_config", kTlsUnsupported),
      {
          {"cert_file", [&](const YAML::Node& v) { tls.CertFile = path(v, "cert_file"); }},
          {"key_file", [&](const YAML::Node& v) { tls.KeyFile = path(v, "key_file"); }},
          {"client_ca_file",
           [&](const YAML::Node& v) { tls.ClientCAFile = path(v, "client_ca_file"); }},
          {"client_auth_type", auth},
          {"min_version", [&](const YAML::Node& v) { version(v, "min_version", tls.MinVersion); }},
          {"max_version", [&](const YAML::Node& v) { version(v, "max_version", tls.MaxVersion); }},
          {"cipher_suites",
           [&](const YAML::Node& v) {
             tls.CipherSuites = ReadCipherSuites(v, "tls_server_config.cipher_suites");
           }},
          {"curve_preferences",
           [&](const YAML::Node& v) {
             ReadCurves(v, "tls_server_config.curve_preferences", tls.CurvePreferences);
           }},
      });
  // A key set that needs the two files.
  const bool anyOther = !tls.ClientCAFile.empty() || clientAuth || versionSet ||
                        !tls.CipherSuites.empty() || !tls.CurvePreferences.empty();
  CheckKeyPair(node, tls, anyOther);
  ResolveClientAuth(clientAuth, clientAuthMark, tls);
}

// True when the character `c` carries no bits beyond a field's end: the
// 22nd salt character holds 2 bits (a multiple of 16 in the alphabet), the
// 31st digest character 4 bits (a multiple of 4). bcrypt writes only these
// there, so a hash with any other can never match.
bool Canonical(char c, std::size_t multiple) {
  const std::size_t at = kBcryptAlphabet.find(c);
  return at != std::string_view::npos && at % multiple == 0;
}

// "$2b$10$" followed by 22 characters of salt and 31 of digest in bcrypt's
// base-64 alphabet. Only the form is checked: computing a hash at start
// would cost seconds at a high cost.
bool IsBcrypt(std::string_view hash) {
  if (hash.size() != 60) return false;
  const std::string_view prefix = hash.substr(0, 4);
  if (prefix != "$2a$" && prefix != "$2b$" && prefix != "$2y$") return false;
  if (!std::isdigit(static_cast<unsigned char>(hash[4])) ||
      !std::isdigit(static_cast<unsigned char>(hash[5])) || hash[6] != '$') {
    return false;
  }
  const int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
  if (cost < 4 || cost > 31) return false;
  return std::all_of(hash.begin() + 7, hash.end(),
                     [](char c) { return kBcryptAlphabet.find(c) != std::string_view::npos; }) &&
         Canonical(hash[28], 16) && Canonical(hash[59], 4);
}

void ReadUsers(const YAML::Node& node, std::vector<User>& users) {
  EachKey(node, "basic_auth_users",
          [&](const std::string& name, const YAML::Node& keyNode, const YAML::Node& value) {
            if (name.empty() || name.find(':') != std::string::npos) {
              Fail(keyNode, "basic_auth_users: user name " + Quote(name) +
                                " must be non-empty and without \":\"");
            }
            const std::string hash = Text(value, "basic_auth_users." + name);
            if (!IsBcrypt(hash)) {
              Fail(value, "basic_auth_users: the password hash of user " + Quote(name) +
                              " is not a bcrypt hash ($2a$, $2b$ or $2y$)");
            }
            users.push_back(User{name, hash});
          });
}

bool IsToken(std::string_view name) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           kSpecials.find(c) != std::string_view::npos;
  });
}

// Headers the server writes itself: framing, dates, redirects, the
// authentication challenge and the negotiated content.
constexpr std::array<std::string_view, 13> kOwnedHeaders = {
    "Connection", "Content-Encoding", "Content-Length",    "Content-Type",      "Date",
    "Keep-Alive", "Location",         "Trailer",           "Transfer-Encoding", "Upgrade",
    "Vary",       "WWW-Authenticate", "Proxy-Authenticate"};

// The security headers the shared format allows, each with the values it
// may take (none listed: any single-line value).
struct SecurityHeader {
  std::string_view name;
  std::array<std::string_view, 2> values;
};
constexpr std::array<SecurityHeader, 5> kSecurityHeaders = {{
    {"Strict-Transport-Security", {}},
    {"Content-Security-Policy", {}},
    {"X-Frame-Options", {"deny", "sameorigin"}},
    {"X-Content-Type-Options", {"nosniff", ""}},
    {"X-XSS-Protection", {}},
}};

// The allowed header named `name` (in any case), or null.
const SecurityHeader* FindSecurityHeader(std::string_view name) {
  for (const SecurityHeader& h : kSecurityHeaders) {
    if (utils::EqualFold(h.name, name)) return &h;
  }
  return nullptr;
}

// Checks a value against the header's list. Browsers compare these tokens
// without regard to case, so "DENY" is as good as "deny"; anything else
// they ignore, and the protection the operator meant would be off.
void CheckHeaderValue(const SecurityHeader& h, const std::string& text, const YAML::Node& at) {
  if (h.values[0].empty()) return;
  std::string allowed;
  for (std::string_view v : h.values) {
    if (v.empty()) continue;
    if (utils::EqualFold(v, text)) return;
    allowed += (allowed.empty() ? "" : " or ") + std::string(v);
  }
  Fail(at, "http_server_config.headers: " + std::string(h.name) + " must be " + allowed + ", not " +
               Quote(text));
}

std::string SecurityHeaderNames() {
  std::string out;
  for (const SecurityHeader& h : kSecurityHeaders) {
    if (!out.empty()) out += ", ";
    out += h.name;
  }
  return out;
}

void ReadHeaders(const YAML::Node& node, std::vector<Header>& headers) {
  EachKey(node, "http_server_config.headers",
          [&](const std::string& name, const YAML::Node& keyNode, const YAML::Node& value) {
            if (!IsToken(name))
              Fail(keyNode, "http_server_config.headers: " + Quote(name) + " is not a header name");
            for (std::string_view owned : kOwnedHeaders) {
              if (utils::EqualFold(name, owned)) {
                Fail(keyNode, "http_server_config.headers: " + Quote(name) +
                                  " is set by the server itself and cannot be configured");
              }
            }
            const SecurityHeader* allowed = FindSecurityHeader(name);
            if (allowed == nullptr) {
              Fail(keyNode, "http_server_config.headers: " + Quote(name) +
                                " cannot be configured (only " + SecurityHeaderNames() + ")");
            }
            for (const Header& h : headers) {
              if (utils::EqualFold(h.name, name))
                Fail(keyNode, "http_server_config.headers: " + Quote(name) + " appears twice");
            }
            const std::string text = Text(value, "http_server_config.headers." + name);
            if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
              Fail(value, "http_server_config.headers: the value of " + Quote(name) +
                              " holds a line break");
            }
            CheckHeaderValue(*allowed, text, value);
            headers.push_back(Header{std::string(allowed->name), text});
          });
}

void ReadHttp(const YAML::Node& node, std::vector<Header>& headers) {
  ReadKeys(node, Strict("http_server_config", kHttpUnsupported),
           {{"headers", [&](const YAML::Node& v) { ReadHeaders(v, headers); }}});
}

}  // namespace

utils::Error ParseWebConfig(std::string_view text, const std::string& dir, WebConfig& config) {
  config = WebConfig{};
  // The reader keeps both entries of a key named twice, and a walk of the
  // tree would take the second for the first; the event walk names both.
  if (utils::Error err = yaml::RefuseDuplicateKeys(text)) return err;
  try {
    const YAML::Node root = YAML::Load(std::string(text));
    ReadKeys(root, Strict(""),
             {
                 {"tls_server_config", [&](const YAML::Node& v) { ReadTls(v, dir, config.Tls); }},
                 {"basic_auth_users", [&](const YAML::Node& v) { ReadUsers(v, config.Users); }},
                 {"http_server_config", [&](const YAML::Node& v) { ReadHttp(v, config.Headers); }},
             });
  } catch (const YAML::Exception& e) {
    return yaml::ReaderError(e);
  } catch (const Invalid& e) {
    config = WebConfig{};
    return utils::Error(e.message);
  }
  return {};
}

utils::Error LoadWebConfig(const std::string& path, WebConfig& config) {
  std::string text;
  utils::ReadStep step = utils::ReadStep::kOpen;
  if (auto err = yaml::ReadFile(path, text, step)) return err;
  const std::string dir = std::filesystem::path(path).parent_path().string();
  return ParseWebConfig(text, dir.empty() ? "." : dir, config);
}

}  // namespace corvid::web::webconfig
