#pragma once
// One value per type, set once, readable from any thread.
#include <any>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace platform {

class StateStore {
 public:
  // False when a value of this type is already managed (it is never replaced).
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(m_mutex);
    return m_values.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
  }

  // nullptr when absent.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(m_mutex);
    auto it = m_values.find(std::type_index(typeid(T)));
    if (it == m_values.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex m_mutex;
  std::unordered_map<std::type_index, std::shared_ptr<void>> m_values;
};

}  // namespace platform
