// The quick-start demo's stand-in for the service, on 127.0.0.1: it answers
// one `zoravel test` of the package named on its command line. Prints its
// base URL, then serves until its standard input closes.
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <system_error>

#include "support/demo_script.h"
#include "support/stand_in.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: zoravel_demo_service PACKAGE_FILE\n";
    return 2;
  }
  std::error_code error;
  const auto size = std::filesystem::file_size(argv[1], error);
  if (error) {
    std::cerr << "zoravel_demo_service: " << argv[1] << ": " << error.message() << "\n";
    return 2;
  }
  zoravel::testing::StandIn service;
  zoravel::testing::script_demo_service(service, size);

  std::cout << service.url() << std::endl;
  char c = 0;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  return 0;
}
