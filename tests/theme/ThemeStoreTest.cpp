#include <tavelo/Theme/ThemeStore.hpp>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "settings/SettingsTestSupport.hpp"
#include "theme/SuiteWriteLog.hpp"

namespace tavelo {
namespace {

constexpr const char* kKey = "accentPresetID";

class ThemeStoreTest : public testing::SettingsFixture {
 protected:
  void SetUp() override {
    suite_ = SettingsSuite::open(kSuite);
    ASSERT_NE(suite_, nullptr);
    writes_ = std::make_unique<testing::SuiteWriteLog>(suiteFile(kSuite));
  }

  // Puts `value` under the key by hand, or removes the key.
  void plant(const std::optional<PropertyList>& value) {
    if (value) {
      suite_->set(kKey, *value);
    } else {
      suite_->remove(kKey);
    }
  }

  // The new values the store announced, and the accent it still had then.
  struct Heard {
    AccentPreset newValue;
    AccentPreset accentThen;
  };
  static ThemeStore::Subscription listen(ThemeStore& store, std::vector<Heard>& heard) {
    return store.subscribe([&store, &heard](AccentPreset value) { heard.push_back({value, store.accent()}); });
  }

  static constexpr const char* kSuite = "theme-store";
  std::shared_ptr<SettingsSuite> suite_;
  std::unique_ptr<testing::SuiteWriteLog> writes_;
};

TEST_F(ThemeStoreTest, StartsWithThePersistedPresetAndWritesNothing) {
  struct Case {
    const char* name;
    std::optional<PropertyList> planted;
    AccentPreset expected;
  };
  const Case cases[] = {
      {"absent", std::nullopt, AccentPreset::indigo},
      {"teal", PropertyList("teal"), AccentPreset::teal},
      {"purple", PropertyList("purple"), AccentPreset::purple},
      {"display name", PropertyList("Teal"), AccentPreset::indigo},
      {"unknown word", PropertyList("crimson"), AccentPreset::indigo},
      {"padded", PropertyList(" teal"), AccentPreset::indigo},
      {"a number", PropertyList(2), AccentPreset::indigo},
      {"a boolean", PropertyList(true), AccentPreset::indigo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plant(c.planted);
    writes_->clear();
    ThemeStore store(suite_);
    EXPECT_EQ(store.accent(), c.expected);
    EXPECT_EQ(store.color(), c.expected.color());
    EXPECT_EQ(ThemeStore::persistedAccent(suite_.get()), c.expected);
    EXPECT_EQ(writes_->count(), 0);
    EXPECT_EQ(suite_->object(kKey), c.planted);
  }
}

// Each operation: what observers hear, how often the suite is written, and
// what the key holds afterwards.
TEST_F(ThemeStoreTest, OperationsNotifyAndWriteAsTheyShould) {
  enum class Op { select, reset };
  struct Case {
    const char* name;
    std::optional<PropertyList> planted;
    Op op;
    AccentPreset argument;
    std::vector<AccentPreset> heard;
    int writes;
    std::optional<PropertyList> stored;
  };
  const Case cases[] = {
      {"select another preset", std::nullopt, Op::select, AccentPreset::teal, {AccentPreset::teal}, 1,
       PropertyList("teal")},
      {"select over a persisted preset", PropertyList("green"), Op::select, AccentPreset::amber,
       {AccentPreset::amber}, 1, PropertyList("amber")},
      {"select the default over nothing", PropertyList("blue"), Op::select, AccentPreset::indigo,
       {AccentPreset::indigo}, 1, PropertyList("indigo")},
      {"select the current preset", PropertyList("teal"), Op::select, AccentPreset::teal, {}, 0,
       PropertyList("teal")},
      {"select indigo over a foreign string", PropertyList("Teal"), Op::select, AccentPreset::indigo, {}, 0,
       PropertyList("Teal")},
      {"select indigo over a foreign number", PropertyList(7), Op::select, AccentPreset::indigo, {}, 0,
       PropertyList(7)},
      {"reset from another preset", PropertyList("pink"), Op::reset, AccentPreset::indigo,
       {AccentPreset::indigo}, 1, std::nullopt},
      {"reset when already indigo", PropertyList("indigo"), Op::reset, AccentPreset::indigo,
       {AccentPreset::indigo}, 1, std::nullopt},
      {"reset with a foreign value", PropertyList("Teal"), Op::reset, AccentPreset::indigo,
       {AccentPreset::indigo}, 1, std::nullopt},
      {"reset with nothing persisted", std::nullopt, Op::reset, AccentPreset::indigo, {AccentPreset::indigo}, 0,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plant(c.planted);
    ThemeStore store(suite_);
    const AccentPreset before = store.accent();
    std::vector<Heard> heard;
    ThemeStore::Subscription subscription = listen(store, heard);
    writes_->clear();

    if (c.op == Op::select) {
      store.select(c.argument);
    } else {
      store.resetToDefault();
    }

    ASSERT_EQ(heard.size(), c.heard.size());
    for (std::size_t i = 0; i < heard.size(); ++i) {
      EXPECT_EQ(heard[i].newValue, c.heard[i]);
      EXPECT_EQ(heard[i].accentThen, before) << "observers hear of a change before it happens";
    }
    EXPECT_EQ(store.accent(), c.op == Op::select ? c.argument : AccentPreset::defaultPreset());
    EXPECT_EQ(writes_->keys(), std::vector<std::string>(c.writes, kKey));
    EXPECT_EQ(suite_->object(kKey), c.stored);
  }
}

TEST_F(ThemeStoreTest, ASecondStoreStartsWithThePersistedChoice) {
  ThemeStore first(suite_);
  first.select(AccentPreset::purple);
  ThemeStore second(SettingsSuite::open(kSuite));
  EXPECT_EQ(second.accent(), AccentPreset::purple);
  EXPECT_EQ(ThemeStore::persistedAccent(SettingsSuite::open(kSuite).get()), AccentPreset::purple);

  first.resetToDefault();
  EXPECT_EQ(ThemeStore(suite_).accent(), AccentPreset::indigo);
  EXPECT_EQ(second.accent(), AccentPreset::purple) << "a store keeps its own accent";
}

TEST_F(ThemeStoreTest, WithoutASuiteItStillChangesAndNotifies) {
  EXPECT_EQ(ThemeStore::persistedAccent(nullptr), AccentPreset::indigo);
  ThemeStore store(nullptr);
  std::vector<Heard> heard;
  ThemeStore::Subscription subscription = listen(store, heard);
  EXPECT_EQ(store.accent(), AccentPreset::indigo);
  store.select(AccentPreset::orange);
  EXPECT_EQ(store.accent(), AccentPreset::orange);
  EXPECT_EQ(store.color(), AccentPreset(AccentPreset::orange).color());
  store.resetToDefault();
  EXPECT_EQ(store.accent(), AccentPreset::indigo);
  EXPECT_EQ(heard.size(), 2u);
}

TEST_F(ThemeStoreTest, ASubscriptionEndsWithItsHandle) {
  ThemeStore store(suite_);
  std::vector<Heard> first, second;
  ThemeStore::Subscription a = listen(store, first);
  {
    ThemeStore::Subscription b = listen(store, second);
    store.select(AccentPreset::blue);
  }
  store.select(AccentPreset::teal);
  a.cancel();
  store.select(AccentPreset::green);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[1].newValue, AccentPreset::teal);
  EXPECT_EQ(second.size(), 1u);

  // Moved handles carry the subscription; the moved-from one ends nothing.
  std::vector<Heard> third;
  ThemeStore::Subscription moved = listen(store, third);
  ThemeStore::Subscription target(std::move(moved));
  moved.cancel();
  store.select(AccentPreset::pink);
  EXPECT_EQ(third.size(), 1u);
  target = ThemeStore::Subscription();
  store.select(AccentPreset::amber);
  EXPECT_EQ(third.size(), 1u);
}

TEST_F(ThemeStoreTest, AHandleMayOutliveItsStore) {
  ThemeStore::Subscription subscription;
  {
    ThemeStore store(suite_);
    subscription = store.subscribe([](AccentPreset) {});
  }
  subscription.cancel();
  SUCCEED();
}

TEST_F(ThemeStoreTest, AFailingObserverStopsNeitherTheOthersNorTheChange) {
  ThemeStore store(suite_);
  std::vector<AccentPreset> before, after;
  ThemeStore::Subscription a = store.subscribe([&](AccentPreset value) { before.push_back(value); });
  ThemeStore::Subscription b = store.subscribe([](AccentPreset) { throw std::runtime_error("observer failed"); });
  ThemeStore::Subscription c = store.subscribe([&](AccentPreset value) { after.push_back(value); });
  store.select(AccentPreset::green);
  EXPECT_EQ(before, std::vector<AccentPreset>{AccentPreset::green});
  EXPECT_EQ(after, std::vector<AccentPreset>{AccentPreset::green});
  EXPECT_EQ(store.accent(), AccentPreset::green);
  EXPECT_EQ(suite_->string(kKey), "green");
}

TEST_F(ThemeStoreTest, ObserversMayEndSubscriptionsWhileCalled) {
  ThemeStore store(suite_);
  int selfCalls = 0, laterCalls = 0;
  ThemeStore::Subscription self, later;
  self = store.subscribe([&](AccentPreset) {
    ++selfCalls;
    self.cancel();   // its own, while it runs
    later.cancel();  // one not yet called
  });
  later = store.subscribe([&](AccentPreset) { ++laterCalls; });
  store.select(AccentPreset::teal);
  store.select(AccentPreset::blue);
  EXPECT_EQ(selfCalls, 1);
  EXPECT_EQ(laterCalls, 0);
}

}  // namespace
}  // namespace tavelo
