// The meeting service's start-up when the system refuses to start a thread: the sync
// thread that cannot start does not keep the detection thread from starting. (A
// program of its own: the detection thread starts once per process.)
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>

#include "startup.hpp"
#include "support/eventually.hpp"

using namespace meetingtest;
namespace service = tamo_app_lib::service;

// Thread starts that fail as the system's do when it has no room for another thread:
// while armed, the arming thread's next `g_refusals` starts fail with EAGAIN. The test
// program's own pthread_create stands in for the C library's.
namespace {
std::atomic<pthread_t> g_refusing{};
std::atomic<int> g_refusals{0};
}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*fn)(void*), void* arg) {
  using Fn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "pthread_create"));
  if (g_refusals.load() > 0 && ::pthread_equal(::pthread_self(), g_refusing.load())) {
    --g_refusals;
    return EAGAIN;
  }
  return real(thread, attr, fn, arg);
}

TEST(MeetingStartUp, ASyncThreadThatCannotStartLeavesTheDetectionThread) {
  HeadlessApp app;
  const auto before = StartUpTrace::now();
  g_refusing = ::pthread_self();
  g_refusals = 1;  // the first thread the start-up starts: the sync thread
  service::app::init(app.handle);
  EXPECT_EQ(g_refusals.load(), 0);
  g_refusals = 0;
  const auto after = StartUpTrace::now();
  ASSERT_TRUE(after.service);
  EXPECT_EQ(after.listeners, before.listeners + 1);
  EXPECT_TRUE(support::eventually([] { return StartUpTrace::now().detect_threads == 1; })) << StartUpTrace::now();
  EXPECT_EQ(StartUpTrace::now().sync_threads, 0u);
}
