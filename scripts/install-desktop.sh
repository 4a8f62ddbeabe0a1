#!/usr/bin/env bash
# Registers Tamo for the current user: a desktop file that names the program, handles
# revuriz: links and offers the two quick entries (New Recording, My Tasks) as desktop
# actions, and the application icon in the user's hicolor icon theme. Needs no root.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
app=$(readlink -f "$1")
data="${XDG_DATA_HOME:-$HOME/.local/share}"
apps="$data/applications"
icons="$data/icons/hicolor/scalable/apps"
mkdir -p "$apps" "$icons"
desktop="$apps/tamo.desktop"
# The program's path as one quoted argument of Exec, as the desktop-entry format asks:
# inside the quotes \ " ` and $ get a backslash, a percent sign is doubled (%u is the
# link, %% a literal percent sign of the actions' links); then the value as a whole is
# escaped as any string value is (each backslash doubled, line breaks and tabs as \n,
# \r, \t), since that escaping is undone first when the file is read.
exec_arg() {
  local a=$1 out='' c i
  a=${a//\\/\\\\}
  a=${a//\"/\\\"}
  a=${a//\`/\\\`}
  a=${a//\$/\\\$}
  a=${a//%/%%}
  for ((i = 0; i < ${#a}; i++)); do
    c=${a:i:1}
    case $c in
      \\) out+='\\' ;;
      $'\n') out+='\n' ;;
      $'\r') out+='\r' ;;
      $'\t') out+='\t' ;;
      *) out+=$c ;;
    esac
  done
  printf '"%s"' "$out"
}
quoted=$(exec_arg "$app")
cat >"$desktop.tmp" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Tamo
Comment=Meetings, notes, dictation and tasks
Comment[de]=Meetings, Notizen, Diktate und Aufgaben
Exec=$quoted %u
Icon=tamo
Terminal=false
Categories=Office;AudioVideo;
MimeType=x-scheme-handler/revuriz;
StartupWMClass=tamo
Actions=neue-aufnahme;meine-aufgaben;

[Desktop Action neue-aufnahme]
Name=New Recording
Name[de]=Neue Aufnahme
Exec=$quoted "revuriz://open?path=%%2Fmeetings%%3Fschnellaufnahme%%3D1"

[Desktop Action meine-aufgaben]
Name=My Tasks
Name[de]=Meine Aufgaben
Exec=$quoted "revuriz://open?path=%%2Faufgaben"
DESKTOP
mv "$desktop.tmp" "$desktop"
cp "$top/app/assets/app-icon.svg" "$icons/tamo.svg.tmp"
mv "$icons/tamo.svg.tmp" "$icons/tamo.svg"
if command -v gtk-update-icon-cache >/dev/null; then gtk-update-icon-cache -q -t "$data/icons/hicolor" >/dev/null 2>&1 || true; fi
if command -v update-desktop-database >/dev/null; then update-desktop-database "$apps" >/dev/null 2>&1 || true; fi
if command -v xdg-mime >/dev/null; then xdg-mime default tamo.desktop x-scheme-handler/revuriz >/dev/null 2>&1 || true; fi
