#include <future>

#include "core.hpp"

namespace shell {

using detail::AppCore;
using detail::guarded;
using detail::WindowRecord;

namespace {

Error gone() { return Error{"the window is gone"}; }

// `op` on the window's record, on the main thread: "gone" when the window is, "failed"
// when `op` throws.
template <class T>
std::expected<T, Error> on_record(AppCore& core, const std::string& label,
                                  const std::function<std::expected<T, Error>(WindowRecord&)>& op) {
  auto rec = core.find_window(label);
  if (!rec || !rec->native) return std::unexpected(gone());
  try {
    return op(*rec);
  } catch (...) {
    return std::unexpected(Error{"the window request failed"});
  }
}

// Carries out a request on the window's record: at once on the main thread, posted
// elsewhere (then only the post's success is reported).
std::expected<void, Error> request(const std::weak_ptr<AppCore>& wcore, const std::string& label,
                                   std::function<std::expected<void, Error>(WindowRecord&)> op) {
  auto core = wcore.lock();
  if (!core) return std::unexpected(gone());
  if (core->is_main()) {
    if (core->ended()) return std::unexpected(Error{"the event loop has ended"});
    return on_record<void>(*core, label, op);
  }
  return core->post([core, label, op = std::move(op)] {
    auto rec = core->find_window(label);
    if (rec && rec->native) (void)op(*rec);
  });
}

// Reads a value on the main thread, waiting for it from other threads.
template <class T>
std::expected<T, Error> query(const std::weak_ptr<AppCore>& wcore, const std::string& label,
                              std::function<std::expected<T, Error>(WindowRecord&)> op) {
  auto core = wcore.lock();
  if (!core) return std::unexpected(gone());
  auto run = [core, label, op]() -> std::expected<T, Error> { return on_record<T>(*core, label, op); };
  if (core->is_main()) {
    if (core->ended()) return std::unexpected(Error{"the event loop has ended"});
    return run();
  }
  auto promise = std::make_shared<std::promise<std::expected<T, Error>>>();
  auto fut = promise->get_future();
  auto posted = core->post([promise, run] { promise->set_value(run()); });
  if (!posted) return std::unexpected(posted.error());
  core.reset();
  try {
    return fut.get();
  } catch (...) {
    return std::unexpected(Error{"the event loop has ended"});
  }
}

}  // namespace

AppHandle Window::app() const {
  auto core = core_.lock();
  if (!core) return AppHandle();
  return core->handle();
}

bool Window::valid() const {
  auto core = core_.lock();
  if (!core) return false;
  auto rec = core->find_window(label_);
  return rec && rec->native;
}

std::expected<void, Error> Window::show() const {
  return request(core_, label_, [](WindowRecord& r) { return r.native->show(); });
}
std::expected<void, Error> Window::hide() const {
  return request(core_, label_, [](WindowRecord& r) { return r.native->hide(); });
}
std::expected<void, Error> Window::unminimize() const {
  return request(core_, label_, [](WindowRecord& r) { return r.native->unminimize(); });
}
std::expected<void, Error> Window::minimize() const {
  return request(core_, label_, [](WindowRecord& r) { return r.native->minimize(); });
}
std::expected<void, Error> Window::set_focus() const {
  return request(core_, label_, [](WindowRecord& r) { return r.native->focus(); });
}
std::expected<void, Error> Window::set_title(std::string title) const {
  return request(core_, label_, [title = std::move(title)](WindowRecord& r) { return r.native->set_title(title); });
}

std::expected<void, Error> Window::close() const {
  return request(core_, label_, [](WindowRecord& r) -> std::expected<void, Error> {
    r.close_requested();
    return {};
  });
}

std::expected<void, Error> Window::destroy() const {
  return request(core_, label_, [](WindowRecord& r) -> std::expected<void, Error> {
    auto core = r.core.lock();
    if (core) core->destroy_window(r.shared_from_this());
    return {};
  });
}

std::expected<std::string, Error> Window::url() const {
  return query<std::string>(core_, label_, [](WindowRecord& r) { return r.native->url(); });
}

std::expected<bool, Error> Window::is_visible() const {
  return query<bool>(core_, label_, [](WindowRecord& r) -> std::expected<bool, Error> { return r.native->is_visible(); });
}

std::expected<bool, Error> Window::is_minimized() const {
  return query<bool>(core_, label_,
                     [](WindowRecord& r) -> std::expected<bool, Error> { return r.native->is_minimized(); });
}

std::expected<void, Error> Window::eval(std::string script,
                                        std::function<void(std::expected<base::json, Error>)> on_result) const {
  return request(core_, label_, [script = std::move(script), on_result = std::move(on_result)](WindowRecord& r) {
    std::function<void(std::expected<base::json, Error>)> cb;
    if (on_result) {
      cb = [on_result](std::expected<base::json, Error> v) { guarded([&] { on_result(std::move(v)); }); };
    }
    return r.native->eval(script, std::move(cb));
  });
}

std::expected<void, Error> Window::navigate(std::string url) const {
  return request(core_, label_, [url = std::move(url)](WindowRecord& r) { return r.native->navigate(url); });
}

std::shared_ptr<NavigationDelegate> Window::navigation_delegate() const {
  auto core = core_.lock();
  if (!core || !core->is_main()) return nullptr;
  auto rec = core->find_window(label_);
  return rec ? rec->delegate : nullptr;
}

bool Window::set_navigation_delegate(std::shared_ptr<NavigationDelegate> delegate) const {
  auto core = core_.lock();
  if (!core || !core->is_main() || !delegate) return false;
  auto rec = core->find_window(label_);
  if (!rec || !rec->native) return false;
  rec->delegate = std::move(delegate);
  return true;
}

std::expected<void, Error> Window::emit(std::string event, const base::json& payload) const {
  return app().emit_to(label_, std::move(event), payload);
}

// ---- the window record: what the backend reports ----------------------------------------

namespace detail {

Window WindowRecord::handle() const { return Window(core, label); }

std::shared_ptr<WindowRecord> WindowRecord::of(const Window& w) {
  auto c = w.core_.lock();
  if (!c) return nullptr;
  auto rec = c->find_window(w.label_);
  return rec && rec->native ? rec : nullptr;
}

namespace {

// The navigation delegate's answer through `ask`: Allow without a delegate, Cancel when it
// throws.
template <class Ask>
PolicyDecision delegate_decision(const WindowRecord& rec, Ask ask) {
  auto d = rec.delegate;
  if (!d) return PolicyDecision::Allow;
  Window w = rec.handle();
  try {
    return ask(*d, w);
  } catch (...) {
    return PolicyDecision::Cancel;
  }
}

}  // namespace

PolicyDecision WindowRecord::navigation_action(const NavigationAction& action) {
  return delegate_decision(*this, [&](NavigationDelegate& d, Window& w) { return d.decide_navigation(w, action); });
}

PolicyDecision WindowRecord::navigation_response(const NavigationResponse& response) {
  return delegate_decision(*this, [&](NavigationDelegate& d, Window& w) { return d.decide_response(w, response); });
}

void WindowRecord::load_failed(const LoadFailure& failure) {
  auto d = delegate;
  if (!d) return;
  Window w = handle();
  guarded([&] { d->load_failed(w, failure); });
}

void WindowRecord::page_load(PageLoadEvent event, const std::string& url) {
  // A new document: what the old one listened to ends with it.
  if (event == PageLoadEvent::Started) subscriptions.clear();
  if (!options.on_page_load) return;
  Window w = handle();
  guarded([&] { options.on_page_load(w, url, event); });
}

bool WindowRecord::download(DownloadEvent& ev) {
  if (!options.on_download) return true;
  Window w = handle();
  try {
    return options.on_download(w, ev);
  } catch (...) {
    return false;
  }
}

NewWindowResponse WindowRecord::new_window(const std::string& url, const WindowFeatures& features) {
  if (!options.on_new_window) return NewWindowResponse::Deny;
  try {
    return options.on_new_window(url, features);
  } catch (...) {
    return NewWindowResponse::Deny;
  }
}

bool WindowRecord::close_requested() {
  auto c = core.lock();
  if (!c || !native) return false;
  CloseRequested ev;
  c->dispatch_window_event(*this, ev);
  if (*ev.prevented) return false;
  c->destroy_window(shared_from_this());
  return true;
}

void WindowRecord::focus_changed(bool focused) {
  if (auto c = core.lock()) c->dispatch_window_event(*this, Focused{focused});
}

void WindowRecord::resized(Size size) {
  if (auto c = core.lock()) c->dispatch_window_event(*this, Resized{size});
}

void WindowRecord::moved(double x, double y) {
  if (auto c = core.lock()) c->dispatch_window_event(*this, Moved{x, y});
}

void WindowRecord::page_message(std::string_view message, std::function<void(std::string)> reply) {
  auto c = core.lock();
  if (!c) return;
  try {
    handle_page_message(*c, *this, message, std::move(reply));
  } catch (...) {
  }
}

// ---- the shell's own navigation delegate -------------------------------------------------

namespace {

class ShellDelegate final : public NavigationDelegate {
 public:
  explicit ShellDelegate(std::weak_ptr<WindowRecord> rec) : rec_(std::move(rec)) {}

