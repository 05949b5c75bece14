// Compiled with exactly the include roots and libraries of veltrana_core: what a core file can name.
// The core stands below the window and the CLI, so their headers must not be reachable from it at all.
#if !__has_include("link/commandlink.h") || !__has_include("firmware/fwthread.h")
#error "the probe does not see the core's own include roots"
#endif
#if !__has_include("d2xxapi.h")
#error "the probe does not see the core's own include roots"
#endif
#if !__has_include(<QSerialPort>)
#error "the probe does not see the core's Qt modules"
#endif

#if __has_include("mainwindow.h") || __has_include("window/mainwindow.h") || __has_include("ui_mainwindow.h")
#error "a core file can reach a window header"
#endif
#if __has_include("fwupdate.h") || __has_include("gasportlist.h") || __has_include("windowtexts.h")
#error "a core file can reach a window header"
#endif
#if __has_include("clitool.h") || __has_include("cli/clitool.h")
#error "a core file can reach a CLI header"
#endif
#if __has_include(<QWidget>)
#error "a core file can reach Qt Widgets"
#endif
