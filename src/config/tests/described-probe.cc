// Compiled by the LayoutDescribed checks, never linked: with PROBE_UNLISTED a record whose member list
// leaves out one of its members must stop the build; without it, the full list must pass, and so must
// the settings and profile records' own lists.
#include <optional>
#include <string>

#include <boost/describe/class.hpp>

#include "src/config/described.h"
#include "src/config/zelto-fields.h"

namespace {

struct Pair {
  std::optional<std::string> name;
  std::optional<bool> enabled;
};
#ifdef PROBE_UNLISTED
BOOST_DESCRIBE_STRUCT(Pair, (), (name))
#else
BOOST_DESCRIBE_STRUCT(Pair, (), (name, enabled))
#endif

static_assert(tolvane::config::detail::kListsEveryMember<Pair>, "the member list of Pair leaves a member out");

}  // namespace
