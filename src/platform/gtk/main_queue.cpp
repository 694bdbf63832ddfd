/*
 * Runs functions posted from any thread on the default main context. post appends under the mutex
 * and attaches an idle source only when none is pending; that source holds a shared_ptr to the
 * queue, and on_dispatch drains the whole deque at once. close refuses later posts and discards
 * pending jobs.
 */
#include "platform/gtk/main_queue.h"

#include <atomic>

#include <glib.h>

#include "platform/gtk/gobject.h"

namespace platform::gtk {

namespace {
std::atomic<std::thread::id> g_main_thread{};
}

void set_main_thread(std::thread::id id) { g_main_thread = id; }
// Until set_main_thread runs, the stored default id matches no thread, so this is false
// everywhere.
bool is_main_thread() { return std::this_thread::get_id() == g_main_thread.load(); }

std::shared_ptr<MainQueue> MainQueue::create() { return std::shared_ptr<MainQueue>(new MainQueue()); }

bool MainQueue::post(std::move_only_function<void()> fn) {
  std::unique_lock lock(m_mutex);
  // fn is destroyed after the unlock, so its captures are destroyed outside the mutex.
  if (m_closed) {
    lock.unlock();
    fn = nullptr;
    return false;
  }
  m_jobs.push_back(std::move(fn));
  // The pending source will still run this job, because drain swaps the deque under the same
  // mutex.
  if (m_scheduled) return true;
  m_scheduled = true;
  lock.unlock();
  // The source keeps the queue alive until it has run.
  auto* keep = new std::shared_ptr<MainQueue>(shared_from_this());
  Handle<GSource, g_source_unref> source(g_idle_source_new());
  g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
  // The destroy function frees the heap shared_ptr once the source is removed, which
  // G_SOURCE_REMOVE makes happen after one run.
  g_source_set_callback(source.get(), &MainQueue::on_dispatch, keep,
                        [](gpointer p) { delete static_cast<std::shared_ptr<MainQueue>*>(p); });
  g_source_attach(source.get(), g_main_context_default());
  return true;
}

int MainQueue::on_dispatch(void* data) noexcept {
  guarded("main queue", [&] { (*static_cast<std::shared_ptr<MainQueue>*>(data))->drain(); });
  return G_SOURCE_REMOVE;
}

void MainQueue::drain() {
  std::deque<std::move_only_function<void()>> jobs;
  {
    std::lock_guard lock(m_mutex);
    jobs.swap(m_jobs);
    // The flag is cleared in the same critical section as the swap, so a post that comes right
    // after schedules a fresh source.
    m_scheduled = false;
  }
  for (auto& job : jobs) {
    guarded("main thread task", [&] { job(); });
    job = nullptr;
  }
}

void MainQueue::close() {
  std::deque<std::move_only_function<void()>> dropped;
  {
    std::lock_guard lock(m_mutex);
    m_closed = true;
    // The dropped jobs are destroyed when `dropped` leaves scope, after the unlock, which breaks
    // the promise of any call_on_main waiter.
    dropped.swap(m_jobs);
  }
}

}  // namespace platform::gtk
