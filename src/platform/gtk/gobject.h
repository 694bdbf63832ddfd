#pragma once
// RAII for GLib/GObject handles, owned signal connections, and the guard that
// keeps C++ exceptions from unwinding into C callers.
#include <cstdio>
#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include <glib-object.h>

namespace platform::gtk {

// A strong reference to a GObject (or to a boxed type with its own ref/unref
// pair, given as Traits).
template <class T>
struct GObjectTraits {
  static void ref(T* p) { g_object_ref(p); }
  static void unref(T* p) { g_object_unref(p); }
};

template <class T, class Traits = GObjectTraits<T>>
class Ref {
 public:
  Ref() = default;
  // Takes over a reference the caller owns (a "transfer full" return).
  static Ref adopt(T* p) { return Ref(p); }
  // Adds a reference of our own (a "transfer none" return).
  static Ref retain(T* p) {
    if (p) Traits::ref(p);
    return Ref(p);
  }
  // Sinks a floating reference, or adds one when it is not floating.
  static Ref sink(T* p)
    requires std::is_same_v<Traits, GObjectTraits<T>>
  {
    if (p) g_object_ref_sink(p);
    return Ref(p);
  }

  Ref(const Ref& other) : m_ptr(other.m_ptr) {
    if (m_ptr) Traits::ref(m_ptr);
  }
  Ref(Ref&& other) noexcept : m_ptr(std::exchange(other.m_ptr, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(m_ptr, other.m_ptr);
    return *this;
  }
  ~Ref() { reset(); }

  void reset() {
    if (T* p = std::exchange(m_ptr, nullptr)) Traits::unref(p);
  }
  T* get() const { return m_ptr; }
  T* operator->() const { return m_ptr; }
  explicit operator bool() const { return m_ptr != nullptr; }

 private:
  explicit Ref(T* p) : m_ptr(p) {}
  T* m_ptr = nullptr;
};

// Unique ownership of a plain handle with its release function.
template <class T, auto Release>
class Handle {
 public:
  Handle() = default;
  explicit Handle(T* p) : m_ptr(p) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& other) noexcept : m_ptr(std::exchange(other.m_ptr, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      m_ptr = std::exchange(other.m_ptr, nullptr);
    }
    return *this;
  }
  ~Handle() { reset(); }

  void reset(T* p = nullptr) {
    if (T* old = std::exchange(m_ptr, p)) Release(old);
  }
  T* get() const { return m_ptr; }
  T* operator->() const { return m_ptr; }
  T** out() {
    reset();
    return &m_ptr;
  }
  T* release() { return std::exchange(m_ptr, nullptr); }
  explicit operator bool() const { return m_ptr != nullptr; }

 private:
  T* m_ptr = nullptr;
};

inline void free_gchar(char* p) { g_free(p); }
using GErrorHandle = Handle<GError, g_error_free>;
using GCharHandle = Handle<char, free_gchar>;

// A signal handler connection that disconnects when destroyed. It holds a
// reference to the instance, so disconnecting never touches freed memory.
class SignalConnection {
 public:
  SignalConnection() = default;
  enum class Order { BeforeDefault, AfterDefault };
  SignalConnection(gpointer instance, const char* signal, GCallback callback, gpointer data,
                   Order order = Order::BeforeDefault)
      : m_instance(Ref<GObject>::retain(G_OBJECT(instance))),
        m_id(g_signal_connect_data(instance, signal, callback, data, nullptr,
                                   order == Order::AfterDefault ? G_CONNECT_AFTER : GConnectFlags(0))) {}
  SignalConnection(const SignalConnection&) = delete;
  SignalConnection& operator=(const SignalConnection&) = delete;
  SignalConnection(SignalConnection&& other) noexcept
      : m_instance(std::move(other.m_instance)), m_id(std::exchange(other.m_id, 0)) {}
  SignalConnection& operator=(SignalConnection&& other) noexcept {
    if (this != &other) {
      disconnect();
      m_instance = std::move(other.m_instance);
      m_id = std::exchange(other.m_id, 0);
    }
    return *this;
  }
  ~SignalConnection() { disconnect(); }

  void disconnect() {
    if (m_id && m_instance && g_signal_handler_is_connected(m_instance.get(), m_id))
      g_signal_handler_disconnect(m_instance.get(), m_id);
    m_id = 0;
    m_instance.reset();
  }

 private:
  Ref<GObject> m_instance;
  gulong m_id = 0;
};

void report_callback_exception(const char* where, const char* what) noexcept;

// Runs f, catching everything: the body of every callback GLib calls into us.
template <class F>
void guarded(const char* where, F&& f) noexcept {
  try {
    f();
  } catch (const std::exception& e) {
    report_callback_exception(where, e.what());
  } catch (...) {
    report_callback_exception(where, "unknown exception");
  }
}

template <class R, class F>
R guarded(const char* where, R fallback, F&& f) noexcept {
  try {
    return f();
  } catch (const std::exception& e) {
    report_callback_exception(where, e.what());
  } catch (...) {
    report_callback_exception(where, "unknown exception");
  }
  return fallback;
}

}  // namespace platform::gtk