  PolicyDecision decide_navigation(Window&, const NavigationAction& action) override {
    auto rec = rec_.lock();
    if (!rec) return PolicyDecision::Cancel;
    if (action.is_download) return PolicyDecision::Download;
    switch (action.target) {
      case NavigationTarget::NewWindow:
        return rec->new_window(action.url, {}) == NewWindowResponse::Allow ? PolicyDecision::Allow
                                                                           : PolicyDecision::Cancel;
      case NavigationTarget::SubFrame:
        return PolicyDecision::Allow;
      case NavigationTarget::MainFrame:
      case NavigationTarget::UnknownFrame:
        if (!rec->options.on_navigation) return PolicyDecision::Allow;
        return rec->options.on_navigation(action.url) ? PolicyDecision::Allow : PolicyDecision::Cancel;
    }
    return PolicyDecision::Cancel;
  }

  PolicyDecision decide_response(Window&, const NavigationResponse& response) override {
    return response.can_show ? PolicyDecision::Allow : PolicyDecision::Download;
  }

  void load_failed(Window&, const LoadFailure&) override {}

 private:
  std::weak_ptr<WindowRecord> rec_;
};

}  // namespace

std::shared_ptr<NavigationDelegate> shell_delegate(std::weak_ptr<WindowRecord> rec) {
  return std::make_shared<ShellDelegate>(std::move(rec));
}

}  // namespace detail
}  // namespace shell
