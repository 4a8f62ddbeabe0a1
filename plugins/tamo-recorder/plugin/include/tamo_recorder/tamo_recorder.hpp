// The recorder plugin "tamo-recorder": the page's recording commands over the capture
// engine and the uploader, the live state sent to the page, and what the rest of the
// application reaches of the recorder.
//
// Locks: the Recorder's gate before inner_mu; the engine's capture lock before
// inner_mu (no engine call and no is_recording() with inner_mu held); inner_mu never
// across a wait, an emit or native::notify.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "shell/app.hpp"
#include "shell/plugin.hpp"
#include "tamo_recorder/state.hpp"

namespace tamo_recorder {

// The plugin, named "tamo-recorder"; the application builder registers it once.
shell::Plugin init();

// The application's recorder state; null before the plugin's setup has run.
std::shared_ptr<Recorder> rec(const shell::AppHandle& app);

// A capture is running (recording or paused). Briefly takes the engine's capture lock.
bool is_recording();
// Ends the running capture as interrupted with the reason "quit"; returns when done.
void interrupt_for_quit();
// Stops the running recording when `token` is its activity token (a task does the
// stop; this returns at once). Any thread.
void stop_from_activity(const shell::AppHandle& app, std::string_view token);

// The installed audio platform can capture other applications' sound.
bool system_audio_supported();
// Marks a path as excluded from backups; Linux has no such mark: false.
bool exclude_from_backup(const std::filesystem::path& path);

}  // namespace tamo_recorder
