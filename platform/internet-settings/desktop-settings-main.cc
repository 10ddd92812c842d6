// The desktop settings helper: reads one request on standard input, runs that one operation of
// GNOME's proxy store on GIO's default backend, writes the store's answer on standard output and
// ends. So dconf connects to the session bus at the address it was given afresh for every
// operation, and nothing of dconf or of GIO's bus connection outlives it. A bus that closes while
// it works ends it (GIO's shared connection raises SIGTERM): the program says the helper ended
// without an answer.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/internet-settings/desktop-settings-wire.h"
#include "platform/internet-settings/gsettings-in-process.h"

namespace {

using namespace tolvane;
using namespace tolvane::platform::internet_settings;

bool read_request(std::string& out) {
  std::uint64_t size = 0;
  char header[sizeof size];
  if (std::fread(header, 1, sizeof header, stdin) != sizeof header) return false;
  std::memcpy(&size, header, sizeof size);
  if (size > kMaxSettingsRequestBytes) return false;
  out.resize(size);
  return std::fread(out.data(), 1, size, stdin) == size;
}

bool write_answer(const std::string& bytes) {
  const std::uint64_t size = bytes.size();
  char header[sizeof size];
  std::memcpy(header, &size, sizeof size);
  return std::fwrite(header, 1, sizeof header, stdout) == sizeof header &&
         std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size() && std::fflush(stdout) == 0;
}

template <class T>
void take(Result<T>&& result, T& into, SettingsAnswer& answer) {
  if (result) into = std::move(*result);
  else answer.fail_with(result.error());
}

SettingsAnswer run(const SettingsRequest& request) {
  SettingsAnswer answer;
  std::string why_not;
  auto store = open_gsettings_in_process(std::nullopt, why_not, [&](std::string warning) {
    answer.warnings.push_back(std::move(warning));
  });
  if (!store) {
    answer.fail_with(Error(ErrorKind::Unavailable, why_not));
    return answer;
  }
  switch (request.operation) {
    case SettingsOperation::Open: break;
    case SettingsOperation::Read: take(store->read(), answer.settings, answer); break;
    case SettingsOperation::Keep: take(store->keep(), answer.keys, answer); break;
    case SettingsOperation::Write:
      if (Status written = store->write(request.settings); !written) answer.fail_with(written.error());
      break;
    case SettingsOperation::PutBack:
      if (Status put = store->put_back(request.keys); !put) answer.fail_with(put.error());
      break;
  }
  return answer;
}

}  // namespace

int main() {
  std::string bytes;
  if (!read_request(bytes)) return 2;
  auto request = decode_settings_request(bytes);
  if (!request) return 2;
  return write_answer(encode_settings_answer(run(*request))) ? 0 : 3;
}
