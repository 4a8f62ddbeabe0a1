// What the waiting sign-in answers for what it received.
#include <gtest/gtest.h>

#include "tamo_auth/tamo_auth.hpp"

namespace tamo_auth {
namespace {

const std::string kCode = "SplxlOBeZQQYbYS6WxSbIA_SplxlOBeZQQYbYS6WxSb";
const std::string kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";

// Calls answer() directly, so no app, browser or waiting thread is needed. Running out of time,
// cancelling and losing the verifier all count as ok; error links and links that are not sign-in
// callbacks do not.
TEST(AuthAnswer, ForEachOutcome) {
  struct Case {
    const char* name;
    std::optional<Outcome> outcome;
    bool with_verifier;
    bool ok;
    base::json value;
  } cases[] = {
      {"no outcome (time ran out)", std::nullopt, true, true, {{"cancelled", true}}},
      {"cancelled", Cancelled{}, true, true, {{"cancelled", true}}},
      {"code with its verifier", Callback{"revuriz://auth-callback?code=" + kCode}, true, true,
       {{"code", kCode}, {"verifier", kVerifier}}},
      {"code, verifier taken by a newer sign-in", Callback{"revuriz://auth-callback?code=" + kCode}, false, true,
       {{"cancelled", true}}},
      {"error link", Callback{"revuriz://auth-callback?error=access_denied"}, true, false,
       {{"error", "access_denied"}}},
      {"error link without verifier", Callback{"revuriz://auth-callback?error=access_denied"}, false, false,
       {{"error", "access_denied"}}},
      {"open link", Callback{"revuriz://open?path=%2Fnotizen"}, true, false, {{"error", "invalid_callback"}}},
      {"other scheme", Callback{"https://127.0.0.1/?code=" + kCode}, true, false,
       {{"error", "invalid_callback"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Secret> v;
    // Secret cannot be copied, so the rows carry a flag and each pass builds its own.
    if (c.with_verifier) v.emplace(kVerifier);
    const auto a = answer(c.outcome, std::move(v));
    EXPECT_EQ(a.ok, c.ok);
    EXPECT_EQ(a.value, c.value);
  }
}

TEST(AuthAnswer, SecretIsEmptyAfterMoveAndWipe) {
  Secret a(kVerifier);
  Secret b(std::move(a));
  EXPECT_EQ(b.str(), kVerifier);
  // Reading the moved-from object is deliberate: Secret's move constructor wipes its source, so it
  // is empty by contract, whereas a plain std::string would be left in an unspecified state.
  EXPECT_TRUE(a.str().empty());
  b.wipe();
  EXPECT_TRUE(b.str().empty());
}

}  // namespace
}  // namespace tamo_auth
