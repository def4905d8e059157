// A key-value cache of fixed capacity that drops the least recently used entry when an
// insertion goes past the capacity. No locking: the owner serialises every call, `get`
// included, because `get` reorders the entries.
#pragma once

#include <cstddef>
#include <list>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "storage/messages.h"

namespace cache {

/// Maps keys to values, at most `maxSize` of them; constant time on average per call.
template <typename Key, typename Value>
class lru_cache {
 public:
  using key_value_pair_t = std::pair<Key, Value>;
  using list_iterator_t = typename std::list<key_value_pair_t>::iterator;

  /// An empty cache holding at most `maxSize` entries (0: every put is evicted at once).
  explicit lru_cache(std::size_t maxSize) : maxSize(maxSize) { itemMap.max_load_factor(1.0f); }

  /// Inserts or replaces `key`, making it the most recently used; evicts at most one entry.
  void put(const Key& key, const Value& value) {
    auto previous = itemMap.find(key);
    itemList.push_front(key_value_pair_t(key, value));
    if (previous != itemMap.end()) {
      itemList.erase(previous->second);
      itemMap.erase(previous);
    }
    itemMap[key] = itemList.begin();
    if (itemMap.size() > maxSize) {
      auto last = std::prev(itemList.end());
      itemMap.erase(last->first);
      itemList.pop_back();
    }
  }

  // The reference stays valid until the entry is evicted or erased: copy it before the
  // owner's lock is released.
  /// The value of `key`, made the most recently used; throws std::range_error when absent.
  Value& get(const Key& key) {
    auto it = itemMap.find(key);
    if (it == itemMap.end()) throw std::range_error(halidor::storagemsg::kNoSuchCacheKey);
    itemList.splice(itemList.begin(), itemList, it->second);
    return it->second->second;
  }

  /// Removes `key` when present; nothing happens otherwise.
  void erase(const Key& key) {
    auto it = itemMap.find(key);
    if (it == itemMap.end()) return;
    itemList.erase(it->second);
    itemMap.erase(it);
  }

  /// Whether `key` is present; does not change the order.
  bool contains(const Key& key) const { return itemMap.find(key) != itemMap.end(); }

  /// The entries, most recently used first.
  std::list<key_value_pair_t> itemList;
  /// Each key's position in itemList.
  std::unordered_map<Key, list_iterator_t> itemMap;
  /// The capacity.
  std::size_t maxSize;
};

}  // namespace cache
