#include "Platform/StandardLocations.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/ScopedEnv.hpp"

namespace tavelo::locations {
namespace {

using testing::ScopedEnv;

std::string databaseHome() {
  const passwd* entry = ::getpwuid(::getuid());
  return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

TEST(StandardLocations, EnvironmentFirstThenThePasswordDatabase) {
  const std::string database = databaseHome();
  ASSERT_FALSE(database.empty());
  struct Case {
    const char* home;  // nullptr: unset
    const char* xdg;
    std::optional<std::string> configuration;
    std::optional<std::string> homeFolder;
  };
  const Case cases[] = {
      {"/h", "/x", "/x", "/h"},
      {"/h", "relative", "/h/.config", "/h"},
      {"/h", "", "/h/.config", "/h"},
      {"/h", nullptr, "/h/.config", "/h"},
      {"relative-home", nullptr, database + "/.config", "relative-home"},
      {"", nullptr, database + "/.config", database},
      {nullptr, nullptr, database + "/.config", database},
      {nullptr, "/x", "/x", database},
  };
  for (const Case& c : cases) {
    ScopedEnv home("HOME", c.home);
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    SCOPED_TRACE(std::string("HOME=") + (c.home ? c.home : "(unset)") + " XDG=" + (c.xdg ? c.xdg : "(unset)"));
    EXPECT_EQ(configurationDirectory(), c.configuration);
    EXPECT_EQ(homeDirectory(), c.homeFolder);
  }
}

}  // namespace
}  // namespace tavelo::locations
