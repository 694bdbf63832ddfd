#pragma once
// A C object set up in place by its init call and torn down by its destroy
// call on every path, as the POSIX attribute objects are:
//
//   base::Initialized<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy> attributes;
//   if (!attributes.ok()) return fail(...);
//   posix_spawnattr_setflags(attributes.get(), ...);
//
// Init and Destroy take a T* and return 0 on success. Destroy runs only when
// Init succeeded. Neither copied nor moved: the object stays where it was
// initialised.
namespace base {

template <class T, auto Init, auto Destroy>
class Initialized {
 public:
  Initialized() { m_ok = Init(&m_value) == 0; }
  ~Initialized() {
    if (m_ok) (void)Destroy(&m_value);
  }
  Initialized(const Initialized&) = delete;
  Initialized& operator=(const Initialized&) = delete;

  // Whether Init succeeded; the object is usable only then.
  bool ok() const { return m_ok; }
  T* get() { return &m_value; }
  const T* get() const { return &m_value; }

 private:
  T m_value;
  bool m_ok = false;
};

}  // namespace base
