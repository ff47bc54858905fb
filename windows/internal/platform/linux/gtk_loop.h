#pragma once
// GTK may be used from one thread only. That thread is the tray's when the
// tray is GTK's (it runs the loop from RunTray); otherwise the first window
// GTK is asked for starts a thread of its own that runs the loop from then on.

#include <functional>

#include "base/error.h"

namespace zelt::platform::x11::gtk {

// Opens GTK on DISPLAY from the calling thread, which becomes GTK's thread;
// fails when GTK cannot open the display, or already runs on another thread.
base::Result<void> OpenHere();
// Whether the calling thread is GTK's.
bool OnGtkThread();
// Runs f on GTK's thread: at once when called there, else queued for its
// loop. Without a GTK thread yet, one is started; fails when GTK cannot open
// the display there.
base::Result<void> Post(std::function<void()> f);
// GTK's thread only: runs the loop until Quit.
void Run();
// Makes Run return; a no-op when Run is not running. GTK's thread only.
void Quit();

}  // namespace zelt::platform::x11::gtk
