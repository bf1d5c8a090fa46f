// A process-wide object that is made when the module loads and never destroyed: a thread it
// runs may outlive a host that exits without TerminateFilter. It lives in the module's own
// memory, so a module unloaded without ever starting it leaves nothing behind.
#pragma once

#include <new>
#include <utility>

template <class T>
class NeverDestroyed {
 public:
  template <class... Arguments>
  explicit NeverDestroyed(Arguments&&... arguments) {
    new (storage_) T(std::forward<Arguments>(arguments)...);
  }
  NeverDestroyed(const NeverDestroyed&) = delete;
  NeverDestroyed& operator=(const NeverDestroyed&) = delete;

  T& Get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};
