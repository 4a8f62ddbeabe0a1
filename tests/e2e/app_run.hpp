// Runs the assembled application once in an end-to-end test, on the harness's run_once:
// its built-in context under the test's identifier, its plugins (which `adjust` may
// change) and its handling of the run events. For test programs that link the
// application.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/assets.hpp"
#include "app/config.hpp"
#include "app/handlers.hpp"
#include "app/run.hpp"
#include "harness.hpp"

namespace tamo::e2e {

inline void run_app(const std::shared_ptr<shell::gtk::Backend>& backend, const Certificate& cert,
                    const std::string& identifier, const Scenario& scenario,
                    std::vector<std::string> args = {"tamo"},
                    const std::function<void(shell::Builder&)>& adjust = nullptr) {
  auto ctx = tamo_app_lib::config::context_routine(tamo_app_lib::assets::resolver());
  ASSERT_TRUE(ctx.has_value()) << ctx.error().message;
  ctx->config.identifier = identifier;
  shell::Builder b = tamo_app_lib::assemble();
  if (adjust) adjust(b);
  b.args = std::move(args);
  run_once(backend, cert, std::move(b), std::move(*ctx), scenario, tamo_app_lib::on_run_event);
}

}  // namespace tamo::e2e
