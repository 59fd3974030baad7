#pragma once
// Another program on an X display, as the clipboard's owner: it holds the clipboard's text and
// answers each request for it only after a delay, as a busy program would.

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace qm_engine::testing {

// Takes the clipboard of `display` at once and serves it, on a thread and over a connection of
// its own, until dropped.
class SlowClipboardOwner {
 public:
  SlowClipboardOwner(const std::string& display, std::string text, std::chrono::milliseconds delay);
  SlowClipboardOwner(const SlowClipboardOwner&) = delete;
  SlowClipboardOwner& operator=(const SlowClipboardOwner&) = delete;
  ~SlowClipboardOwner();

  // Whether it took the clipboard (waits until it tried).
  bool owns() const { return owns_.get(); }
  // How many requests for the text it answered.
  int answered() const { return answered_; }

 private:
  void serve(const std::string& display, std::promise<bool>& owning);

  std::string text_;
  std::chrono::milliseconds delay_;
  std::shared_future<bool> owns_;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

}  // namespace qm_engine::testing
