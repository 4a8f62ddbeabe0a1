#!/usr/bin/env bash
# Registers Tamo for the current user: a desktop file that names the built program and
# handles revuriz: links. Needs no root.
set -euo pipefail
app=$(readlink -f "$1")
apps="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
mkdir -p "$apps"
desktop="$apps/tamo.desktop"
# The program's path is quoted as the desktop-entry format asks; %u is the link.
quoted=$(printf '%s' "$app" | sed -e 's/\\/\\\\/g' -e 's/"/\\"/g' -e 's/`/\\`/g' -e 's/\$/\\$/g')
cat >"$desktop.tmp" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Tamo
Comment=Meetings, notes, dictation and tasks
Exec="$quoted" %u
Terminal=false
Categories=Office;AudioVideo;
MimeType=x-scheme-handler/revuriz;
StartupWMClass=tamo
DESKTOP
mv "$desktop.tmp" "$desktop"
if command -v update-desktop-database >/dev/null; then update-desktop-database "$apps" >/dev/null 2>&1 || true; fi
if command -v xdg-mime >/dev/null; then xdg-mime default tamo.desktop x-scheme-handler/revuriz >/dev/null 2>&1 || true; fi
