/*
 * Checks a cache of fixed capacity that drops the entry unused for longest. A table of cases runs
 * a few puts, gets and erases, then inspects the cache's map and list directly: both must have the
 * expected size, and the list must begin with the most recently used keys. Separate tests cover
 * the reference that get() returns, its exception, and shared values that outlive their eviction.
 */
#include "storage/lru_cache.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Cache = cache::lru_cache<std::string, int>;

std::string key(int i) { return "k" + std::to_string(i); }

// `front` is checked as a prefix of the list, so a case with 64 entries can name just the first
// few; `size` covers the rest.
struct Case {
  const char* name;
  size_t capacity;
  std::function<void(Cache&)> steps;
  size_t size;
  std::vector<std::string> front;  // the most recently used entries, in order
  std::vector<std::string> absent;
};

TEST(LRUCache, EvictsTheLeastRecentlyUsed) {
  const std::vector<Case> cases = {
      {"65 puts into 64 drop the first",
       64,
       [](Cache& c) {
         for (int i = 0; i < 65; ++i) c.put(key(i), i);
       },
       64,
       {key(64), key(63)},
       {key(0)}},
      {"a get of the first in between drops the second",
       64,
       [](Cache& c) {
         for (int i = 0; i < 64; ++i) c.put(key(i), i);
         // This moves k0 to the front and leaves k1 as the oldest, so the 65th key pushes out k1.
         c.get(key(0));
         c.put(key(64), 64);
       },
       64,
       {key(64), key(0), key(63)},
       {key(1)}},
      {"a put of a present key replaces it without eviction",
       3,
       [](Cache& c) {
         c.put("a", 1);
         c.put("b", 2);
         c.put("c", 3);
         // Before this the order is c, b, a. Rewriting "a" moves it to the front, giving a, c, b,
         // and the size stays at 3.
         c.put("a", 10);
       },
       3,
       {"a", "c", "b"},
       {}},
      {"capacity 0 evicts every put", 0, [](Cache& c) { c.put("a", 1); c.put("b", 2); }, 0, {}, {"a", "b"}},
      {"erase of an absent key does nothing",
       2,
       [](Cache& c) {
         c.put("a", 1);
         c.erase("zz");
       },
       1,
       {"a"},
       {"zz"}},
      {"erase removes a present key",
       2,
       [](Cache& c) {
         c.put("a", 1);
         c.put("b", 2);
         c.erase("a");
         // The erase freed a slot, so "b" survives this put although the capacity is 2.
         c.put("c", 3);
       },
       2,
       {"c", "b"},
       {"a"}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Cache c(test.capacity);
    test.steps(c);
    // Map and list are compared separately, since an entry removed from just one of them would
    // leave the two out of step.
    ASSERT_EQ(c.itemMap.size(), test.size);
    ASSERT_EQ(c.itemList.size(), test.size);
    auto it = c.itemList.begin();
    for (const std::string& k : test.front) {
      EXPECT_TRUE(c.contains(k)) << k;
      EXPECT_EQ((it++)->first, k);
    }
    for (const std::string& k : test.absent) EXPECT_FALSE(c.contains(k)) << k;
  }
}

TEST(LRUCache, GetReturnsTheStoredValueAndThrowsForAbsentKeys) {
  Cache c(4);
  c.put("a", 1);
  c.put("a", 7);
  c.get("a") += 1;  // a reference to the stored value
  EXPECT_EQ(c.get("a"), 8);
  try {
    c.get("b");
    FAIL() << "no exception";
  } catch (const std::range_error& e) {
    EXPECT_STREQ(e.what(), "There is no such key in cache");
  }
  EXPECT_EQ(c.itemMap.size(), 1u);
}

TEST(LRUCache, EvictionOnlyDropsTheCachesReference) {
  cache::lru_cache<std::string, std::shared_ptr<int>> c(1);
  auto held = std::make_shared<int>(5);
  c.put("a", held);
  c.put("b", std::make_shared<int>(6));
  EXPECT_FALSE(c.contains("a"));
  // The cache's copy is gone, so `held` is the sole owner left and its value is still readable.
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(*held, 5);
}

}  // namespace
