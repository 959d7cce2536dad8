// The D-Bus names that carry the notifications, derived from a bundle
// identifier.
#pragma once

#include <string>
#include <string_view>

namespace tavelo::notifications {

struct BusNames {
  std::string objectPath;
  std::string interface;
  std::string member;
};

// Each dot-separated element of the identifier keeps its letters, digits and
// underscores; any other character becomes "_", an element that starts with
// a digit gets a leading "_", and empty elements are left out ("_" stands for
// an identifier with none). The path joins the elements with "/", the
// interface with "." and adds "Notification" as its last element.
BusNames busNames(std::string_view bundleIdentifier);

// The match rule of an observer of `name`: the signal on `names` whose first
// argument is `name`. A name with a quote or a backslash, which the two ends
// of a connection would read differently, gets no argument match: the
// observer compares the name itself.
std::string matchRule(const BusNames& names, std::string_view name);

}  // namespace tavelo::notifications
