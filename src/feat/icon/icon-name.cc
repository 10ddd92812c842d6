#include "src/feat/icon/icon-name.h"

#include "libs/base/space.h"

namespace tolvane::feat::icon {

namespace fs = std::filesystem;

namespace {

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

Result<std::string> validate_icon_cache_name(std::string_view name) {
  // A NUL would cut the name short at the system call: the file made would not be the one named.
  std::string_view t = trim_unicode_space(name);
  if (t.empty() || t.find('/') != std::string_view::npos || t.find('\\') != std::string_view::npos ||
      t.find("..") != std::string_view::npos || t.find('\0') != std::string_view::npos)
    return fail(std::string(kInvalidIconName));
  // One component by the Windows rules: "." is the current folder and a leading letter and colon
  // a drive prefix, neither a plain name.
  if (t == "." || (t.size() >= 2 && ascii_letter(t[0]) && t[1] == ':')) return fail(std::string(kInvalidIconName));
  return std::string(t);
}

Result<fs::path> icon_cache_path(const fs::path& dir, std::string_view file_name) {
  fs::path joined = dir / fs::path(file_name);
  auto within = [](const fs::path& outer, const fs::path& inner) {
    auto o = outer.begin(), i = inner.begin();
    for (; o != outer.end(); ++o, ++i)
      if (i == inner.end() || *o != *i) return false;
    return true;
  };
  fs::path leaf = joined.filename();
  bool plain = !leaf.empty() && leaf != "." && leaf != "..";
  if (!plain || joined.parent_path() != dir || !within(dir, joined)) return fail(std::string(kInvalidIconName));
  return joined;
}

}  // namespace tolvane::feat::icon
