/*
 * Checks the posting rule and the simulated notification backend through their public calls. The
 * simulation tests build fresh SimNotifications objects, so no authorization, scripted answer or
 * recorded post carries over. Answers come through callbacks and are captured in an optional:
 * empty means the callback has not run, which tells a late answer from a wrong one. One test uses
 * a small backend of its own to see what the base class answers by default.
 */
#include "notify/sim.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace platform::notify::sim {
namespace {

TEST(Notify, MayPostOnlyWhenAuthorizedOrProvisional) {
  const std::pair<Authorization, bool> cases[] = {
      {Authorization::not_determined, false}, {Authorization::denied, false},
      {Authorization::authorized, true},      {Authorization::provisional, true},
      {Authorization::ephemeral, false},
  };
  // The streamed number tells which row failed, since the expectation text is the same for each of
  // them.
  for (auto [a, want] : cases) EXPECT_EQ(may_post(a), want) << int(a);
  // Pins two numeric values, so renumbering the enum fails here even while may_post still answers
  // correctly.
  EXPECT_EQ(int(Authorization::authorized), 2);
  EXPECT_EQ(int(Authorization::provisional), 3);
}

TEST(SimNotifications, RecordsPostedNotificationsWithTheAuthorization) {
  SimNotifications n;
  n.set_authorization(Authorization::authorized);
  n.post({"tamo-recorder-interrupted", "Aufnahme unterbrochen", "Öffne den Tamo, um die Aufnahme fortzusetzen."});
  n.set_authorization(Authorization::denied);
  // A post while denied is recorded too. The first entry must still say authorized afterwards, so
  // the state is kept per post and not read when the list is fetched.
  n.post({"b", "t", "x"});
  auto p = n.posted();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].notification.id, "tamo-recorder-interrupted");
  EXPECT_EQ(p[0].notification.title, "Aufnahme unterbrochen");
  EXPECT_EQ(p[0].authorization, Authorization::authorized);
  EXPECT_EQ(p[1].authorization, Authorization::denied);
}

TEST(SimNotifications, AuthorizationAnswersAtOnceOrWhenDeferredLater) {
  SimNotifications n;
  std::optional<Authorization> got;
  n.get_authorization([&](Authorization a) { got = a; });
  EXPECT_EQ(got, Authorization::not_determined);

  n.set_deferred(true);
  n.set_authorization(Authorization::provisional);
  got.reset();
  n.get_authorization([&](Authorization a) { got = a; });
  // Once deferred, the callback waits for run_pending, which returns how many it ran: 1 here, then
  // 0 because the queue was emptied.
  EXPECT_FALSE(got);
  EXPECT_EQ(n.run_pending(), 1u);
  EXPECT_EQ(got, Authorization::provisional);
  EXPECT_EQ(n.run_pending(), 0u);
}

// The scripted answer matters in the first two rows only. Denied stays refused although the answer
// is true, and provisional counts as granted although the answer is false.
TEST(SimNotifications, RequestAsksOnlyAnUndecidedUser) {
  struct Case {
    Authorization before;
    bool answer;
    bool granted;
    Authorization after;
  };
  const Case cases[] = {
      {Authorization::not_determined, true, true, Authorization::authorized},
      {Authorization::not_determined, false, false, Authorization::denied},
      {Authorization::denied, true, false, Authorization::denied},
      {Authorization::provisional, false, true, Authorization::provisional},
  };
  for (const auto& c : cases) {
    SimNotifications n;
    n.set_authorization(c.before);
    n.set_request_answer(c.answer);
    std::optional<bool> granted;
    n.request_authorization([&](bool g) { granted = g; });
    EXPECT_EQ(granted, c.granted) << int(c.before);
    std::optional<Authorization> after;
    n.get_authorization([&](Authorization a) { after = a; });
    EXPECT_EQ(after, c.after);
    // Counts calls, not decisions: it is 1 even for the rows whose state was already settled.
    EXPECT_EQ(n.requests(), 1u);
  }
}

TEST(Notify, TheApplicationHasAnIdentityUnlessTheBackendSaysOtherwise) {
  // A backend that does not answer for itself: the Linux notification service's case.
  struct Minimal final : Notifications {
    void get_authorization(std::function<void(Authorization)>) override {}
    void request_authorization(std::function<void(bool)>) override {}
    void post(const LocalNotification&) override {}
  };
  Minimal m;
  EXPECT_TRUE(m.has_app_identity());
  SimNotifications n;
  EXPECT_TRUE(n.has_app_identity());
  n.set_app_identity(false);
  EXPECT_FALSE(n.has_app_identity());
  n.set_app_identity(true);
  EXPECT_TRUE(n.has_app_identity());
}

}  // namespace
}  // namespace platform::notify::sim
