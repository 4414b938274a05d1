#pragma once

#include <filesystem>
#include <string>

#include <tl/expected.hpp>

namespace zoravel::testing {

// PEM files of a throw-away certificate authority and of a server
// certificate it signed for 127.0.0.1 (IP address), localhost and the
// /etc/hosts name of hosts.h.
struct TestCertificates {
  std::filesystem::path ca_file;
  std::filesystem::path ca_dir;  // the CA under its subject-hash name, as OpenSSL looks it up
  std::filesystem::path cert_file;
  std::filesystem::path key_file;
};

// What is wrong with the server certificate, for tests of its refusal.
struct ServerCertificateFlaw {
  bool expired = false;     // its validity ended an hour ago
  bool other_name = false;  // made for another host only: names none of the above
};

// Generates fresh keys and certificates and writes them into `dir`.
tl::expected<TestCertificates, std::string> make_test_certificates(const std::filesystem::path& dir,
                                                                   ServerCertificateFlaw flaw = {});

}  // namespace zoravel::testing
