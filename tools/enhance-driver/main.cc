// enhance-driver STEP FILE [CASE]: runs one enhancement step over a fixture and prints the YAML.
#include <cstdio>
#include <string>

#include "tools/enhance-driver/driver.h"

int main(int argc, char** argv) {
  using namespace tolvane::tools::enhance_driver;
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: enhance-driver STEP FILE [CASE]\n");
    return 2;
  }
  auto fixture = load_fixture(argv[2], argc == 4 ? argv[3] : "");
  if (!fixture) {
    std::fprintf(stderr, "%s\n", fixture.error().message().c_str());
    return 1;
  }
  auto out = run_step(argv[1], std::move(*fixture));
  if (!out) {
    std::fprintf(stderr, "%s\n", out.error().message().c_str());
    return 1;
  }
  std::fputs(out->c_str(), stdout);
  return 0;
}
