# shellcheck shell=bash
# The test programs that run a third time under ThreadSanitizer (build/tsan): the tests of
# the threaded modules. Sourced by scripts/test and scripts/soak; sets `tsan_tests` (one
# program a line), `tsan_targets` (what the TSan build builds: those and the programs
# they start), `tsan_regex` (ctest -R for exactly those) and `tsan_options`.
tsan_tests=(
  tamo_platform_audio_tests
  tamo_shell_tests
  tamo_shell_instance_tests
  tamo_uploader_tests
  tamo_transport_tests
  tamo_recorder_engine_commands_test
  tamo_recorder_engine_mac_audio_test
  tamo_recorder_engine_monitor_test
  tamo_recorder_engine_recording_test
  tamo_recorder_engine_tap_test
  tamo_recorder_engine_watchdog_test
  tamo_platform_audio_linux_tests
  tamo_platform_audio_contract_tests
  tamo_pulse_recording_tests
  tamo_platform_netmon_linux_tests
  tamo_platform_netmon_tests
  tamo_platform_logind_tests
  tamo_platform_workspace_tests
  tamo_platform_session_contract_tests
  tamo_platform_notify_linux_tests
  tamo_platform_notify_tests
  tamo_platform_power_tests
  tamo_recorder_plugin_events_test
  tamo_recorder_plugin_lifecycle_test
  tamo_recorder_plugin_live_test
  tamo_recorder_plugin_net_test
  tamo_recorder_plugin_page_test
  tamo_recorder_plugin_start_test
  tamo_app_meeting_service_test
  tamo_app_meeting_sync_test
  tamo_app_meeting_app_engine_test
  tamo_app_meeting_startup_test
  tamo_app_meeting_startup_threads_test
  tamo_push_tests
  tamo_auth_tests
  tamo_recorder_kill_tests
  # the update subsystem, and the application's push and sign-in
  tamo_app_update_rules_test
  tamo_app_update_schedule_test
  tamo_app_update_announce_test
  tamo_updates_package_test
  tamo_updates_feed_test
  tamo_updates_transfer_test
  tamo_app_push_test
  tamo_app_auth_test
  # the status item: its watcher thread, and the GTK backend's item on a private bus
  tamo_app_statusitem_test
  tamo_statusitem_dbus_test
)
# shellcheck disable=SC2034  # read by the scripts that source this file
tsan_targets="${tsan_tests[*]} tamo_shell_instance_helper"
# shellcheck disable=SC2034
tsan_regex="^($(IFS='|'; echo "${tsan_tests[*]}"))\$"
# shellcheck disable=SC2034
tsan_options="halt_on_error=1 second_deadlock_stack=1 suppressions=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/tsan.supp"
