// Turns Qt's abort when no display can be opened into one line on standard error.
#pragma once

// While it lives, Qt's messages are held back; a fatal one (the platform plugin
// could not be initialised) prints kNoDisplayLine and ends the process with exit
// code 1. Release() (or the destructor) passes the held messages on and restores
// the previous handler. One at a time, on the main thread, around QApplication's
// construction.
class CDisplayGuard {
 public:
  CDisplayGuard();
  ~CDisplayGuard();
  CDisplayGuard(const CDisplayGuard&) = delete;
  CDisplayGuard& operator=(const CDisplayGuard&) = delete;

  void Release();
};

inline constexpr const char kNoDisplayLine[] =
    "TorvaneSetup: no display could be opened; run it in a graphical session (or over "
    "ssh -X) with DISPLAY or WAYLAND_DISPLAY set, or choose a platform with QT_QPA_PLATFORM "
    "(offscreen runs without a screen); without a display use reg and regsvr32\n";
