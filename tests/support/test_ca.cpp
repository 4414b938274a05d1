/*
 * Builds a throw-away PKI for TLS tests. It creates two P-256 keys, a self-signed CA certificate,
 * and a server certificate signed by that CA whose names and validity can be spoiled through
 * `ServerCertificateFlaw`. The results are written as PEM files for the CA, the server certificate
 * and its key, plus a copy of the CA under its subject-hash name in a directory. Every step
 * returns an error string, carrying OpenSSL's earliest queued error where OpenSSL failed, instead
 * of throwing.
 */
#include "support/test_ca.h"

#include <cstdio>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "support/hosts.h"

namespace zoravel::testing {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// Takes the earliest error in OpenSSL's queue, and `ERR_error_string_n` cuts the text to fit the
// 256-byte buffer.
std::string openssl_error(const std::string& what) {
  char text[256] = {};
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  return what + ": " + text;
}

// The issuer in the context is what lets "keyid" for the authority key identifier be taken from
// the issuer's subject key identifier. The certificate keeps its own copy of the extension, so
// `ext` is freed whether or not adding it succeeded.
bool add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Signs `key`'s certificate with `issuer_key`; a null issuer makes it self-signed.
tl::expected<Cert, std::string> make_certificate(EVP_PKEY* key, const char* common_name,
                                                 long serial, X509* issuer, EVP_PKEY* issuer_key,
                                                 bool is_ca, ServerCertificateFlaw flaw = {}) {
  Cert cert(X509_new(), &X509_free);
  if (!cert) return tl::unexpected(openssl_error("X509_new"));
  // Version numbers count from zero, so 2 makes an X.509 v3 certificate, which is needed to carry
  // extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // A normal certificate is valid from an hour ago until 24 hours ahead. The expired flaw makes it
  // valid from 48 hours ago until one hour ago.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), flaw.expired ? -48L * 3600 : -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), flaw.expired ? -3600 : 24L * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // A null issuer makes the certificate its own signer, which gives a self-signed CA.
  X509* signer = issuer ? issuer : cert.get();
  const std::string san = flaw.other_name
                              ? std::string("DNS:elsewhere.zoravel.test")
                              : "IP:127.0.0.1,DNS:localhost,DNS:" + std::string(k_loopback_name);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  // The `&&` chain stops at the first extension that fails. The CA gets a subject key identifier
  // so that the server certificate's "keyid" authority identifier can refer to it.
  const bool ok =
      is_ca
          ? add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
                add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
                add_extension(cert.get(), signer, NID_subject_key_identifier, "hash")
          : add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
                add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature") &&
                add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
                add_extension(cert.get(), signer, NID_subject_alt_name, san.c_str()) &&
                add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid");
  if (!ok) return tl::unexpected(openssl_error("certificate extension"));
  // Signs with the issuer's key when there is one, and otherwise with the certificate's own key.
  if (X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0) {
    return tl::unexpected(openssl_error("X509_sign"));
  }
  return cert;
}

// Writes the certificate when one is given, and otherwise the private key, unencrypted because no
// cipher is passed.
tl::expected<void, std::string> write_pem(const std::filesystem::path& path, X509* cert,
                                          EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.c_str(), "w"), &BIO_free);
  if (!bio) return tl::unexpected(openssl_error("cannot create " + path.string()));
  const bool ok =
      cert ? PEM_write_bio_X509(bio.get(), cert) == 1
           : PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  if (!ok) return tl::unexpected(openssl_error("cannot write " + path.string()));
  return {};
}

}  // namespace

tl::expected<TestCertificates, std::string> make_test_certificates(const std::filesystem::path& dir,
                                                                   ServerCertificateFlaw flaw) {
  Key ca_key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  Key server_key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  if (!ca_key || !server_key) return tl::unexpected(openssl_error("EVP_EC_gen"));
  // Serials 1 and 2 tell the two certificates apart. The CA always takes the default, unflawed
  // settings.
  auto ca = make_certificate(ca_key.get(), "zoravel test CA", 1, nullptr, nullptr, true);
  if (!ca) return tl::unexpected(ca.error());
  auto server =
      make_certificate(server_key.get(), "127.0.0.1", 2, ca->get(), ca_key.get(), false, flaw);
  if (!server) return tl::unexpected(server.error());

  TestCertificates files{dir / "ca.pem", dir / "ca-dir", dir / "server.pem",
                         dir / "server-key.pem"};
  std::error_code ec;
  std::filesystem::create_directories(files.ca_dir, ec);
  if (ec) return tl::unexpected("cannot create " + files.ca_dir.string() + ": " + ec.message());
  // The name is the eight-hex-digit subject hash followed by ".0", the form OpenSSL looks for in a
  // CA directory, which fits in 11 of the 16 bytes.
  char hashed[16] = {};
  std::snprintf(hashed, sizeof hashed, "%08lx.0",
                X509_NAME_hash_ex(X509_get_subject_name(ca->get()), nullptr, nullptr, nullptr));
  // The initializer list is built before the loop runs, so all four files are written first, and
  // the loop then reports the first failure.
  for (auto written : {write_pem(files.ca_file, ca->get(), nullptr),
                       write_pem(files.ca_dir / hashed, ca->get(), nullptr),
                       write_pem(files.cert_file, server->get(), nullptr),
                       write_pem(files.key_file, nullptr, server_key.get())}) {
    if (!written) return tl::unexpected(written.error());
  }
  return files;
}

}  // namespace zoravel::testing
