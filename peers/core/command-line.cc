/*
 * Fills a CommandLine in one left-to-right pass that stops at the first error; a repeated flag
 * overwrites its earlier value.
 */
#include "peers/core/command-line.h"

#include <fmt/format.h>

namespace tolvane::peers::core {

Result<CommandLine> parse_command_line(const std::vector<std::string>& args) {
  CommandLine out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    if (!arg.starts_with("-") || arg == "-" ) return fail(fmt::format("unexpected argument: {}", arg));
    std::string flag = arg.substr(arg.starts_with("--") ? 2 : 1);
    std::optional<std::string> value;
    // Only the first "=" splits, so "-d=a=b" yields "a=b", while "-d=" yields an empty value that
    // still counts as given.
    if (auto eq = flag.find('='); eq != std::string::npos) {
      value = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
    }
    if (flag == "t" || flag == "v") {
      (flag == "t" ? out.test : out.version) = true;
      continue;
    }
    std::optional<std::string>* slot = flag == "d" ? &out.home : flag == "f" ? &out.file : flag == "ext-ctl-pipe" ? &out.pipe : nullptr;
    if (slot == nullptr) return fail(fmt::format("flag provided but not defined: -{}", flag));
    if (!value) {
      if (i + 1 >= args.size()) return fail(fmt::format("flag needs an argument: -{}", flag));
      // Advancing `i` consumes the value even when it starts with a dash: "-d -t" sets `home` to
      // "-t" and leaves `test` false.
      value = args[++i];
    }
    *slot = *value;
  }
  return out;
}

}  // namespace tolvane::peers::core
