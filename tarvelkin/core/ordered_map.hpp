// A map that iterates in insertion order, like the name-keyed tables throughout the library
// (joint maps, registries, pose maps) whose order is part of their meaning.
// Lookups are hashed; erase is linear, which is fine for the small tables it holds.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/pyfmt.hpp"

namespace tarvelkin {

template <typename Key, typename Value, typename Hash = std::hash<Key>>
class OrderedMap {
public:
    using key_type = Key;
    using mapped_type = Value;
    using value_type = std::pair<Key, Value>;
    using iterator = typename std::vector<value_type>::iterator;
    using const_iterator = typename std::vector<value_type>::const_iterator;

    OrderedMap() = default;
    OrderedMap(std::initializer_list<value_type> items) {
        for (const auto& item : items) insert_or_assign(item.first, item.second);
    }

    // Keeps the position of an existing key, like assigning to a dict entry.
    Value& insert_or_assign(const Key& key, Value value) {
        if (auto it = index_.find(key); it != index_.end()) {
            items_[it->second].second = std::move(value);
            return items_[it->second].second;
        }
        index_.emplace(key, items_.size());
        items_.emplace_back(key, std::move(value));
        return items_.back().second;
    }

    Value& operator[](const Key& key) {
        if (auto it = index_.find(key); it != index_.end()) return items_[it->second].second;
        return insert_or_assign(key, Value{});
    }

    // Throws KeyError whose message is the key in single quotes.
    const Value& at(const Key& key) const {
        auto it = index_.find(key);
        if (it == index_.end()) throw KeyError(key_text(key));
        return items_[it->second].second;
    }
    Value& at(const Key& key) {
        auto it = index_.find(key);
        if (it == index_.end()) throw KeyError(key_text(key));
        return items_[it->second].second;
    }

    const Value* find(const Key& key) const {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &items_[it->second].second;
    }
    Value* find(const Key& key) {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &items_[it->second].second;
    }

    bool contains(const Key& key) const { return index_.count(key) != 0; }

    bool erase(const Key& key) {
        auto it = index_.find(key);
        if (it == index_.end()) return false;
        const std::size_t pos = it->second;
        index_.erase(it);
        items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(pos));
        for (auto& entry : index_)
            if (entry.second > pos) --entry.second;
        return true;
    }

    void clear() {
        items_.clear();
        index_.clear();
    }

    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }

    std::vector<Key> keys() const {
        std::vector<Key> out;
        out.reserve(items_.size());
        for (const auto& item : items_) out.push_back(item.first);
        return out;
    }
    std::vector<Value> values() const {
        std::vector<Value> out;
        out.reserve(items_.size());
        for (const auto& item : items_) out.push_back(item.second);
        return out;
    }

    iterator begin() { return items_.begin(); }
    iterator end() { return items_.end(); }
    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }

    // Equal keys in equal order with equal values (order matters, as for the tables it models).
    friend bool operator==(const OrderedMap& a, const OrderedMap& b) { return a.items_ == b.items_; }

private:
    static std::string key_text(const Key& key) {
        if constexpr (std::is_convertible_v<Key, std::string>) {
            return py::quote(std::string(key));
        } else {
            return "key";
        }
    }

    std::vector<value_type> items_;
    std::unordered_map<Key, std::size_t, Hash> index_;
};

// Joint name -> joint position in radians.
using JointMap = OrderedMap<std::string, double>;

}  // namespace tarvelkin
