/*
 * Decides which TLS 1.2 cipher suites a server may offer and turns a configured list of IANA names
 * into the cipher string OpenSSL takes. A name passes two gates: CipherSuiteRefusal judges it
 * against the constant registry and the list of accepted suites, then FindOffered checks that the
 * OpenSSL in use can provide it. The registry supplies the reason put into a refusal, while the
 * accepted list alone decides. What OpenSSL can provide is asked once, on the first call of
 * LibraryCipherSuites, and kept for the life of the process as the only state built at run time.
 * OpenSslCipherList drives both gates and reports the first name that fails.
 */
#include "pkg/web/webconfig/cipher_suites.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <memory>

namespace corvid::web::webconfig {
namespace {

using K = KeyExchange;
using A = Authentication;
using C = BulkCipher;
using M = CipherMode;
using H = RecordMac;

// The IANA registry of TLS cipher suites, every named entry (the unassigned
// and private ranges left out), by code. The TLS 1.3 rows fix only the
// cipher and the hash.
// clang-format off
constexpr CipherSuite kRegistry[] = {
  {0x0000, "TLS_NULL_WITH_NULL_NULL", K::Null, A::Anon, C::Null, M::None, H::None},
  {0x0001, "TLS_RSA_WITH_NULL_MD5", K::Rsa, A::Rsa, C::Null, M::None, H::Md5},
  {0x0002, "TLS_RSA_WITH_NULL_SHA", K::Rsa, A::Rsa, C::Null, M::None, H::Sha1},
  {0x0003, "TLS_RSA_EXPORT_WITH_RC4_40_MD5", K::Rsa, A::Rsa, C::Rc4_40, M::Stream, H::Md5},
  {0x0004, "TLS_RSA_WITH_RC4_128_MD5", K::Rsa, A::Rsa, C::Rc4_128, M::Stream, H::Md5},
  {0x0005, "TLS_RSA_WITH_RC4_128_SHA", K::Rsa, A::Rsa, C::Rc4_128, M::Stream, H::Sha1},
  {0x0006, "TLS_RSA_EXPORT_WITH_RC2_CBC_40_MD5", K::Rsa, A::Rsa, C::Rc2_40, M::Cbc, H::Md5},
  {0x0007, "TLS_RSA_WITH_IDEA_CBC_SHA", K::Rsa, A::Rsa, C::Idea, M::Cbc, H::Sha1},
  {0x0008, "TLS_RSA_EXPORT_WITH_DES40_CBC_SHA", K::Rsa, A::Rsa, C::Des40, M::Cbc, H::Sha1},
  {0x0009, "TLS_RSA_WITH_DES_CBC_SHA", K::Rsa, A::Rsa, C::Des, M::Cbc, H::Sha1},
  {0x000A, "TLS_RSA_WITH_3DES_EDE_CBC_SHA", K::Rsa, A::Rsa, C::TripleDes, M::Cbc, H::Sha1},
  {0x000B, "TLS_DH_DSS_EXPORT_WITH_DES40_CBC_SHA", K::Dh, A::Dss, C::Des40, M::Cbc, H::Sha1},
  {0x000C, "TLS_DH_DSS_WITH_DES_CBC_SHA", K::Dh, A::Dss, C::Des, M::Cbc, H::Sha1},
  {0x000D, "TLS_DH_DSS_WITH_3DES_EDE_CBC_SHA", K::Dh, A::Dss, C::TripleDes, M::Cbc, H::Sha1},
  {0x000E, "TLS_DH_RSA_EXPORT_WITH_DES40_CBC_SHA", K::Dh, A::Rsa, C::Des40, M::Cbc, H::Sha1},
  {0x000F, "TLS_DH_RSA_WITH_DES_CBC_SHA", K::Dh, A::Rsa, C::Des, M::Cbc, H::Sha1},
  {0x0010, "TLS_DH_RSA_WITH_3DES_EDE_CBC_SHA", K::Dh, A::Rsa, C::TripleDes, M::Cbc, H::Sha1},
  {0x0011, "TLS_DHE_DSS_EXPORT_WITH_DES40_CBC_SHA", K::Dhe, A::Dss, C::Des40, M::Cbc, H::Sha1},
  {0x0012, "TLS_DHE_DSS_WITH_DES_CBC_SHA", K::Dhe, A::Dss, C::Des, M::Cbc, H::Sha1},
  {0x0013, "TLS_DHE_DSS_WITH_3DES_EDE_CBC_SHA", K::Dhe, A::Dss, C::TripleDes, M::Cbc, H::Sha1},
  {0x0014, "TLS_DHE_RSA_EXPORT_WITH_DES40_CBC_SHA", K::Dhe, A::Rsa, C::Des40, M::Cbc, H::Sha1},
  {0x0015, "TLS_DHE_RSA_WITH_DES_CBC_SHA", K::Dhe, A::Rsa, C::Des, M::Cbc, H::Sha1},
  {0x0016, "TLS_DHE_RSA_WITH_3DES_EDE_CBC_SHA", K::Dhe, A::Rsa, C::TripleDes, M::Cbc, H::Sha1},
  {0x0017, "TLS_DH_anon_EXPORT_WITH_RC4_40_MD5", K::Dhe, A::Anon, C::Rc4_40, M::Stream, H::Md5},
  {0x0018, "TLS_DH_anon_WITH_RC4_128_MD5", K::Dhe, A::Anon, C::Rc4_128, M::Stream, H::Md5},
  {0x0019, "TLS_DH_anon_EXPORT_WITH_DES40_CBC_SHA", K::Dhe, A::Anon, C::Des40, M::Cbc, H::Sha1},
  {0x001A, "TLS_DH_anon_WITH_DES_CBC_SHA", K::Dhe, A::Anon, C::Des, M::Cbc, H::Sha1},
  {0x001B, "TLS_DH_anon_WITH_3DES_EDE_CBC_SHA", K::Dhe, A::Anon, C::TripleDes, M::Cbc, H::Sha1},
  {0x001E, "TLS_KRB5_WITH_DES_CBC_SHA", K::Krb5, A::Krb5, C::Des, M::Cbc, H::Sha1},
  {0x001F, "TLS_KRB5_WITH_3DES_EDE_CBC_SHA", K::Krb5, A::Krb5, C::TripleDes, M::Cbc, H::Sha1},
  {0x0020, "TLS_KRB5_WITH_RC4_128_SHA", K::Krb5, A::Krb5, C::Rc4_128, M::Stream, H::Sha1},
  {0x0021, "TLS_KRB5_WITH_IDEA_CBC_SHA", K::Krb5, A::Krb5, C::Idea, M::Cbc, H::Sha1},
  {0x0022, "TLS_KRB5_WITH_DES_CBC_MD5", K::Krb5, A::Krb5, C::Des, M::Cbc, H::Md5},
  {0x0023, "TLS_KRB5_WITH_3DES_EDE_CBC_MD5", K::Krb5, A::Krb5, C::TripleDes, M::Cbc, H::Md5},
  {0x0024, "TLS_KRB5_WITH_RC4_128_MD5", K::Krb5, A::Krb5, C::Rc4_128, M::Stream, H::Md5},
  {0x0025, "TLS_KRB5_WITH_IDEA_CBC_MD5", K::Krb5, A::Krb5, C::Idea, M::Cbc, H::Md5},
  {0x0026, "TLS_KRB5_EXPORT_WITH_DES_CBC_40_SHA", K::Krb5, A::Krb5, C::Des40, M::Cbc, H::Sha1},
  {0x0027, "TLS_KRB5_EXPORT_WITH_RC2_CBC_40_SHA", K::Krb5, A::Krb5, C::Rc2_40, M::Cbc, H::Sha1},
  {0x0028, "TLS_KRB5_EXPORT_WITH_RC4_40_SHA", K::Krb5, A::Krb5, C::Rc4_40, M::Stream, H::Sha1},
  {0x0029, "TLS_KRB5_EXPORT_WITH_DES_CBC_40_MD5", K::Krb5, A::Krb5, C::Des40, M::Cbc, H::Md5},
  {0x002A, "TLS_KRB5_EXPORT_WITH_RC2_CBC_40_MD5", K::Krb5, A::Krb5, C::Rc2_40, M::Cbc, H::Md5},
  {0x002B, "TLS_KRB5_EXPORT_WITH_RC4_40_MD5", K::Krb5, A::Krb5, C::Rc4_40, M::Stream, H::Md5},
  {0x002C, "TLS_PSK_WITH_NULL_SHA", K::Psk, A::Psk, C::Null, M::None, H::Sha1},
  {0x002D, "TLS_DHE_PSK_WITH_NULL_SHA", K::DhePsk, A::Psk, C::Null, M::None, H::Sha1},
  {0x002E, "TLS_RSA_PSK_WITH_NULL_SHA", K::RsaPsk, A::Rsa, C::Null, M::None, H::Sha1},
  {0x002F, "TLS_RSA_WITH_AES_128_CBC_SHA", K::Rsa, A::Rsa, C::Aes128, M::Cbc, H::Sha1},
  {0x0030, "TLS_DH_DSS_WITH_AES_128_CBC_SHA", K::Dh, A::Dss, C::Aes128, M::Cbc, H::Sha1},
  {0x0031, "TLS_DH_RSA_WITH_AES_128_CBC_SHA", K::Dh, A::Rsa, C::Aes128, M::Cbc, H::Sha1},
  {0x0032, "TLS_DHE_DSS_WITH_AES_128_CBC_SHA", K::Dhe, A::Dss, C::Aes128, M::Cbc, H::Sha1},
  {0x0033, "TLS_DHE_RSA_WITH_AES_128_CBC_SHA", K::Dhe, A::Rsa, C::Aes128, M::Cbc, H::Sha1},
  {0x0034, "TLS_DH_anon_WITH_AES_128_CBC_SHA", K::Dhe, A::Anon, C::Aes128, M::Cbc, H::Sha1},
  {0x0035, "TLS_RSA_WITH_AES_256_CBC_SHA", K::Rsa, A::Rsa, C::Aes256, M::Cbc, H::Sha1},
  {0x0036, "TLS_DH_DSS_WITH_AES_256_CBC_SHA", K::Dh, A::Dss, C::Aes256, M::Cbc, H::Sha1},
  {0x0037, "TLS_DH_RSA_WITH_AES_256_CBC_SHA", K::Dh, A::Rsa, C::Aes256, M::Cbc, H::Sha1},
  {0x0038, "TLS_DHE_DSS_WITH_AES_256_CBC_SHA", K::Dhe, A::Dss, C::Aes256, M::Cbc, H::Sha1},
  {0x0039, "TLS_DHE_RSA_WITH_AES_256_CBC_SHA", K::Dhe, A::Rsa, C::Aes256, M::Cbc, H::Sha1},
  {0x003A, "TLS_DH_anon_WITH_AES_256_CBC_SHA", K::Dhe, A::Anon, C::Aes256, M::Cbc, H::Sha1},
  {0x003B, "TLS_RSA_WITH_NULL_SHA256", K::Rsa, A::Rsa, C::Null, M::None, H::Sha256},
  {0x003C, "TLS_RSA_WITH_AES_128_CBC_SHA256", K::Rsa, A::Rsa, C::Aes128, M::Cbc, H::Sha256},
  {0x003D, "TLS_RSA_WITH_AES_256_CBC_SHA256", K::Rsa, A::Rsa, C::Aes256, M::Cbc, H::Sha256},
  {0x003E, "TLS_DH_DSS_WITH_AES_128_CBC_SHA256", K::Dh, A::Dss, C::Aes128, M::Cbc, H::Sha256},
  {0x003F, "TLS_DH_RSA_WITH_AES_128_CBC_SHA256", K::Dh, A::Rsa, C::Aes128, M::Cbc, H::Sha256},
  {0x0040, "TLS_DHE_DSS_WITH_AES_128_CBC_SHA256", K::Dhe, A::Dss, C::Aes128, M::Cbc, H::Sha256},
  {0x0041, "TLS_RSA_WITH_CAMELLIA_128_CBC_SHA", K::Rsa, A::Rsa, C::Camellia128, M::Cbc, H::Sha1},
  {0x0042, "TLS_DH_DSS_WITH_CAMELLIA_128_CBC_SHA", K::Dh, A::Dss, C::Camellia128, M::Cbc, H::Sha1},
  {0x0043, "TLS_DH_RSA_WITH_CAMELLIA_128_CBC_SHA", K::Dh, A::Rsa, C::Camellia128, M::Cbc, H::Sha1},
  {0x0044, "TLS_DHE_DSS_WITH_CAMELLIA_128_CBC_SHA", K::Dhe, A::Dss, C::Camellia128, M::Cbc, H::Sha1},
  {0x0045, "TLS_DHE_RSA_WITH_CAMELLIA_128_CBC_SHA", K::Dhe, A::Rsa, C::Camellia128, M::Cbc, H::Sha1},
  {0x0046, "TLS_DH_anon_WITH_CAMELLIA_128_CBC_SHA", K::Dhe, A::Anon, C::Camellia128, M::Cbc, H::Sha1},
  {0x0067, "TLS_DHE_RSA_WITH_AES_128_CBC_SHA256", K::Dhe, A::Rsa, C::Aes128, M::Cbc, H::Sha256},
  {0x0068, "TLS_DH_DSS_WITH_AES_256_CBC_SHA256", K::Dh, A::Dss, C::Aes256, M::Cbc, H::Sha256},
  {0x0069, "TLS_DH_RSA_WITH_AES_256_CBC_SHA256", K::Dh, A::Rsa, C::Aes256, M::Cbc, H::Sha256},
  {0x006A, "TLS_DHE_DSS_WITH_AES_256_CBC_SHA256", K::Dhe, A::Dss, C::Aes256, M::Cbc, H::Sha256},
  {0x006B, "TLS_DHE_RSA_WITH_AES_256_CBC_SHA256", K::Dhe, A::Rsa, C::Aes256, M::Cbc, H::Sha256},
  {0x006C, "TLS_DH_anon_WITH_AES_128_CBC_SHA256", K::Dhe, A::Anon, C::Aes128, M::Cbc, H::Sha256},
  {0x006D, "TLS_DH_anon_WITH_AES_256_CBC_SHA256", K::Dhe, A::Anon, C::Aes256, M::Cbc, H::Sha256},
  {0x0084, "TLS_RSA_WITH_CAMELLIA_256_CBC_SHA", K::Rsa, A::Rsa, C::Camellia256, M::Cbc, H::Sha1},
  {0x0085, "TLS_DH_DSS_WITH_CAMELLIA_256_CBC_SHA", K::Dh, A::Dss, C::Camellia256, M::Cbc, H::Sha1},
  {0x0086, "TLS_DH_RSA_WITH_CAMELLIA_256_CBC_SHA", K::Dh, A::Rsa, C::Camellia256, M::Cbc, H::Sha1},
  {0x0087, "TLS_DHE_DSS_WITH_CAMELLIA_256_CBC_SHA", K::Dhe, A::Dss, C::Camellia256, M::Cbc, H::Sha1},
  {0x0088, "TLS_DHE_RSA_WITH_CAMELLIA_256_CBC_SHA", K::Dhe, A::Rsa, C::Camellia256, M::Cbc, H::Sha1},
  {0x0089, "TLS_DH_anon_WITH_CAMELLIA_256_CBC_SHA", K::Dhe, A::Anon, C::Camellia256, M::Cbc, H::Sha1},
  {0x008A, "TLS_PSK_WITH_RC4_128_SHA", K::Psk, A::Psk, C::Rc4_128, M::Stream, H::Sha1},
  {0x008B, "TLS_PSK_WITH_3DES_EDE_CBC_SHA", K::Psk, A::Psk, C::TripleDes, M::Cbc, H::Sha1},
  {0x008C, "TLS_PSK_WITH_AES_128_CBC_SHA", K::Psk, A::Psk, C::Aes128, M::Cbc, H::Sha1},
  {0x008D, "TLS_PSK_WITH_AES_256_CBC_SHA", K::Psk, A::Psk, C::Aes256, M::Cbc, H::Sha1},
  {0x008E, "TLS_DHE_PSK_WITH_RC4_128_SHA", K::DhePsk, A::Psk, C::Rc4_128, M::Stream, H::Sha1},
  {0x008F, "TLS_DHE_PSK_WITH_3DES_EDE_CBC_SHA", K::DhePsk, A::Psk, C::TripleDes, M::Cbc, H::Sha1},
  {0x0090, "TLS_DHE_PSK_WITH_AES_128_CBC_SHA", K::DhePsk, A::Psk, C::Aes128, M::Cbc, H::Sha1},
  {0x0091, "TLS_DHE_PSK_WITH_AES_256_CBC_SHA", K::DhePsk, A::Psk, C::Aes256, M::Cbc, H::Sha1},
  {0x0092, "TLS_RSA_PSK_WITH_RC4_128_SHA", K::RsaPsk, A::Rsa, C::Rc4_128, M::Stream, H::Sha1},
  {0x0093, "TLS_RSA_PSK_WITH_3DES_EDE_CBC_SHA", K::RsaPsk, A::Rsa, C::TripleDes, M::Cbc, H::Sha1},
  {0x0094, "TLS_RSA_PSK_WITH_AES_128_CBC_SHA", K::RsaPsk, A::Rsa, C::Aes128, M::Cbc, H::Sha1},
  {0x0095, "TLS_RSA_PSK_WITH_AES_256_CBC_SHA", K::RsaPsk, A::Rsa, C::Aes256, M::Cbc, H::Sha1},
  {0x0096, "TLS_RSA_WITH_SEED_CBC_SHA", K::Rsa, A::Rsa, C::Seed, M::Cbc, H::Sha1},
  {0x0097, "TLS_DH_DSS_WITH_SEED_CBC_SHA", K::Dh, A::Dss, C::Seed, M::Cbc, H::Sha1},
  {0x0098, "TLS_DH_RSA_WITH_SEED_CBC_SHA", K::Dh, A::Rsa, C::Seed, M::Cbc, H::Sha1},
  {0x0099, "TLS_DHE_DSS_WITH_SEED_CBC_SHA", K::Dhe, A::Dss, C::Seed, M::Cbc, H::Sha1},
  {0x009A, "TLS_DHE_RSA_WITH_SEED_CBC_SHA", K::Dhe, A::Rsa, C::Seed, M::Cbc, H::Sha1},
  {0x009B, "TLS_DH_anon_WITH_SEED_CBC_SHA", K::Dhe, A::Anon, C::Seed, M::Cbc, H::Sha1},
  {0x009C, "TLS_RSA_WITH_AES_128_GCM_SHA256", K::Rsa, A::Rsa, C::Aes128, M::Gcm, H::Aead},
  {0x009D, "TLS_RSA_WITH_AES_256_GCM_SHA384", K::Rsa, A::Rsa, C::Aes256, M::Gcm, H::Aead},
  {0x009E, "TLS_DHE_RSA_WITH_AES_128_GCM_SHA256", K::Dhe, A::Rsa, C::Aes128, M::Gcm, H::Aead},
  {0x009F, "TLS_DHE_RSA_WITH_AES_256_GCM_SHA384", K::Dhe, A::Rsa, C::Aes256, M::Gcm, H::Aead},
  {0x00A0, "TLS_DH_RSA_WITH_AES_128_GCM_SHA256", K::Dh, A::Rsa, C::Aes128, M::Gcm, H::Aead},
  {0x00A1, "TLS_DH_RSA_WITH_AES_256_GCM_SHA384", K::Dh, A::Rsa, C::Aes256, M::Gcm, H::Aead},
  {0x00A2, "TLS_DHE_DSS_WITH_AES_128_GCM_SHA256", K::Dhe, A::Dss, C::Aes128, M::Gcm, H::Aead},
  {0x00A3, "TLS_DHE_DSS_WITH_AES_256_GCM_SHA384", K::Dhe, A::Dss, C::Aes256, M::Gcm, H::Aead},
  {0x00A4, "TLS_DH_DSS_WITH_AES_128_GCM_SHA256", K::Dh, A::Dss, C::Aes128, M::Gcm, H::Aead},
  {0x00A5, "TLS_DH_DSS_WITH_AES_256_GCM_SHA384", K::Dh, A::Dss, C::Aes256, M::Gcm, H::Aead},
  {0x00A6, "TLS_DH_anon_WITH_AES_128_GCM_SHA256", K::Dhe, A::Anon, C::Aes128, M::Gcm, H::Aead},
  {0x00A7, "TLS_DH_anon_WITH_AES_256_GCM_SHA384", K::Dhe, A::Anon, C::Aes256, M::Gcm, H::Aead},
  {0x00A8, "TLS_PSK_WITH_AES_128_GCM_SHA256", K::Psk, A::Psk, C::Aes128, M::Gcm, H::Aead},
  {0x00A9, "TLS_PSK_WITH_AES_256_GCM_SHA384", K::Psk, A::Psk, C::Aes256, M::Gcm, H::Aead},
  {0x00AA, "TLS_DHE_PSK_WITH_AES_128_GCM_SHA256", K::DhePsk, A::Psk, C::Aes128, M::Gcm, H::Aead},
  {0x00AB, "TLS_DHE_PSK_WITH_AES_256_GCM_SHA384", K::DhePsk, A::Psk, C::Aes256, M::Gcm, H::Aead},
  {0x00AC, "TLS_RSA_PSK_WITH_AES_128_GCM_SHA256", K::RsaPsk, A::Rsa, C::Aes128, M::Gcm, H::Aead},
  {0x00AD, "TLS_RSA_PSK_WITH_AES_256_GCM_SHA384", K::RsaPsk, A::Rsa, C::Aes256, M::Gcm, H::Aead},
  {0x00AE, "TLS_PSK_WITH_AES_128_CBC_SHA256", K::Psk, A::Psk, C::Aes128, M::Cbc, H::Sha256},
  {0x00AF, "TLS_PSK_WITH_AES_256_CBC_SHA384", K::Psk, A::Psk, C::Aes256, M::Cbc, H::Sha384},
  {0x00B0, "TLS_PSK_WITH_NULL_SHA256", K::Psk, A::Psk, C::Null, M::None, H::Sha256},
  {0x00B1, "TLS_PSK_WITH_NULL_SHA384", K::Psk, A::Psk, C::Null, M::None, H::Sha384},
  {0x00B2, "TLS_DHE_PSK_WITH_AES_128_CBC_SHA256", K::DhePsk, A::Psk, C::Aes128, M::Cbc, H::Sha256},
  {0x00B3, "TLS_DHE_PSK_WITH_AES_256_CBC_SHA384", K::DhePsk, A::Psk, C::Aes256, M::Cbc, H::Sha384},
  {0x00B4, "TLS_DHE_PSK_WITH_NULL_SHA256", K::DhePsk, A::Psk, C::Null, M::None, H::Sha256},
  {0x00B5, "TLS_DHE_PSK_WITH_NULL_SHA384", K::DhePsk, A::Psk, C::Null, M::None, H::Sha384},
  {0x00B6, "TLS_RSA_PSK_WITH_AES_128_CBC_SHA256", K::RsaPsk, A::Rsa, C::Aes128, M::Cbc, H::Sha256},
  {0x00B7, "TLS_RSA_PSK_WITH_AES_256_CBC_SHA384", K::RsaPsk, A::Rsa, C::Aes256, M::Cbc, H::Sha384},
  {0x00B8, "TLS_RSA_PSK_WITH_NULL_SHA256", K::RsaPsk, A::Rsa, C::Null, M::None, H::Sha256},
  {0x00B9, "TLS_RSA_PSK_WITH_NULL_SHA384", K::RsaPsk, A::Rsa, C::Null, M::None, H::Sha384},
  {0x00BA, "TLS_RSA_WITH_CAMELLIA_128_CBC_SHA256", K::Rsa, A::Rsa, C::Camellia128, M::Cbc, H::Sha256},
  {0x00BB, "TLS_DH_DSS_WITH_CAMELLIA_128_CBC_SHA256", K::Dh, A::Dss, C::Camellia128, M::Cbc, H::Sha256},
  {0x00BC, "TLS_DH_RSA_WITH_CAMELLIA_128_CBC_SHA256", K::Dh, A::Rsa, C::Camellia128, M::Cbc, H::Sha256},
  {0x00BD, "TLS_DHE_DSS_WITH_CAMELLIA_128_CBC_SHA256", K::Dhe, A::Dss, C::Camellia128, M::Cbc, H::Sha256},
  {0x00BE, "TLS_DHE_RSA_WITH_CAMELLIA_128_CBC_SHA256", K::Dhe, A::Rsa, C::Camellia128, M::Cbc, H::Sha256},
  {0x00BF, "TLS_DH_anon_WITH_CAMELLIA_128_CBC_SHA256", K::Dhe, A::Anon, C::Camellia128, M::Cbc, H::Sha256},
  {0x00C0, "TLS_RSA_WITH_CAMELLIA_256_CBC_SHA256", K::Rsa, A::Rsa, C::Camellia256, M::Cbc, H::Sha256},
  {0x00C1, "TLS_DH_DSS_WITH_CAMELLIA_256_CBC_SHA256", K::Dh, A::Dss, C::Camellia256, M::Cbc, H::Sha256},
  {0x00C2, "TLS_DH_RSA_WITH_CAMELLIA_256_CBC_SHA256", K::Dh, A::Rsa, C::Camellia256, M::Cbc, H::Sha256},
  {0x00C3, "TLS_DHE_DSS_WITH_CAMELLIA_256_CBC_SHA256", K::Dhe, A::Dss, C::Camellia256, M::Cbc, H::Sha256},
  {0x00C4, "TLS_DHE_RSA_WITH_CAMELLIA_256_CBC_SHA256", K::Dhe, A::Rsa, C::Camellia256, M::Cbc, H::Sha256},
  {0x00C5, "TLS_DH_anon_WITH_CAMELLIA_256_CBC_SHA256", K::Dhe, A::Anon, C::Camellia256, M::Cbc, H::Sha256},
  {0x00C6, "TLS_SM4_GCM_SM3", K::Tls13, A::Tls13, C::Sm4, M::Gcm, H::Aead},
  {0x00C7, "TLS_SM4_CCM_SM3", K::Tls13, A::Tls13, C::Sm4, M::Ccm, H::Aead},
  {0x00FF, "TLS_EMPTY_RENEGOTIATION_INFO_SCSV", K::Signal, A::None, C::Null, M::None, H::None},
  {0x1301, "TLS_AES_128_GCM_SHA256", K::Tls13, A::Tls13, C::Aes128, M::Gcm, H::Aead},
  {0x1302, "TLS_AES_256_GCM_SHA384", K::Tls13, A::Tls13, C::Aes256, M::Gcm, H::Aead},
  {0x1303, "TLS_CHACHA20_POLY1305_SHA256", K::Tls13, A::Tls13, C::ChaCha20, M::Poly1305, H::Aead},
  {0x1304, "TLS_AES_128_CCM_SHA256", K::Tls13, A::Tls13, C::Aes128, M::Ccm, H::Aead},
  {0x1305, "TLS_AES_128_CCM_8_SHA256", K::Tls13, A::Tls13, C::Aes128, M::Ccm8, H::Aead},
  {0x1306, "TLS_AEGIS_256_SHA512", K::Tls13, A::Tls13, C::Aegis256, M::Aegis, H::Aead},
  {0x1307, "TLS_AEGIS_128L_SHA256", K::Tls13, A::Tls13, C::Aegis128L, M::Aegis, H::Aead},
  {0x5600, "TLS_FALLBACK_SCSV", K::Signal, A::None, C::Null, M::None, H::None},
  {0xC001, "TLS_ECDH_ECDSA_WITH_NULL_SHA", K::Ecdh, A::Ecdsa, C::Null, M::None, H::Sha1},
  {0xC002, "TLS_ECDH_ECDSA_WITH_RC4_128_SHA", K::Ecdh, A::Ecdsa, C::Rc4_128, M::Stream, H::Sha1},
  {0xC003, "TLS_ECDH_ECDSA_WITH_3DES_EDE_CBC_SHA", K::Ecdh, A::Ecdsa, C::TripleDes, M::Cbc, H::Sha1},
  {0xC004, "TLS_ECDH_ECDSA_WITH_AES_128_CBC_SHA", K::Ecdh, A::Ecdsa, C::Aes128, M::Cbc, H::Sha1},
  {0xC005, "TLS_ECDH_ECDSA_WITH_AES_256_CBC_SHA", K::Ecdh, A::Ecdsa, C::Aes256, M::Cbc, H::Sha1},
  {0xC006, "TLS_ECDHE_ECDSA_WITH_NULL_SHA", K::Ecdhe, A::Ecdsa, C::Null, M::None, H::Sha1},
  {0xC007, "TLS_ECDHE_ECDSA_WITH_RC4_128_SHA", K::Ecdhe, A::Ecdsa, C::Rc4_128, M::Stream, H::Sha1},
  {0xC008, "TLS_ECDHE_ECDSA_WITH_3DES_EDE_CBC_SHA", K::Ecdhe, A::Ecdsa, C::TripleDes, M::Cbc, H::Sha1},
  {0xC009, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", K::Ecdhe, A::Ecdsa, C::Aes128, M::Cbc, H::Sha1},
  {0xC00A, "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", K::Ecdhe, A::Ecdsa, C::Aes256, M::Cbc, H::Sha1},
  {0xC00B, "TLS_ECDH_RSA_WITH_NULL_SHA", K::Ecdh, A::Rsa, C::Null, M::None, H::Sha1},
  {0xC00C, "TLS_ECDH_RSA_WITH_RC4_128_SHA", K::Ecdh, A::Rsa, C::Rc4_128, M::Stream, H::Sha1},
  {0xC00D, "TLS_ECDH_RSA_WITH_3DES_EDE_CBC_SHA", K::Ecdh, A::Rsa, C::TripleDes, M::Cbc, H::Sha1},
  {0xC00E, "TLS_ECDH_RSA_WITH_AES_128_CBC_SHA", K::Ecdh, A::Rsa, C::Aes128, M::Cbc, H::Sha1},
  {0xC00F, "TLS_ECDH_RSA_WITH_AES_256_CBC_SHA", K::Ecdh, A::Rsa, C::Aes256, M::Cbc, H::Sha1},
  {0xC010, "TLS_ECDHE_RSA_WITH_NULL_SHA", K::Ecdhe, A::Rsa, C::Null, M::None, H::Sha1},
  {0xC011, "TLS_ECDHE_RSA_WITH_RC4_128_SHA", K::Ecdhe, A::Rsa, C::Rc4_128, M::Stream, H::Sha1},
  {0xC012, "TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA", K::Ecdhe, A::Rsa, C::TripleDes, M::Cbc, H::Sha1},
  {0xC013, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", K::Ecdhe, A::Rsa, C::Aes128, M::Cbc, H::Sha1},
  {0xC014, "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", K::Ecdhe, A::Rsa, C::Aes256, M::Cbc, H::Sha1},
  {0xC015, "TLS_ECDH_anon_WITH_NULL_SHA", K::Ecdhe, A::Anon, C::Null, M::None, H::Sha1},
  {0xC016, "TLS_ECDH_anon_WITH_RC4_128_SHA", K::Ecdhe, A::Anon, C::Rc4_128, M::Stream, H::Sha1},
  {0xC017, "TLS_ECDH_anon_WITH_3DES_EDE_CBC_SHA", K::Ecdhe, A::Anon, C::TripleDes, M::Cbc, H::Sha1},
  {0xC018, "TLS_ECDH_anon_WITH_AES_128_CBC_SHA", K::Ecdhe, A::Anon, C::Aes128, M::Cbc, H::Sha1},
  {0xC019, "TLS_ECDH_anon_WITH_AES_256_CBC_SHA", K::Ecdhe, A::Anon, C::Aes256, M::Cbc, H::Sha1},
  {0xC01A, "TLS_SRP_SHA_WITH_3DES_EDE_CBC_SHA", K::Srp, A::Srp, C::TripleDes, M::Cbc, H::Sha1},
  {0xC01B, "TLS_SRP_SHA_RSA_WITH_3DES_EDE_CBC_SHA", K::Srp, A::Rsa, C::TripleDes, M::Cbc, H::Sha1},
  {0xC01C, "TLS_SRP_SHA_DSS_WITH_3DES_EDE_CBC_SHA", K::Srp, A::Dss, C::TripleDes, M::Cbc, H::Sha1},
  {0xC01D, "TLS_SRP_SHA_WITH_AES_128_CBC_SHA", K::Srp, A::Srp, C::Aes128, M::Cbc, H::Sha1},
  {0xC01E, "TLS_SRP_SHA_RSA_WITH_AES_128_CBC_SHA", K::Srp, A::Rsa, C::Aes128, M::Cbc, H::Sha1},
  {0xC01F, "TLS_SRP_SHA_DSS_WITH_AES_128_CBC_SHA", K::Srp, A::Dss, C::Aes128, M::Cbc, H::Sha1},
  {0xC020, "TLS_SRP_SHA_WITH_AES_256_CBC_SHA", K::Srp, A::Srp, C::Aes256, M::Cbc, H::Sha1},
  {0xC021, "TLS_SRP_SHA_RSA_WITH_AES_256_CBC_SHA", K::Srp, A::Rsa, C::Aes256, M::Cbc, H::Sha1},
  {0xC022, "TLS_SRP_SHA_DSS_WITH_AES_256_CBC_SHA", K::Srp, A::Dss, C::Aes256, M::Cbc, H::Sha1},
  {0xC023, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", K::Ecdhe, A::Ecdsa, C::Aes128, M::Cbc, H::Sha256},
  {0xC024, "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA384", K::Ecdhe, A::Ecdsa, C::Aes256, M::Cbc, H::Sha384},
  {0xC025, "TLS_ECDH_ECDSA_WITH_AES_128_CBC_SHA256", K::Ecdh, A::Ecdsa, C::Aes128, M::Cbc, H::Sha256},
  {0xC026, "TLS_ECDH_ECDSA_WITH_AES_256_CBC_SHA384", K::Ecdh, A::Ecdsa, C::Aes256, M::Cbc, H::Sha384},
  {0xC027, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", K::Ecdhe, A::Rsa, C::Aes128, M::Cbc, H::Sha256},
  {0xC028, "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA384", K::Ecdhe, A::Rsa, C::Aes256, M::Cbc, H::Sha384},
  {0xC029, "TLS_ECDH_RSA_WITH_AES_128_CBC_SHA256", K::Ecdh, A::Rsa, C::Aes128, M::Cbc, H::Sha256},
  {0xC02A, "TLS_ECDH_RSA_WITH_AES_256_CBC_SHA384", K::Ecdh, A::Rsa, C::Aes256, M::Cbc, H::Sha384},
  {0xC02B, "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", K::Ecdhe, A::Ecdsa, C::Aes128, M::Gcm, H::Aead},
  {0xC02C, "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", K::Ecdhe, A::Ecdsa, C::Aes256, M::Gcm, H::Aead},
  {0xC02D, "TLS_ECDH_ECDSA_WITH_AES_128_GCM_SHA256", K::Ecdh, A::Ecdsa, C::Aes128, M::Gcm, H::Aead},
  {0xC02E, "TLS_ECDH_ECDSA_WITH_AES_256_GCM_SHA384", K::Ecdh, A::Ecdsa, C::Aes256, M::Gcm, H::Aead},
  {0xC02F, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", K::Ecdhe, A::Rsa, C::Aes128, M::Gcm, H::Aead},
  {0xC030, "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", K::Ecdhe, A::Rsa, C::Aes256, M::Gcm, H::Aead},
  {0xC031, "TLS_ECDH_RSA_WITH_AES_128_GCM_SHA256", K::Ecdh, A::Rsa, C::Aes128, M::Gcm, H::Aead},
  {0xC032, "TLS_ECDH_RSA_WITH_AES_256_GCM_SHA384", K::Ecdh, A::Rsa, C::Aes256, M::Gcm, H::Aead},
  {0xC033, "TLS_ECDHE_PSK_WITH_RC4_128_SHA", K::EcdhePsk, A::Psk, C::Rc4_128, M::Stream, H::Sha1},
  {0xC034, "TLS_ECDHE_PSK_WITH_3DES_EDE_CBC_SHA", K::EcdhePsk, A::Psk, C::TripleDes, M::Cbc, H::Sha1},
  {0xC035, "TLS_ECDHE_PSK_WITH_AES_128_CBC_SHA", K::EcdhePsk, A::Psk, C::Aes128, M::Cbc, H::Sha1},
  {0xC036, "TLS_ECDHE_PSK_WITH_AES_256_CBC_SHA", K::EcdhePsk, A::Psk, C::Aes256, M::Cbc, H::Sha1},
  {0xC037, "TLS_ECDHE_PSK_WITH_AES_128_CBC_SHA256", K::EcdhePsk, A::Psk, C::Aes128, M::Cbc, H::Sha256},
  {0xC038, "TLS_ECDHE_PSK_WITH_AES_256_CBC_SHA384", K::EcdhePsk, A::Psk, C::Aes256, M::Cbc, H::Sha384},
  {0xC039, "TLS_ECDHE_PSK_WITH_NULL_SHA", K::EcdhePsk, A::Psk, C::Null, M::None, H::Sha1},
  {0xC03A, "TLS_ECDHE_PSK_WITH_NULL_SHA256", K::EcdhePsk, A::Psk, C::Null, M::None, H::Sha256},
  {0xC03B, "TLS_ECDHE_PSK_WITH_NULL_SHA384", K::EcdhePsk, A::Psk, C::Null, M::None, H::Sha384},
  {0xC03C, "TLS_RSA_WITH_ARIA_128_CBC_SHA256", K::Rsa, A::Rsa, C::Aria128, M::Cbc, H::Sha256},
  {0xC03D, "TLS_RSA_WITH_ARIA_256_CBC_SHA384", K::Rsa, A::Rsa, C::Aria256, M::Cbc, H::Sha384},
  {0xC03E, "TLS_DH_DSS_WITH_ARIA_128_CBC_SHA256", K::Dh, A::Dss, C::Aria128, M::Cbc, H::Sha256},
  {0xC03F, "TLS_DH_DSS_WITH_ARIA_256_CBC_SHA384", K::Dh, A::Dss, C::Aria256, M::Cbc, H::Sha384},
  {0xC040, "TLS_DH_RSA_WITH_ARIA_128_CBC_SHA256", K::Dh, A::Rsa, C::Aria128, M::Cbc, H::Sha256},
  {0xC041, "TLS_DH_RSA_WITH_ARIA_256_CBC_SHA384", K::Dh, A::Rsa, C::Aria256, M::Cbc, H::Sha384},
  {0xC042, "TLS_DHE_DSS_WITH_ARIA_128_CBC_SHA256", K::Dhe, A::Dss, C::Aria128, M::Cbc, H::Sha256},
  {0xC043, "TLS_DHE_DSS_WITH_ARIA_256_CBC_SHA384", K::Dhe, A::Dss, C::Aria256, M::Cbc, H::Sha384},
  {0xC044, "TLS_DHE_RSA_WITH_ARIA_128_CBC_SHA256", K::Dhe, A::Rsa, C::Aria128, M::Cbc, H::Sha256},
  {0xC045, "TLS_DHE_RSA_WITH_ARIA_256_CBC_SHA384", K::Dhe, A::Rsa, C::Aria256, M::Cbc, H::Sha384},
  {0xC046, "TLS_DH_anon_WITH_ARIA_128_CBC_SHA256", K::Dhe, A::Anon, C::Aria128, M::Cbc, H::Sha256},
  {0xC047, "TLS_DH_anon_WITH_ARIA_256_CBC_SHA384", K::Dhe, A::Anon, C::Aria256, M::Cbc, H::Sha384},
  {0xC048, "TLS_ECDHE_ECDSA_WITH_ARIA_128_CBC_SHA256", K::Ecdhe, A::Ecdsa, C::Aria128, M::Cbc, H::Sha256},
  {0xC049, "TLS_ECDHE_ECDSA_WITH_ARIA_256_CBC_SHA384", K::Ecdhe, A::Ecdsa, C::Aria256, M::Cbc, H::Sha384},
  {0xC04A, "TLS_ECDH_ECDSA_WITH_ARIA_128_CBC_SHA256", K::Ecdh, A::Ecdsa, C::Aria128, M::Cbc, H::Sha256},
  {0xC04B, "TLS_ECDH_ECDSA_WITH_ARIA_256_CBC_SHA384", K::Ecdh, A::Ecdsa, C::Aria256, M::Cbc, H::Sha384},
  {0xC04C, "TLS_ECDHE_RSA_WITH_ARIA_128_CBC_SHA256", K::Ecdhe, A::Rsa, C::Aria128, M::Cbc, H::Sha256},
  {0xC04D, "TLS_ECDHE_RSA_WITH_ARIA_256_CBC_SHA384", K::Ecdhe, A::Rsa, C::Aria256, M::Cbc, H::Sha384},
  {0xC04E, "TLS_ECDH_RSA_WITH_ARIA_128_CBC_SHA256", K::Ecdh, A::Rsa, C::Aria128, M::Cbc, H::Sha256},
  {0xC04F, "TLS_ECDH_RSA_WITH_ARIA_256_CBC_SHA384", K::Ecdh, A::Rsa, C::Aria256, M::Cbc, H::Sha384},
  {0xC050, "TLS_RSA_WITH_ARIA_128_GCM_SHA256", K::Rsa, A::Rsa, C::Aria128, M::Gcm, H::Aead},
  {0xC051, "TLS_RSA_WITH_ARIA_256_GCM_SHA384", K::Rsa, A::Rsa, C::Aria256, M::Gcm, H::Aead},
  {0xC052, "TLS_DHE_RSA_WITH_ARIA_128_GCM_SHA256", K::Dhe, A::Rsa, C::Aria128, M::Gcm, H::Aead},
  {0xC053, "TLS_DHE_RSA_WITH_ARIA_256_GCM_SHA384", K::Dhe, A::Rsa, C::Aria256, M::Gcm, H::Aead},
  {0xC054, "TLS_DH_RSA_WITH_ARIA_128_GCM_SHA256", K::Dh, A::Rsa, C::Aria128, M::Gcm, H::Aead},
  {0xC055, "TLS_DH_RSA_WITH_ARIA_256_GCM_SHA384", K::Dh, A::Rsa, C::Aria256, M::Gcm, H::Aead},
  {0xC056, "TLS_DHE_DSS_WITH_ARIA_128_GCM_SHA256", K::Dhe, A::Dss, C::Aria128, M::Gcm, H::Aead},
  {0xC057, "TLS_DHE_DSS_WITH_ARIA_256_GCM_SHA384", K::Dhe, A::Dss, C::Aria256, M::Gcm, H::Aead},
  {0xC058, "TLS_DH_DSS_WITH_ARIA_128_GCM_SHA256", K::Dh, A::Dss, C::Aria128, M::Gcm, H::Aead},
  {0xC059, "TLS_DH_DSS_WITH_ARIA_256_GCM_SHA384", K::Dh, A::Dss, C::Aria256, M::Gcm, H::Aead},
  {0xC05A, "TLS_DH_anon_WITH_ARIA_128_GCM_SHA256", K::Dhe, A::Anon, C::Aria128, M::Gcm, H::Aead},
  {0xC05B, "TLS_DH_anon_WITH_ARIA_256_GCM_SHA384", K::Dhe, A::Anon, C::Aria256, M::Gcm, H::Aead},
  {0xC05C, "TLS_ECDHE_ECDSA_WITH_ARIA_128_GCM_SHA256", K::Ecdhe, A::Ecdsa, C::Aria128, M::Gcm, H::Aead},
  {0xC05D, "TLS_ECDHE_ECDSA_WITH_ARIA_256_GCM_SHA384", K::Ecdhe, A::Ecdsa, C::Aria256, M::Gcm, H::Aead},
  {0xC05E, "TLS_ECDH_ECDSA_WITH_ARIA_128_GCM_SHA256", K::Ecdh, A::Ecdsa, C::Aria128, M::Gcm, H::Aead},
  {0xC05F, "TLS_ECDH_ECDSA_WITH_ARIA_256_GCM_SHA384", K::Ecdh, A::Ecdsa, C::Aria256, M::Gcm, H::Aead},
  {0xC060, "TLS_ECDHE_RSA_WITH_ARIA_128_GCM_SHA256", K::Ecdhe, A::Rsa, C::Aria128, M::Gcm, H::Aead},
  {0xC061, "TLS_ECDHE_RSA_WITH_ARIA_256_GCM_SHA384", K::Ecdhe, A::Rsa, C::Aria256, M::Gcm, H::Aead},
  {0xC062, "TLS_ECDH_RSA_WITH_ARIA_128_GCM_SHA256", K::Ecdh, A::Rsa, C::Aria128, M::Gcm, H::Aead},
  {0xC063, "TLS_ECDH_RSA_WITH_ARIA_256_GCM_SHA384", K::Ecdh, A::Rsa, C::Aria256, M::Gcm, H::Aead},
  {0xC064, "TLS_PSK_WITH_ARIA_128_CBC_SHA256", K::Psk, A::Psk, C::Aria128, M::Cbc, H::Sha256},
  {0xC065, "TLS_PSK_WITH_ARIA_256_CBC_SHA384", K::Psk, A::Psk, C::Aria256, M::Cbc, H::Sha384},
  {0xC066, "TLS_DHE_PSK_WITH_ARIA_128_CBC_SHA256", K::DhePsk, A::Psk, C::Aria128, M::Cbc, H::Sha256},
  {0xC067, "TLS_DHE_PSK_WITH_ARIA_256_CBC_SHA384", K::DhePsk, A::Psk, C::Aria256, M::Cbc, H::Sha384},
  {0xC068, "TLS_RSA_PSK_WITH_ARIA_128_CBC_SHA256", K::RsaPsk, A::Rsa, C::Aria128, M::Cbc, H::Sha256},
  {0xC069, "TLS_RSA_PSK_WITH_ARIA_256_CBC_SHA384", K::RsaPsk, A::Rsa, C::Aria256, M::Cbc, H::Sha384},
  {0xC06A, "TLS_PSK_WITH_ARIA_128_GCM_SHA256", K::Psk, A::Psk, C::Aria128, M::Gcm, H::Aead},
  {0xC06B, "TLS_PSK_WITH_ARIA_256_GCM_SHA384", K::Psk, A::Psk, C::Aria256, M::Gcm, H::Aead},
  {0xC06C, "TLS_DHE_PSK_WITH_ARIA_128_GCM_SHA256", K::DhePsk, A::Psk, C::Aria128, M::Gcm, H::Aead},
  {0xC06D, "TLS_DHE_PSK_WITH_ARIA_256_GCM_SHA384", K::DhePsk, A::Psk, C::Aria256, M::Gcm, H::Aead},
  {0xC06E, "TLS_RSA_PSK_WITH_ARIA_128_GCM_SHA256", K::RsaPsk, A::Rsa, C::Aria128, M::Gcm, H::Aead},
  {0xC06F, "TLS_RSA_PSK_WITH_ARIA_256_GCM_SHA384", K::RsaPsk, A::Rsa, C::Aria256, M::Gcm, H::Aead},
  {0xC070, "TLS_ECDHE_PSK_WITH_ARIA_128_CBC_SHA256", K::EcdhePsk, A::Psk, C::Aria128, M::Cbc, H::Sha256},
  {0xC071, "TLS_ECDHE_PSK_WITH_ARIA_256_CBC_SHA384", K::EcdhePsk, A::Psk, C::Aria256, M::Cbc, H::Sha384},
  {0xC072, "TLS_ECDHE_ECDSA_WITH_CAMELLIA_128_CBC_SHA256", K::Ecdhe, A::Ecdsa, C::Camellia128, M::Cbc, H::Sha256},
  {0xC073, "TLS_ECDHE_ECDSA_WITH_CAMELLIA_256_CBC_SHA384", K::Ecdhe, A::Ecdsa, C::Camellia256, M::Cbc, H::Sha384},
  {0xC074, "TLS_ECDH_ECDSA_WITH_CAMELLIA_128_CBC_SHA256", K::Ecdh, A::Ecdsa, C::Camellia128, M::Cbc, H::Sha256},
  {0xC075, "TLS_ECDH_ECDSA_WITH_CAMELLIA_256_CBC_SHA384", K::Ecdh, A::Ecdsa, C::Camellia256, M::Cbc, H::Sha384},
  {0xC076, "TLS_ECDHE_RSA_WITH_CAMELLIA_128_CBC_SHA256", K::Ecdhe, A::Rsa, C::Camellia128, M::Cbc, H::Sha256},
  {0xC077, "TLS_ECDHE_RSA_WITH_CAMELLIA_256_CBC_SHA384", K::Ecdhe, A::Rsa, C::Camellia256, M::Cbc, H::Sha384},
  {0xC078, "TLS_ECDH_RSA_WITH_CAMELLIA_128_CBC_SHA256", K::Ecdh, A::Rsa, C::Camellia128, M::Cbc, H::Sha256},
  {0xC079, "TLS_ECDH_RSA_WITH_CAMELLIA_256_CBC_SHA384", K::Ecdh, A::Rsa, C::Camellia256, M::Cbc, H::Sha384},
  {0xC07A, "TLS_RSA_WITH_CAMELLIA_128_GCM_SHA256", K::Rsa, A::Rsa, C::Camellia128, M::Gcm, H::Aead},
  {0xC07B, "TLS_RSA_WITH_CAMELLIA_256_GCM_SHA384", K::Rsa, A::Rsa, C::Camellia256, M::Gcm, H::Aead},
  {0xC07C, "TLS_DHE_RSA_WITH_CAMELLIA_128_GCM_SHA256", K::Dhe, A::Rsa, C::Camellia128, M::Gcm, H::Aead},
  {0xC07D, "TLS_DHE_RSA_WITH_CAMELLIA_256_GCM_SHA384", K::Dhe, A::Rsa, C::Camellia256, M::Gcm, H::Aead},
  {0xC07E, "TLS_DH_RSA_WITH_CAMELLIA_128_GCM_SHA256", K::Dh, A::Rsa, C::Camellia128, M::Gcm, H::Aead},
  {0xC07F, "TLS_DH_RSA_WITH_CAMELLIA_256_GCM_SHA384", K::Dh, A::Rsa, C::Camellia256, M::Gcm, H::Aead},
  {0xC080, "TLS_DHE_DSS_WITH_CAMELLIA_128_GCM_SHA256", K::Dhe, A::Dss, C::Camellia128, M::Gcm, H::Aead},
  {0xC081, "TLS_DHE_DSS_WITH_CAMELLIA_256_GCM_SHA384", K::Dhe, A::Dss, C::Camellia256, M::Gcm, H::Aead},
  {0xC082, "TLS_DH_DSS_WITH_CAMELLIA_128_GCM_SHA256", K::Dh, A::Dss, C::Camellia128, M::Gcm, H::Aead},
  {0xC083, "TLS_DH_DSS_WITH_CAMELLIA_256_GCM_SHA384", K::Dh, A::Dss, C::Camellia256, M::Gcm, H::Aead},
  {0xC084, "TLS_DH_anon_WITH_CAMELLIA_128_GCM_SHA256", K::Dhe, A::Anon, C::Camellia128, M::Gcm, H::Aead},
  {0xC085, "TLS_DH_anon_WITH_CAMELLIA_256_GCM_SHA384", K::Dhe, A::Anon, C::Camellia256, M::Gcm, H::Aead},
  {0xC086, "TLS_ECDHE_ECDSA_WITH_CAMELLIA_128_GCM_SHA256", K::Ecdhe, A::Ecdsa, C::Camellia128, M::Gcm, H::Aead},
  {0xC087, "TLS_ECDHE_ECDSA_WITH_CAMELLIA_256_GCM_SHA384", K::Ecdhe, A::Ecdsa, C::Camellia256, M::Gcm, H::Aead},
  {0xC088, "TLS_ECDH_ECDSA_WITH_CAMELLIA_128_GCM_SHA256", K::Ecdh, A::Ecdsa, C::Camellia128, M::Gcm, H::Aead},
  {0xC089, "TLS_ECDH_ECDSA_WITH_CAMELLIA_256_GCM_SHA384", K::Ecdh, A::Ecdsa, C::Camellia256, M::Gcm, H::Aead},
  {0xC08A, "TLS_ECDHE_RSA_WITH_CAMELLIA_128_GCM_SHA256", K::Ecdhe, A::Rsa, C::Camellia128, M::Gcm, H::Aead},
  {0xC08B, "TLS_ECDHE_RSA_WITH_CAMELLIA_256_GCM_SHA384", K::Ecdhe, A::Rsa, C::Camellia256, M::Gcm, H::Aead},
  {0xC08C, "TLS_ECDH_RSA_WITH_CAMELLIA_128_GCM_SHA256", K::Ecdh, A::Rsa, C::Camellia128, M::Gcm, H::Aead},
  {0xC08D, "TLS_ECDH_RSA_WITH_CAMELLIA_256_GCM_SHA384", K::Ecdh, A::Rsa, C::Camellia256, M::Gcm, H::Aead},
  {0xC08E, "TLS_PSK_WITH_CAMELLIA_128_GCM_SHA256", K::Psk, A::Psk, C::Camellia128, M::Gcm, H::Aead},
  {0xC08F, "TLS_PSK_WITH_CAMELLIA_256_GCM_SHA384", K::Psk, A::Psk, C::Camellia256, M::Gcm, H::Aead},
  {0xC090, "TLS_DHE_PSK_WITH_CAMELLIA_128_GCM_SHA256", K::DhePsk, A::Psk, C::Camellia128, M::Gcm, H::Aead},
  {0xC091, "TLS_DHE_PSK_WITH_CAMELLIA_256_GCM_SHA384", K::DhePsk, A::Psk, C::Camellia256, M::Gcm, H::Aead},
  {0xC092, "TLS_RSA_PSK_WITH_CAMELLIA_128_GCM_SHA256", K::RsaPsk, A::Rsa, C::Camellia128, M::Gcm, H::Aead},
  {0xC093, "TLS_RSA_PSK_WITH_CAMELLIA_256_GCM_SHA384", K::RsaPsk, A::Rsa, C::Camellia256, M::Gcm, H::Aead},
  {0xC094, "TLS_PSK_WITH_CAMELLIA_128_CBC_SHA256", K::Psk, A::Psk, C::Camellia128, M::Cbc, H::Sha256},
  {0xC095, "TLS_PSK_WITH_CAMELLIA_256_CBC_SHA384", K::Psk, A::Psk, C::Camellia256, M::Cbc, H::Sha384},
  {0xC096, "TLS_DHE_PSK_WITH_CAMELLIA_128_CBC_SHA256", K::DhePsk, A::Psk, C::Camellia128, M::Cbc, H::Sha256},
  {0xC097, "TLS_DHE_PSK_WITH_CAMELLIA_256_CBC_SHA384", K::DhePsk, A::Psk, C::Camellia256, M::Cbc, H::Sha384},
  {0xC098, "TLS_RSA_PSK_WITH_CAMELLIA_128_CBC_SHA256", K::RsaPsk, A::Rsa, C::Camellia128, M::Cbc, H::Sha256},
  {0xC099, "TLS_RSA_PSK_WITH_CAMELLIA_256_CBC_SHA384", K::RsaPsk, A::Rsa, C::Camellia256, M::Cbc, H::Sha384},
  {0xC09A, "TLS_ECDHE_PSK_WITH_CAMELLIA_128_CBC_SHA256", K::EcdhePsk, A::Psk, C::Camellia128, M::Cbc, H::Sha256},
  {0xC09B, "TLS_ECDHE_PSK_WITH_CAMELLIA_256_CBC_SHA384", K::EcdhePsk, A::Psk, C::Camellia256, M::Cbc, H::Sha384},
  {0xC09C, "TLS_RSA_WITH_AES_128_CCM", K::Rsa, A::Rsa, C::Aes128, M::Ccm, H::Aead},
  {0xC09D, "TLS_RSA_WITH_AES_256_CCM", K::Rsa, A::Rsa, C::Aes256, M::Ccm, H::Aead},
  {0xC09E, "TLS_DHE_RSA_WITH_AES_128_CCM", K::Dhe, A::Rsa, C::Aes128, M::Ccm, H::Aead},
  {0xC09F, "TLS_DHE_RSA_WITH_AES_256_CCM", K::Dhe, A::Rsa, C::Aes256, M::Ccm, H::Aead},
  {0xC0A0, "TLS_RSA_WITH_AES_128_CCM_8", K::Rsa, A::Rsa, C::Aes128, M::Ccm8, H::Aead},
  {0xC0A1, "TLS_RSA_WITH_AES_256_CCM_8", K::Rsa, A::Rsa, C::Aes256, M::Ccm8, H::Aead},
  {0xC0A2, "TLS_DHE_RSA_WITH_AES_128_CCM_8", K::Dhe, A::Rsa, C::Aes128, M::Ccm8, H::Aead},
  {0xC0A3, "TLS_DHE_RSA_WITH_AES_256_CCM_8", K::Dhe, A::Rsa, C::Aes256, M::Ccm8, H::Aead},
  {0xC0A4, "TLS_PSK_WITH_AES_128_CCM", K::Psk, A::Psk, C::Aes128, M::Ccm, H::Aead},
  {0xC0A5, "TLS_PSK_WITH_AES_256_CCM", K::Psk, A::Psk, C::Aes256, M::Ccm, H::Aead},
  {0xC0A6, "TLS_DHE_PSK_WITH_AES_128_CCM", K::DhePsk, A::Psk, C::Aes128, M::Ccm, H::Aead},
  {0xC0A7, "TLS_DHE_PSK_WITH_AES_256_CCM", K::DhePsk, A::Psk, C::Aes256, M::Ccm, H::Aead},
  {0xC0A8, "TLS_PSK_WITH_AES_128_CCM_8", K::Psk, A::Psk, C::Aes128, M::Ccm8, H::Aead},
  {0xC0A9, "TLS_PSK_WITH_AES_256_CCM_8", K::Psk, A::Psk, C::Aes256, M::Ccm8, H::Aead},
  {0xC0AA, "TLS_PSK_DHE_WITH_AES_128_CCM_8", K::DhePsk, A::Psk, C::Aes128, M::Ccm8, H::Aead},
  {0xC0AB, "TLS_PSK_DHE_WITH_AES_256_CCM_8", K::DhePsk, A::Psk, C::Aes256, M::Ccm8, H::Aead},
  {0xC0AC, "TLS_ECDHE_ECDSA_WITH_AES_128_CCM", K::Ecdhe, A::Ecdsa, C::Aes128, M::Ccm, H::Aead},
  {0xC0AD, "TLS_ECDHE_ECDSA_WITH_AES_256_CCM", K::Ecdhe, A::Ecdsa, C::Aes256, M::Ccm, H::Aead},
  {0xC0AE, "TLS_ECDHE_ECDSA_WITH_AES_128_CCM_8", K::Ecdhe, A::Ecdsa, C::Aes128, M::Ccm8, H::Aead},
  {0xC0AF, "TLS_ECDHE_ECDSA_WITH_AES_256_CCM_8", K::Ecdhe, A::Ecdsa, C::Aes256, M::Ccm8, H::Aead},
  {0xC0B0, "TLS_ECCPWD_WITH_AES_128_GCM_SHA256", K::Eccpwd, A::Eccpwd, C::Aes128, M::Gcm, H::Aead},
  {0xC0B1, "TLS_ECCPWD_WITH_AES_256_GCM_SHA384", K::Eccpwd, A::Eccpwd, C::Aes256, M::Gcm, H::Aead},
  {0xC0B2, "TLS_ECCPWD_WITH_AES_128_CCM_SHA256", K::Eccpwd, A::Eccpwd, C::Aes128, M::Ccm, H::Aead},
  {0xC0B3, "TLS_ECCPWD_WITH_AES_256_CCM_SHA384", K::Eccpwd, A::Eccpwd, C::Aes256, M::Ccm, H::Aead},
  {0xC0B4, "TLS_SHA256_SHA256", K::Tls13, A::Tls13, C::Null, M::None, H::Sha256},
  {0xC0B5, "TLS_SHA384_SHA384", K::Tls13, A::Tls13, C::Null, M::None, H::Sha384},
  {0xC100, "TLS_GOSTR341112_256_WITH_KUZNYECHIK_CTR_OMAC", K::Gost, A::Gost, C::Kuznyechik, M::Ctr, H::Omac},
  {0xC101, "TLS_GOSTR341112_256_WITH_MAGMA_CTR_OMAC", K::Gost, A::Gost, C::Magma, M::Ctr, H::Omac},
  {0xC102, "TLS_GOSTR341112_256_WITH_28147_CNT_IMIT", K::Gost, A::Gost, C::Gost28147, M::Stream, H::Imit},
  {0xC103, "TLS_GOSTR341112_256_WITH_KUZNYECHIK_MGM_L", K::Tls13, A::Tls13, C::Kuznyechik, M::Mgm, H::Aead},
  {0xC104, "TLS_GOSTR341112_256_WITH_MAGMA_MGM_L", K::Tls13, A::Tls13, C::Magma, M::Mgm, H::Aead},
  {0xC105, "TLS_GOSTR341112_256_WITH_KUZNYECHIK_MGM_S", K::Tls13, A::Tls13, C::Kuznyechik, M::Mgm, H::Aead},
  {0xC106, "TLS_GOSTR341112_256_WITH_MAGMA_MGM_S", K::Tls13, A::Tls13, C::Magma, M::Mgm, H::Aead},
  {0xCCA8, "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", K::Ecdhe, A::Rsa, C::ChaCha20, M::Poly1305, H::Aead},
  {0xCCA9, "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", K::Ecdhe, A::Ecdsa, C::ChaCha20, M::Poly1305, H::Aead},
  {0xCCAA, "TLS_DHE_RSA_WITH_CHACHA20_POLY1305_SHA256", K::Dhe, A::Rsa, C::ChaCha20, M::Poly1305, H::Aead},
  {0xCCAB, "TLS_PSK_WITH_CHACHA20_POLY1305_SHA256", K::Psk, A::Psk, C::ChaCha20, M::Poly1305, H::Aead},
  {0xCCAC, "TLS_ECDHE_PSK_WITH_CHACHA20_POLY1305_SHA256", K::EcdhePsk, A::Psk, C::ChaCha20, M::Poly1305, H::Aead},
  {0xCCAD, "TLS_DHE_PSK_WITH_CHACHA20_POLY1305_SHA256", K::DhePsk, A::Psk, C::ChaCha20, M::Poly1305, H::Aead},
  {0xCCAE, "TLS_RSA_PSK_WITH_CHACHA20_POLY1305_SHA256", K::RsaPsk, A::Rsa, C::ChaCha20, M::Poly1305, H::Aead},
  {0xD001, "TLS_ECDHE_PSK_WITH_AES_128_GCM_SHA256", K::EcdhePsk, A::Psk, C::Aes128, M::Gcm, H::Aead},
  {0xD002, "TLS_ECDHE_PSK_WITH_AES_256_GCM_SHA384", K::EcdhePsk, A::Psk, C::Aes256, M::Gcm, H::Aead},
  {0xD003, "TLS_ECDHE_PSK_WITH_AES_128_CCM_8_SHA256", K::EcdhePsk, A::Psk, C::Aes128, M::Ccm8, H::Aead},
  {0xD005, "TLS_ECDHE_PSK_WITH_AES_128_CCM_SHA256", K::EcdhePsk, A::Psk, C::Aes128, M::Ccm, H::Aead},
};
// clang-format on

constexpr bool SortedByCode() {
  // Compares each row with the one before it, so the loop starts at 1 and a table of a single row
  // passes. The function is constexpr so that the assertion below can run it while compiling;
  // nothing calls it at run time.
  for (std::size_t i = 1; i < std::size(kRegistry); ++i) {
    // The test is >= and not >, so a repeated code fails as well as a misplaced one. Gaps are
    // allowed: 0x001B followed by 0x001E passes, because only the order counts. Names are not
    // compared here.
    if (kRegistry[i - 1].code >= kRegistry[i].code) return false;
  }
  // Reached when each code is greater than its predecessor, which also means that no code occurs
  // twice.
  return true;
}
// A new row has to go at its place by code, or the build stops here. The lookups in this file go
// by name and scan from the start, so they do not depend on the order, but the table is handed out
// whole by IanaCipherSuites and its readers get it in this order.
static_assert(SortedByCode(), "the registry's rows go by code, each code once");

// Ties the two lists together at compile time. CipherSuiteRefusal looks a name up in the registry
// before it asks whether the name is accepted, so an accepted name with a spelling that no row has
// would be turned down as unknown, while the default list in OpenSslCipherList, which skips that
// check, would still try to offer it.
constexpr bool AcceptedAreInTheRegistry() {
  // Takes the accepted names one by one; an empty accepted list would pass, since there is then
  // nothing to look for.
  for (std::string_view name : kAcceptedCipherSuites) {
    // Reset for each name, so that a match for one accepted suite cannot stand in for the next.
    bool found = false;
    // Keeps scanning after a match, which costs only compile time. The comparison is of the whole
    // name, letter case included, just as in FindCipherSuite, so a name that passes here is also
    // found at run time.
    for (const CipherSuite& s : kRegistry) found = found || s.name == name;
    // One missing name is enough to fail the whole check.
    if (!found) return false;
  }
  return true;
}
// This proves only that a row exists. A TLS 1.3 row or a signalling value put on the accepted list
// would still compile, yet CipherSuiteRefusal would turn it down, because it tests for those two
// kinds before it consults the accepted list.
static_assert(AcceptedAreInTheRegistry(), "every accepted suite is a row of the registry");

// True for the two certificate key types that count here. DSS is left out although it also uses
// certificates, and so are Anon, Psk, Srp and the others. Shortcoming asks this only for ECDHE
// rows, which in the registry carry Rsa, Ecdsa or Anon, so a false result there means an anonymous
// suite.
bool CertificateAuthenticated(A auth) { return auth == A::Rsa || auth == A::Ecdsa; }

// The first shortcoming of a TLS 1.2 suite, in the order that matters most;
// empty when it has none.
std::string_view Shortcoming(const CipherSuite& s) {
  // The key exchange is judged first, so it hides later faults of the same suite.
  // TLS_RSA_WITH_RC4_128_SHA (0x0005) has RSA key exchange, the RC4 cipher and a separate SHA-1
  // MAC, but the text returned is the one on forward secrecy. The returned views point at string
  // literals and so never dangle.
  switch (s.kx) {
    // The only case that leaves the switch without returning. The checks below it therefore see
    // nothing but ECDHE suites, and their wording relies on that.
    case K::Ecdhe:
      break;
    // With RSA key exchange the client encrypts the secret to the server's long-term key, so
    // whoever later obtains that key can read recorded traffic. A strong cipher does not help:
    // TLS_RSA_WITH_AES_128_GCM_SHA256 (0x009C) ends here too.
    case K::Rsa:
      return "RSA key exchange has no forward secrecy";
    // Ephemeral finite-field exchange does have forward secrecy, so the text speaks of what is
    // offered instead. The TLS_DH_anon rows are entered as K::Dhe with A::Anon, so 0x0034 gets
    // this answer and not the one about a server that is not authenticated.
    case K::Dhe:
      return "finite-field Diffie-Hellman key exchange; only ECDHE is offered";
    // Both static kinds, finite-field and elliptic-curve, share one answer, as the server's
    // key-exchange key is fixed in its certificate. The TLS_ECDH_anon rows do not come here in
    // spite of their names: the registry marks them K::Ecdhe, and the authentication check below
    // catches them.
    case K::Dh:
    case K::Ecdh:
      return "static Diffie-Hellman key exchange has no forward secrecy";
    // Only the kinds without an ephemeral Diffie-Hellman share belong here. DhePsk and EcdhePsk do
    // have one, so this text would be untrue for them, and they fall to the default case.
    case K::Psk:
    case K::RsaPsk:
      return "pre-shared key exchange has no forward secrecy";
    // Takes the remaining kinds: DhePsk, EcdhePsk, Krb5, Srp, Gost, Eccpwd and the Null exchange
    // of code 0x0000. Signal and Tls13 would land here as well, but CipherSuiteRefusal answers
    // those before it calls this function. A key exchange added to the enum later is refused with
    // this text until it gets a case of its own.
    default:
      return "not an ECDHE key exchange with a certificate";
  }
  // Among the ECDHE rows this catches 0xC015 to 0xC019, the TLS_ECDH_anon suites. It comes before
  // the cipher checks, so TLS_ECDH_anon_WITH_NULL_SHA is reported as anonymous and not as
  // unencrypted.
  if (!CertificateAuthenticated(s.auth)) return "anonymous: the server is not authenticated";
  // Has to come before the MAC check. TLS_ECDHE_RSA_WITH_NULL_SHA (0xC010) has mode None and a
  // SHA-1 MAC, so it would otherwise be described as a CBC suite.
  if (s.cipher == C::Null) return "NULL cipher: nothing is encrypted";
  // The text may name RC4 because the ECDHE rows with mode Stream all use Rc4_128. The GOST 28147
  // row is also marked Stream, but its key exchange sent it to the default case. Like the NULL
  // check, this must precede the MAC check, since the RC4 rows carry a SHA-1 MAC.
  if (s.mode == M::Stream) return "the RC4 stream cipher is broken";
  // Uses the MAC field to detect CBC: with NULL and RC4 out of the way, the ECDHE rows that still
  // have a separate MAC are exactly the CBC ones. For example,
  // TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256 (0xC027) has H::Sha256 and stops here, while its GCM
  // counterpart 0xC02F has H::Aead and goes on. A new ECDHE row with another mode and a separate
  // MAC would need its own check above this one.
  if (s.mac != H::Aead) return "CBC mode is not authenticated encryption";
  // Both cipher and mode have to match, because AES also occurs with CCM and CCM_8, and GCM also
  // occurs with ARIA and Camellia.
  const bool aesGcm = (s.cipher == C::Aes128 || s.cipher == C::Aes256) && s.mode == M::Gcm;
  // For ChaCha20 the cipher alone is enough, as the registry pairs it only with Poly1305. What is
  // refused here is sound in kind but outside the chosen set, such as
  // TLS_ECDHE_ECDSA_WITH_AES_128_CCM (0xC0AC) or TLS_ECDHE_RSA_WITH_ARIA_128_GCM_SHA256 (0xC060).
  if (!aesGcm && s.cipher != C::ChaCha20) {
    return "an authenticated cipher other than AES-GCM or ChaCha20-Poly1305";
  }
  // Six rows get this far: 0xC02B, 0xC02C, 0xC02F, 0xC030, 0xCCA8 and 0xCCA9. An empty view means
  // only that no reason was found, not that the suite is accepted; that is for IsAccepted to say.
  return {};
}

// A template so that it can join both the constant accepted list and a vector built at run time;
// the elements need only convert to std::string_view. Two names "A" and "B" give "A, B", and an
// empty range gives an empty string.
template <typename Names>
std::string JoinNames(const Names& names) {
  std::string out;
  for (const auto& n : names) {
    // The separator goes in front of each name but the first, so there is none to trim at the end.
    // Whether a name is the first is read off the output being empty, which works as long as no
    // leading name is empty.
    if (!out.empty()) out += ", ";
    out += std::string_view(n);
  }
  return out;
}

bool IsAccepted(std::string_view name) {
  // An exact comparison with letter case, over a list short enough to scan. This is the policy
  // decision itself: Shortcoming merely explains a refusal and is not consulted for a name found
  // here.
  return std::find(kAcceptedCipherSuites.begin(), kAcceptedCipherSuites.end(), name) !=
         kAcceptedCipherSuites.end();
}

// Looks a suite up by its IANA name among those the library can provide. The result points into
// the caller's vector, so it is valid only while that vector exists and is not changed. A null
// result is a normal answer, and each caller gives it its own meaning: skip the suite in the
// default list, report an error for a name the configuration asked for.
const LibrarySuite* FindOffered(const std::vector<LibrarySuite>& offered, std::string_view name) {
  const auto found = std::find_if(offered.begin(), offered.end(),
                                  [&](const LibrarySuite& s) { return s.iana == name; });
  // The iterator is turned into a plain pointer so that callers can test it in an if. The end
  // iterator must not be dereferenced, hence the check first.
  return found == offered.end() ? nullptr : &*found;
}

// The accepted suites of `offered`, for a refusal that says what would do.
std::string OfferedAccepted(const std::vector<LibrarySuite>& offered) {
  // Holds views of the accepted names, which are constants, so nothing is copied until JoinNames
  // builds the text.
  std::vector<std::string_view> names;
  // Walks the accepted list and not `offered`, so the names come out in the order of the accepted
  // list, and suites that the library has but the policy refuses are never suggested.
  for (std::string_view n : kAcceptedCipherSuites) {
    if (FindOffered(offered, n) != nullptr) names.push_back(n);
  }
  // JoinNames would give an empty string for no names and leave the sentence in the error message
  // hanging, so the word "none" takes its place.
  return names.empty() ? "none" : JoinNames(names);
}

std::string LibraryName() {
  // Asks the library that is loaded at run time and not the headers used for the build. The two
  // can differ with a shared OpenSSL, and the error messages are about what the running one can
  // do.
  return std::string("OpenSSL ") + OpenSSL_version(OPENSSL_VERSION_STRING);
}

}  // namespace

// The span refers to the constant table, which lives as long as the program, so callers may keep
// it and need not copy. It includes the signalling values and the TLS 1.3 rows, so being listed
// does not mean that a suite can be chosen.
std::span<const CipherSuite> IanaCipherSuites() { return kRegistry; }

// A linear search for the exact IANA name. OpenSSL's own spelling, such as
// ECDHE-RSA-AES128-GCM-SHA256, is not found. A returned pointer stays valid for the whole run, as
// it points into the constant table. Callers still have to look at `kx`, because
// TLS_FALLBACK_SCSV, for one, is found like a real suite.
const CipherSuite* FindCipherSuite(std::string_view name) {
  const auto found = std::find_if(std::begin(kRegistry), std::end(kRegistry),
                                  [&](const CipherSuite& s) { return s.name == name; });
  return found == std::end(kRegistry) ? nullptr : &*found;
}

// Returns an empty string when the suite may be chosen and otherwise a text saying why not. The
// library is not asked, so an empty result means allowed by policy, not available;
// OpenSslCipherList checks that afterwards. The tests run from the most basic question to the most
// specific, and each relies on the ones before it.
std::string CipherSuiteRefusal(std::string_view name) {
  // Quoting makes an empty or oddly spaced name visible in the message. The view is copied into a
  // string first because a string cannot be joined to a view with +.
  const std::string quoted = "\"" + std::string(name) + "\"";
  const CipherSuite* suite = FindCipherSuite(name);
  // Must come before the pointer is used below. An empty name ends here as well, since no row has
  // one.
  if (suite == nullptr) return "unknown cipher suite " + quoted;
  // TLS_EMPTY_RENEGOTIATION_INFO_SCSV and TLS_FALLBACK_SCSV have suite codes but carry a message
  // from client to server and no cipher. Without this test Shortcoming would complain about their
  // key exchange, which makes little sense to the reader.
  if (suite->kx == K::Signal) return quoted + " is a signalling value, not a cipher suite";
  // Covers each row marked K::Tls13, not just the 0x13xx codes: TLS_SM4_GCM_SM3 (0x00C6) and
  // TLS_SHA256_SHA256 (0xC0B4) are among them. These rows name no key exchange, so Shortcoming
  // would answer that TLS_AES_128_GCM_SHA256 lacks ECDHE, which misses the point that TLS 1.3
  // suites are not selected this way.
  if (suite->kx == K::Tls13) {
    return quoted + " is a TLS 1.3 suite; only TLS 1.2 suites can be chosen";
  }
  // Asked before Shortcoming, so the accepted list has the last word: a listed suite passes even
  // if Shortcoming would have something to say about it.
  if (IsAccepted(name)) return {};
  // Only rows that are neither signalling values nor TLS 1.3 get here, as Shortcoming expects. The
  // view refers to a literal, so it can be replaced below without any question of ownership.
  std::string_view why = Shortcoming(*suite);
  // A suite with none of the shortcomings is still refused unless listed.
  if (why.empty()) why = "not one of the suites corvid offers";
  // The full list of accepted names closes the message, so that a configuration can be corrected
  // from the error alone. It is the policy list and may name suites that the OpenSSL in use lacks;
  // the error for that case is made in OpenSslCipherList.
  return "cipher suite " + quoted + " is refused: " + std::string(why) +
         " (accepted: " + JoinNames(kAcceptedCipherSuites) + ")";
}

// Gives the TLS 1.2 suites that the OpenSSL in use is able to offer, each with its IANA name and
// OpenSSL's own. The first call does the work, and the language guarantees that it runs once even
// when several threads arrive together. The list is not limited to accepted suites; the policy is
// applied by the callers.
const std::vector<LibrarySuite>& LibraryCipherSuites() {
  // OpenSSL reads its configuration once per process, so its answer holds.
  static const std::vector<LibrarySuite> suites = [] {
    // Stays empty if any step below fails, and that empty result is then kept for the process. No
    // error is raised here: it surfaces in OpenSslCipherList, where no suite can be found among
    // those offered.
    std::vector<LibrarySuite> out;
    // A throwaway context that serves only to ask the question; the deleter frees it on each way
    // out of the lambda. A null context is caught by the first part of the condition below, before
    // the other calls use it.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()),
                                                          SSL_CTX_free);
    // Minimum and maximum are both set to TLS 1.2, so that suites usable only in TLS 1.3 do not
    // show up. The cipher string asks for everything: ALL leaves out the suites without
    // encryption, and COMPLEMENTOFALL adds what ALL leaves out. With OpenSSL's default list, a
    // suite that is merely off by default would look as if it were not provided.
    if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_cipher_list(ctx.get(), "ALL:COMPLEMENTOFALL") != 1) {
      return out;
    }
    // The connection's view leaves out what the security level forbids.
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    // The get1 form hands over a new stack that the caller has to free, while the ciphers in it
    // still belong to OpenSSL. No stack, whether from a failed SSL_new or from the call itself, is
    // treated as no suites.
    STACK_OF(SSL_CIPHER)* supported = ssl ? SSL_get1_supported_ciphers(ssl.get()) : nullptr;
    // The null test is part of the loop condition, so a missing stack means no rounds at all. The
    // order in which OpenSSL lists the suites does not matter to this file, as they are looked up
    // by name.
    for (int i = 0; supported != nullptr && i < sk_SSL_CIPHER_num(supported); ++i) {
      const SSL_CIPHER* c = sk_SSL_CIPHER_value(supported, i);
      // OpenSSL answers with null for a cipher that has no standard name. Such a cipher could not
      // be matched to an IANA name, so it is left out, and the null pointer never gets into a
      // LibrarySuite.
      const char* standard = SSL_CIPHER_standard_name(c);
      // Keeps the two spellings side by side: TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256, used for
      // lookup and messages, goes with ECDHE-RSA-AES128-GCM-SHA256, which is what a cipher string
      // must contain.
      if (standard != nullptr) out.push_back(LibrarySuite{standard, SSL_CIPHER_get_name(c)});
    }
    // Frees the stack but not its elements, which are OpenSSL's own constant data; freeing those
    // too would corrupt the library. A null stack is accepted.
    sk_SSL_CIPHER_free(supported);
    return out;
  }();
  // A reference to the one static list, so pointers that FindOffered takes into it stay valid
  // until the program ends.
  return suites;
}

// Builds OpenSSL's cipher string for the suites in `names`, or for the accepted ones when `names`
// is empty. What the library can do comes in as `offered`, so the result depends on the arguments
// and the fixed policy; only the version in the error texts comes from the library itself. After
// an error `list` may still hold the suites that came before the failing name, so it is meaningful
// only on success.
utils::Error OpenSslCipherList(const std::vector<std::string>& names,
                               const std::vector<LibrarySuite>& offered, std::string& list) {
  // Drops whatever the caller had in the string. The separator logic and the empty test further
  // down both take an empty `list` to mean that nothing has been added yet.
  list.clear();
  // Adds OpenSSL's spelling, with the colon that separates entries in a cipher string. Two suites
  // give, for example, ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256, with no colon at
  // either end.
  const auto append = [&](const LibrarySuite& s) {
    if (!list.empty()) list += ':';
    list += s.openssl;
  };
  // No configured names means the default choice: the accepted suites in the order of the accepted
  // list. The names come straight from the policy, so CipherSuiteRefusal is not needed on this
  // path.
  if (names.empty()) {
    for (std::string_view n : kAcceptedCipherSuites) {
      // A suite the library lacks is passed over in silence, because nobody asked for it by name.
      // The same gap is an error in the loop for configured names.
      if (const LibrarySuite* s = FindOffered(offered, n)) append(*s);
    }
    // Some accepted suites may be missing, but not all of them. This is also where a failed query
    // in LibraryCipherSuites shows up, since an empty `offered` leaves the list empty.
    if (list.empty()) {
      return utils::Error("tls_server_config: " + LibraryName() +
                          " here can offer none of the accepted TLS 1.2 cipher suites (" +
                          JoinNames(kAcceptedCipherSuites) + ")");
    }
    return {};
  }
  // The configured order is kept in the cipher string, where it expresses preference. A name given
  // twice is added twice, as nothing here removes repeats. The first bad name ends the loop, so
  // one error is reported at a time.
  for (const std::string& n : names) {
    // Policy comes before availability. OpenSSL may well provide a suite that the policy refuses,
    // so finding it in `offered` must not be enough; and a misspelt name is reported as unknown,
    // not as something the library lacks.
    if (std::string refusal = CipherSuiteRefusal(n); !refusal.empty()) {
      return utils::Error("tls_server_config.cipher_suites: " + refusal);
    }
    // From here on the name is known to be accepted, so a null result can only mean that this
    // library or its configuration does not supply it.
    const LibrarySuite* s = FindOffered(offered, n);
    // Unlike a refusal, this depends on the machine, so the message gives the library version and
    // lists the accepted suites that would work here, or "none". Skipping the name instead would
    // leave the server with fewer suites than its configuration asks for.
    if (s == nullptr) {
      return utils::Error("tls_server_config.cipher_suites: cipher suite \"" + n +
                          "\" cannot be offered: " + LibraryName() +
                          " here does not provide it or its configuration forbids it (of the "
                          "accepted suites it offers: " +
                          OfferedAccepted(offered) + ")");
    }
    // Takes the spelling from the entry found and not from the configured name, since OpenSSL's
    // TLS 1.2 names differ from the IANA ones.
    append(*s);
  }
  return {};
}

// The form for normal use, with the list of the OpenSSL in the process. Its first call may set up
// that list; later ones reuse it. The longer overload can be given another list, which makes it
// possible to run the same rules against a chosen set of suites.
utils::Error OpenSslCipherList(const std::vector<std::string>& names, std::string& list) {
  return OpenSslCipherList(names, LibraryCipherSuites(), list);
}

}  // namespace corvid::web::webconfig
