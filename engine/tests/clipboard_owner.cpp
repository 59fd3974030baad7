/*
 * Acts as a second X client that owns CLIPBOARD and answers slowly. The constructor starts a
 * thread that runs serve over its own display connection, and a shared future reports whether the
 * owner read back after the claim is its 1×1 window. Each SelectionRequest is answered after
 * sleeping delay_: a UTF8_STRING request gets the text written into the requestor's property, and
 * any other target is refused. The destructor sets stop_ and joins, and the idle wait polls with a
 * 20 ms timeout, so the flag is seen soon after it is set.
 */
#include "engine/tests/clipboard_owner.hpp"

#include <X11/Xlib.h>
#include <poll.h>

namespace qm_engine::testing {

SlowClipboardOwner::SlowClipboardOwner(const std::string& display, std::string text,
                                       std::chrono::milliseconds delay)
    : text_(std::move(text)), delay_(delay) {
  std::promise<bool> owning;
  owns_ = owning.get_future().share();
  // The promise is moved into the lambda, which must be mutable because serve sets it through a
  // non-const reference.
  thread_ = std::thread(
      [this, display, owning = std::move(owning)]() mutable { serve(display, owning); });
}

SlowClipboardOwner::~SlowClipboardOwner() {
  stop_ = true;
  thread_.join();
}

void SlowClipboardOwner::serve(const std::string& name, std::promise<bool>& owning) {
  Display* display = XOpenDisplay(name.c_str());
  if (display == nullptr) {
    // The promise is set even on failure, so owns() returns false instead of waiting forever.
    owning.set_value(false);
    return;
  }
  const ::Window window =
      XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  XSetSelectionOwner(display, clipboard, window, CurrentTime);
  owning.set_value(XGetSelectionOwner(display, clipboard) == window);
  while (!stop_) {
    if (XPending(display) == 0) {
      pollfd p{.fd = ConnectionNumber(display), .events = POLLIN, .revents = 0};
      ::poll(&p, 1, 20);
      continue;
    }
    XEvent event;
    XNextEvent(display, &event);
    if (event.type != SelectionRequest) {
      continue;
    }
    const XSelectionRequestEvent& request = event.xselectionrequest;
    std::this_thread::sleep_for(delay_);
    // The text in the one form asked for; any other form is refused.
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    // A property of None in the reply tells the requestor the conversion was refused.
    reply.property = None;
    if (request.target == utf8) {
      XChangeProperty(display, request.requestor, request.property, utf8, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(text_.data()),
                      static_cast<int>(text_.size()));
      reply.property = request.property;
    }
    XSendEvent(display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(display);
    // Counts every reply sent, refusals included.
    ++answered_;
  }
  XDestroyWindow(display, window);
  XCloseDisplay(display);
}

}  // namespace qm_engine::testing
