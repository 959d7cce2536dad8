// Connections and fork(): a child made without exec never uses the
// connections it inherited, and parent and child both keep what they wrote.
#include <tavelo/Platform/Settings.hpp>

#include <string>

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Platform/SettingsInternal.hpp"
#include "SettingsTestSupport.hpp"

namespace tavelo {
namespace {

using SettingsForkTest = testing::SettingsFixture;

TEST_F(SettingsForkTest, AForkedChildMakesConnectionsOfItsOwn) {
  auto inherited = SettingsSuite::open("forked");
  ASSERT_NE(inherited, nullptr);
  inherited->set("parent.before", 1);
  const pid_t parent = ::getpid();
  ASSERT_EQ(settings::connectionProcess(*inherited), parent);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // From here only the exit status reports; each bit is one failed check.
    int failures = 0;
    auto own = SettingsSuite::open("forked");
    if (own == nullptr) ::_exit(1);
    if (settings::connectionProcess(*own) != ::getpid()) failures |= 2;
    own->set("child.own", 2);
    if (settings::connectionProcess(*inherited) != parent) failures |= 4;  // not used yet
    if (inherited->integer("parent.before") != 1) failures |= 8;
    if (settings::connectionProcess(*inherited) != ::getpid()) failures |= 16;
    inherited->set("child.inherited", 3);
    if (own->integer("child.inherited") != 3) failures |= 32;
    inherited.reset();
    own.reset();
    ::_exit(failures);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  EXPECT_EQ(settings::connectionProcess(*inherited), parent);
  inherited->set("parent.after", 4);
  auto again = SettingsSuite::open("forked");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(settings::connectionProcess(*again), parent);
  EXPECT_EQ(again->integer("parent.before"), 1);
  EXPECT_EQ(again->integer("child.own"), 2);
  EXPECT_EQ(again->integer("child.inherited"), 3);
  EXPECT_EQ(again->integer("parent.after"), 4);
  EXPECT_EQ(testing::integrityCheck(suiteFile("forked")), "ok");
}

}  // namespace
}  // namespace tavelo
