// Reads (or makes) the owner token of the application home named on the command line and prints
// the token, or the error with its causes and exit code 1: the token routine run as whichever user
// starts it.
#include <cstdio>

#include "src/core/manager/owner-session.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: owner-token-probe APP_HOME\n");
    return 2;
  }
  auto credentials = tolvane::core::manager::load_or_create_owner_token(argv[1]);
  if (!credentials) {
    std::printf("%s\n", credentials.error().full().c_str());
    return 1;
  }
  std::printf("%s\n", credentials->token->c_str());
  return 0;
}
